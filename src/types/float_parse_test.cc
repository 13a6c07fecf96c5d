#include "types/float_parse.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

namespace plank {
namespace {

bool all_digits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

// The decimal grammar, checked by splitting at the exponent letter and the
// point; glibc's correctly rounding strtof/strtod give the value.
bool decimal_grammar(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exponent = s.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
    if (exponent.empty() || !all_digits(exponent)) return false;
  }
  const size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
  return all_digits(whole) && all_digits(fraction) && whole.size() + fraction.size() > 0;
}

template <typename T>
T reference_value(const std::string& s) {
  if constexpr (std::is_same_v<T, float>) {
    return std::strtof(s.c_str(), nullptr);
  } else {
    return std::strtod(s.c_str(), nullptr);
  }
}

template <typename T>
void compare_random_texts(uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::string alphabet = "0123456789012345678900000.eE+-";
  for (int n = 0; n < 100000; ++n) {
    std::string s;
    const size_t len = 1 + rng() % 14;
    for (size_t k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    const auto got = parse_float<T>({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    const bool valid = decimal_grammar(s);
    ASSERT_EQ(got.has_value(), valid) << '"' << s << '"';
    if (valid) {
      using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
      ASSERT_EQ(std::bit_cast<Bits>(*got), std::bit_cast<Bits>(reference_value<T>(s))) << '"' << s << '"';
    }
  }
}

// Random texts over digits, point, exponent letters and signs: acceptance
// must follow the grammar and every accepted value must round like glibc,
// including overflow to infinity and underflow to (signed) zero.
TEST(FloatParse, AgreesWithGrammarAndCorrectRounding) {
  compare_random_texts<float>(1);
  compare_random_texts<double>(2);
}

}  // namespace
}  // namespace plank
