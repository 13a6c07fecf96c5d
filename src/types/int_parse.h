// Decimal integer text to a fixed-width integer, with the three failure kinds
// and messages of Rust's integer parser (which the field errors reproduce).
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>

namespace plank {

enum class IntParseErrc : uint8_t { Ok, InvalidDigit, PosOverflow, NegOverflow };

// "invalid digit found in string", "number too large to fit in target type",
// "number too small to fit in target type".
inline std::string_view int_parse_message(IntParseErrc errc) {
  switch (errc) {
    case IntParseErrc::Ok: break;
    case IntParseErrc::InvalidDigit: return "invalid digit found in string";
    case IntParseErrc::PosOverflow: return "number too large to fit in target type";
    case IntParseErrc::NegOverflow: return "number too small to fit in target type";
  }
  return {};
}

namespace detail {

// True when all eight bytes of `w` are ASCII digits.
inline bool eight_digits(uint64_t w) {
  return ((w & 0xF0F0F0F0F0F0F0F0ULL) | (((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ==
         0x3333333333333333ULL;
}

// The value of eight ASCII digits loaded little-endian (first digit lowest).
inline uint64_t eight_digits_value(uint64_t w) {
  w -= 0x3030303030303030ULL;
  w = (w * 10) + (w >> 8);
  w = (((w & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((w >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >> 32;
  return static_cast<uint32_t>(w);
}

}  // namespace detail

template <typename T>
struct IntParseResult {
  T value;
  IntParseErrc errc;
};

// Accepts an optional "+" (and "-" for signed T) followed by decimal digits,
// nothing else. Digits are read left to right and the first offending one
// decides the error: "12a" is InvalidDigit, but for int16_t "99999a" is
// PosOverflow because the overflow comes before the letter. Empty text is
// InvalidDigit (callers never pass it: an empty field is NULL).
template <typename T>
IntParseResult<T> parse_int(std::span<const uint8_t> text) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
  const uint8_t* p = text.data();
  const uint8_t* end = p + text.size();
  bool negative = false;
  if (p != end && (*p == '+' || (std::is_signed_v<T> && *p == '-'))) {
    negative = *p == '-';
    ++p;
  }
  if (p == end) return {0, IntParseErrc::InvalidDigit};

  // The magnitude is gathered as unsigned 64-bit. Up to digits10 digits
  // cannot overflow T, so such texts (nearly all) only need a digit check;
  // eight digits are checked and combined at once.
  using U = std::make_unsigned_t<T>;
  uint64_t magnitude = 0;
  if (end - p <= std::numeric_limits<T>::digits10) {
    for (; end - p >= 8; p += 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (!detail::eight_digits(w)) return {0, IntParseErrc::InvalidDigit};
      magnitude = magnitude * 100000000 + detail::eight_digits_value(w);
    }
    for (; p != end; ++p) {
      const uint32_t digit = static_cast<uint32_t>(*p) - '0';
      if (digit > 9) return {0, IntParseErrc::InvalidDigit};
      magnitude = magnitude * 10 + digit;
    }
  } else {
    // Checked against the bound of the sign, so one loop serves every width
    // including INT64_MIN.
    const uint64_t bound = negative ? static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<T>::max());
    const uint64_t bound_div = bound / 10;
    const uint64_t bound_mod = bound % 10;
    for (; p != end; ++p) {
      const uint32_t digit = static_cast<uint32_t>(*p) - '0';
      if (digit > 9) return {0, IntParseErrc::InvalidDigit};
      if (magnitude > bound_div || (magnitude == bound_div && digit > bound_mod))
        return {0, negative ? IntParseErrc::NegOverflow : IntParseErrc::PosOverflow};
      magnitude = magnitude * 10 + digit;
    }
  }
  const U bits = static_cast<U>(negative ? U(0) - static_cast<U>(magnitude) : static_cast<U>(magnitude));
  return {static_cast<T>(bits), IntParseErrc::Ok};
}

}  // namespace plank
