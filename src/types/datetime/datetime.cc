#include "types/datetime/datetime.h"

namespace plank::datetime {

std::expected<Value, ErrorPtr> parse_datetime(std::string_view, const PgType&) {
  return std::unexpected(make_error<MessageError>("date and time columns are not supported yet"));
}

}  // namespace plank::datetime
