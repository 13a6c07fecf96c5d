// Type strings of table.fields: "integer", "varchar(20) [nullable]",
// "timestamp \"%d.%m.%Y %H:%M\"", ...
#pragma once

#include <expected>
#include <string_view>

#include "types/pg_type.h"
#include "types/type_error.h"

namespace plank {

struct ParsedType {
  PgType type;
  bool not_null;
};

// Fails with TypeError::pg_type_parse carrying the whole string.
std::expected<ParsedType, TypeError> parse_type_string(std::string_view text);

}  // namespace plank
