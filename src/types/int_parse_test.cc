#include "types/int_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace plank {
namespace {

// The rule spelled out with 128-bit arithmetic: the first character that
// is no digit, or that takes the value out of range, decides.
template <typename T>
IntParseResult<T> reference(const std::string& s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (std::is_signed_v<T> && s[0] == '-'))) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return {0, IntParseErrc::InvalidDigit};
  __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return {0, IntParseErrc::InvalidDigit};
    v = v * 10 + (negative ? -(s[i] - '0') : (s[i] - '0'));
    if (v > std::numeric_limits<T>::max()) return {0, IntParseErrc::PosOverflow};
    if (v < std::numeric_limits<T>::min()) return {0, IntParseErrc::NegOverflow};
  }
  return {static_cast<T>(v), IntParseErrc::Ok};
}

template <typename T>
void compare_random_texts(uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::string alphabet = "0123456789999000+-a ";
  for (int n = 0; n < 200000; ++n) {
    std::string s;
    if (rng() % 3 == 0) s += "+-"[rng() % 2];
    const size_t len = rng() % 23;
    const bool clean = rng() % 2;
    for (size_t k = 0; k < len; ++k) {
      s += clean && rng() % 40 ? static_cast<char>('0' + rng() % 10) : alphabet[rng() % alphabet.size()];
    }
    const auto got = parse_int<T>({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    const auto want = reference<T>(s);
    ASSERT_EQ(got.errc, want.errc) << '"' << s << '"';
    if (want.errc == IntParseErrc::Ok) {
      ASSERT_EQ(got.value, want.value) << '"' << s << '"';
    }
  }
}

// Random texts around every width's digit counts, with stray signs, letters
// and spaces, so both the unchecked eight-digit path and the checked path
// meet every kind of failure.
TEST(IntParse, AgreesWithLeftToRightReference) {
  compare_random_texts<int16_t>(1);
  compare_random_texts<uint16_t>(2);
  compare_random_texts<int32_t>(3);
  compare_random_texts<uint32_t>(4);
  compare_random_texts<int64_t>(5);
  compare_random_texts<uint64_t>(6);
}

// The word-at-a-time path splits texts by length (under 4, under 8, 8 to 16,
// 17 to 19 digits) and masks overlapping loads: every length up to 20 with a
// byte just outside '0'..'9' (or a space, a sign) at every position.
template <typename T>
void compare_every_position(char bad) {
  for (size_t len = 1; len <= 20; ++len) {
    for (const char* sign : {"", "-", "+"}) {
      const std::string digits = std::string("98765432109876543210").substr(0, len);
      const std::string clean = sign + digits;
      auto got = parse_int<T>({reinterpret_cast<const uint8_t*>(clean.data()), clean.size()});
      auto want = reference<T>(clean);
      ASSERT_EQ(got.errc, want.errc) << clean;
      ASSERT_EQ(got.value, want.value) << clean;
      for (size_t at = 0; at < len; ++at) {
        std::string s = clean;
        s[s.size() - len + at] = bad;
        got = parse_int<T>({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
        want = reference<T>(s);
        ASSERT_EQ(got.errc, want.errc) << '"' << s << '"';
      }
    }
  }
}

TEST(IntParse, AgreesWithReferenceForEveryLengthAndBadPosition) {
  for (char bad : {'/', ':', ' ', '-', '\xFF'}) {
    compare_every_position<int16_t>(bad);
    compare_every_position<uint16_t>(bad);
    compare_every_position<int32_t>(bad);
    compare_every_position<uint32_t>(bad);
    compare_every_position<int64_t>(bad);
    compare_every_position<uint64_t>(bad);
  }
}

TEST(IntParse, BoundsOfEveryWidth) {
  struct Case {
    const char* text;
    IntParseErrc int64;
    IntParseErrc uint64;
  };
  using E = IntParseErrc;
  const Case cases[] = {
      {"9223372036854775807", E::Ok, E::Ok},
      {"9223372036854775808", E::PosOverflow, E::Ok},
      {"-9223372036854775808", E::Ok, E::InvalidDigit},
      {"-9223372036854775809", E::NegOverflow, E::InvalidDigit},
      {"18446744073709551615", E::PosOverflow, E::Ok},
      {"18446744073709551616", E::PosOverflow, E::PosOverflow},
      {"9999999999999999999", E::PosOverflow, E::Ok},
      {"00000000000000000000000001", E::Ok, E::Ok},  // long, but leading zeros never overflow
  };
  for (const Case& c : cases) {
    const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text));
    EXPECT_EQ(parse_int<int64_t>(text).errc, c.int64) << c.text;
    EXPECT_EQ(parse_int<uint64_t>(text).errc, c.uint64) << c.text;
  }
  EXPECT_EQ(parse_int<int64_t>({reinterpret_cast<const uint8_t*>("-9223372036854775808"), 20}).value, INT64_MIN);
  EXPECT_EQ(parse_int<uint64_t>({reinterpret_cast<const uint8_t*>("18446744073709551615"), 20}).value, UINT64_MAX);
}

}  // namespace
}  // namespace plank
