#include "types/numeric/numeric.h"

namespace plank::numeric {

std::expected<std::span<const uint8_t>, ErrorPtr> parse_numeric_body(std::string_view, const PgType&, Arena&) {
  return std::unexpected(make_error<MessageError>("numeric columns are not supported yet"));
}

}  // namespace plank::numeric
