// Numeric columns: decimal text to the server's base-10000 numeric body.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "error/chain.h"
#include "types/arena.h"
#include "types/pg_type.h"

namespace plank::numeric {

// Converts the text of a field of a Numeric or NumericPS column into the
// numeric body as the server stores it (without the variable-length header).
// The body lives in `arena`. On failure the error is a NumericError.
std::expected<std::span<const uint8_t>, ErrorPtr> parse_numeric_body(std::string_view text, const PgType& type,
                                                                     Arena& arena);

}  // namespace plank::numeric
