// Decimal text to binary32/binary64; the grammar is at parse_float.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace plank {

// Accepts an optional sign, then either decimal digits with an optional point
// (at least one digit) and an optional exponent ("e"/"E", optional sign,
// digits), or "inf", "infinity", "nan" in any letter case. No whitespace.
// Rounds to nearest, ties to even; magnitudes beyond the range give infinity,
// below the smallest subnormal a signed zero. Every NaN is the positive quiet
// NaN (0x7FC00000, 0x7FF8000000000000). nullopt means "invalid float literal".
// T is float or double.
template <typename T>
std::optional<T> parse_float(std::span<const uint8_t> text);

extern template std::optional<float> parse_float<float>(std::span<const uint8_t>);
extern template std::optional<double> parse_float<double>(std::span<const uint8_t>);

}  // namespace plank
