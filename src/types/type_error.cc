/*
 * Builds each TypeError kind's message from the offending text, adding the type's SQL name for
 * value parse failures; the source error is not part of it.
 */
#include "types/type_error.h"

namespace plank {

std::string TypeError::message() const {
  switch (kind_) {
    case Kind::ParseValue: return "Cannot to parse \"" + value_ + "\" as " + pgtype_.sql_name();
    case Kind::UnsupportedBoolIdentifier: return "Unsupported bool identifier: \"" + value_ + "\"";
    case Kind::PgTypeParse: return "Cannot parse: \"" + value_ + "\"";
  }
  return {};
}

}  // namespace plank
