#include "types/float_parse.h"

#include <bit>
#include <charconv>
#include <cstddef>
#include <limits>
#include <string_view>
#include <type_traits>

namespace plank {

namespace {

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

bool equals_ignore_case(const char* p, size_t n, std::string_view lower) {
  if (n != lower.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if ((p[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

template <typename T>
T quiet_nan() {
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<float>(uint32_t{0x7FC00000});
  } else {
    return std::bit_cast<double>(uint64_t{0x7FF8000000000000});
  }
}

// Decimal exponent of the leading non-zero digit. Only asked after from_chars
// reported the value out of range, so some digit is non-zero: a value of at
// least 1 overflowed, a smaller one underflowed.
int64_t leading_exponent(const char* int_begin, const char* int_end, const char* frac_begin, const char* frac_end,
                         int64_t exponent) {
  for (const char* p = int_begin; p != int_end; ++p) {
    if (*p != '0') return exponent + (int_end - p) - 1;
  }
  for (const char* p = frac_begin; p != frac_end; ++p) {
    if (*p != '0') return exponent - (p - frac_begin) - 1;
  }
  return exponent;
}

// The decimal exponent of the leading non-zero digit of a text that matches
// the grammar (after the sign). Only asked after from_chars reported the
// value out of range, so some digit is non-zero: a value of at least 1
// overflowed, a smaller one underflowed.
int64_t leading_exponent_of(const char* p, const char* end) {
  const char* const int_begin = p;
  while (p != end && is_digit(*p)) ++p;
  const char* const int_end = p;
  const char* frac_begin = p;
  const char* frac_end = p;
  if (p != end && *p == '.') {
    frac_begin = ++p;
    while (p != end && is_digit(*p)) ++p;
    frac_end = p;
  }
  int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = p != end && *p == '-';
    if (p != end && (*p == '+' || *p == '-')) ++p;
    for (; p != end && is_digit(*p); ++p) {
      if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return leading_exponent(int_begin, int_end, frac_begin, frac_end, exponent);
}

}  // namespace

template <typename T>
std::optional<T> parse_float(std::span<const uint8_t> text) {
  const char* p = reinterpret_cast<const char*>(text.data());
  const char* const end = p + text.size();
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (p == end) return std::nullopt;

  if (!is_digit(*p) && *p != '.') {
    const size_t n = static_cast<size_t>(end - p);
    if (equals_ignore_case(p, n, "inf") || equals_ignore_case(p, n, "infinity")) {
      return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    }
    if (equals_ignore_case(p, n, "nan")) return quiet_nan<T>();
    return std::nullopt;
  }

  // From a digit or a point, what from_chars reads to the very end is exactly
  // the grammar's digits, optional point and fraction (one digit at least)
  // and optional exponent: its extras ("inf", "nan(...)", a sign) cannot
  // start here, and a trailing "e" or "e+" stops it short of the end.
  T value{};
  const auto [ptr, ec] = std::from_chars(p, end, value, std::chars_format::general);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    value = leading_exponent_of(p, end) >= 0 ? std::numeric_limits<T>::infinity() : T{0};
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

template std::optional<float> parse_float<float>(std::span<const uint8_t>);
template std::optional<double> parse_float<double>(std::span<const uint8_t>);

}  // namespace plank
