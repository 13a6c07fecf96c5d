// Decimal integer text to a fixed-width integer, with three failure kinds
// (invalid digit, too large, too small) and the messages field errors print.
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
[[gnu::always_inline]] inline bool eight_digits(uint64_t w) {
  return ((w & 0xF0F0F0F0F0F0F0F0ULL) | (((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ==
         0x3333333333333333ULL;
}

// The value of eight ASCII digits loaded little-endian (first digit lowest).
[[gnu::always_inline]] inline uint64_t eight_digits_value(uint64_t w) {
  w -= 0x3030303030303030ULL;
  w = (w * 10) + (w >> 8);
  w = (((w & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((w >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  return static_cast<uint32_t>(w);
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The last `k` (1..8) digits ending at `end` as an eight-digit word with
// leading '0's; reads the 8 bytes before `end`, of which the first 8 - k were
// digits already taken.
[[gnu::always_inline]] inline uint64_t tail_digits(const uint8_t* end, size_t k) {
  const uint64_t w = load64(end - 8);
  if (k == 8) return w;
  const unsigned shift = static_cast<unsigned>(8 * (8 - k));
  return (w >> shift << shift) | (0x3030303030303030ULL >> (64 - shift));
}

inline constexpr uint64_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The value of the n (1..19) bytes at p when they are all ASCII digits, with
// whole words at a time; false when any is not a digit. Nineteen digits stay
// below 2^64, so nothing can overflow here.
[[gnu::always_inline]] inline bool digits_value(const uint8_t* p, size_t n, uint64_t& out) {
  if (n >= 8) {
    const uint8_t* end = p + n;
    uint64_t w = load64(p);
    if (!eight_digits(w)) return false;
    uint64_t v = eight_digits_value(w);
    size_t rest = n - 8;
    if (rest > 8) {
      w = load64(p + 8);
      if (!eight_digits(w)) return false;
      v = v * 100000000 + eight_digits_value(w);
      rest -= 8;
    }
    if (rest != 0) {
      w = tail_digits(end, rest);
      if (!eight_digits(w)) return false;
      v = v * kPow10[rest] + eight_digits_value(w);
    }
    out = v;
    return true;
  }
  if (n >= 4) {
    // Both halves with overlap, shifted into an eight-digit word with
    // leading '0's.
    const unsigned lead = static_cast<unsigned>(8 * (8 - n));
    const uint64_t w =
        (uint64_t{load32(p)} << lead) | (uint64_t{load32(p + n - 4)} << 32) | (0x3030303030303030ULL >> (64 - lead));
    if (!eight_digits(w)) return false;
    out = eight_digits_value(w);
    return true;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t digit = static_cast<uint32_t>(p[i]) - '0';
    if (digit > 9) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

// Digit by digit with an overflow check before every step: the path for
// texts that are too long or not all digits, where the first offending
// character must decide the error.
template <typename T>
[[gnu::noinline]] IntParseErrc checked_magnitude(const uint8_t* p, const uint8_t* end, bool negative, uint64_t& out) {
  // Checked against the bound of the sign, so one loop serves every width
  // including INT64_MIN.
  const uint64_t bound = negative ? static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1
                                  : static_cast<uint64_t>(std::numeric_limits<T>::max());
  const uint64_t bound_div = bound / 10;
  const uint64_t bound_mod = bound % 10;
  uint64_t magnitude = 0;
  for (; p != end; ++p) {
    const uint32_t digit = static_cast<uint32_t>(*p) - '0';
    if (digit > 9) return IntParseErrc::InvalidDigit;
    if (magnitude > bound_div || (magnitude == bound_div && digit > bound_mod))
      return negative ? IntParseErrc::NegOverflow : IntParseErrc::PosOverflow;
    magnitude = magnitude * 10 + digit;
  }
  out = magnitude;
  return IntParseErrc::Ok;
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
[[gnu::always_inline]] inline IntParseResult<T> parse_int(std::span<const uint8_t> text) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
  const uint8_t* p = text.data();
  const uint8_t* end = p + text.size();
  bool negative = false;
  if (p != end && (*p == '+' || (std::is_signed_v<T> && *p == '-'))) {
    negative = *p == '-';
    ++p;
  }
  if (p == end) return {0, IntParseErrc::InvalidDigit};

  // Up to 19 digits are checked and combined a word at a time (they fit
  // unsigned 64-bit), and only texts longer than digits10 need the range
  // test. Anything else, and every failure, takes the digit-by-digit path,
  // whose left-to-right order decides which error is reported.
  using U = std::make_unsigned_t<T>;
  const size_t n = static_cast<size_t>(end - p);
  uint64_t magnitude = 0;
  if (n > 19 || !detail::digits_value(p, n, magnitude)) [[unlikely]] {
    const IntParseErrc errc = detail::checked_magnitude<T>(p, end, negative, magnitude);
    if (errc != IntParseErrc::Ok) return {0, errc};
  } else if (n > static_cast<size_t>(std::numeric_limits<T>::digits10)) {
    const uint64_t bound = negative ? static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (magnitude > bound) return {0, negative ? IntParseErrc::NegOverflow : IntParseErrc::PosOverflow};
  }
  const U bits = static_cast<U>(negative ? U(0) - static_cast<U>(magnitude) : static_cast<U>(magnitude));
  return {static_cast<T>(bits), IntParseErrc::Ok};
}

}  // namespace plank
