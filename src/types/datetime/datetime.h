// Date, time, time with time zone and timestamp columns.
#pragma once

#include <expected>
#include <string_view>

#include "error/chain.h"
#include "types/pg_type.h"
#include "types/value.h"

namespace plank::datetime {

// Reads the text of a field of a Date, Time, TimeTz or Timestamp column with
// the column's format and returns the Value of the same kind. On failure the
// error is the parser's error or a TimestampError.
std::expected<Value, ErrorPtr> parse_datetime(std::string_view text, const PgType& type);

}  // namespace plank::datetime
