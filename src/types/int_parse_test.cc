#include "types/int_parse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace plank {
namespace {

// Rust's rule spelled out with 128-bit arithmetic: the first character that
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

}  // namespace
}  // namespace plank
