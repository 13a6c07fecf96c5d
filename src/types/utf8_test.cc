/*
 * Tests the UTF-8 helpers. is_valid_utf8 is checked against a plain reference decoder over every
 * two-byte start with a non-ASCII first byte, plus sampled longer tails. Table-driven cases pin
 * down first_invalid_utf8 offsets, count_chars, lossy_string replacement and trim_whitespace, each
 * run under SCOPED_TRACE so a failure names its case.
 */
#include "types/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace plank::utf8 {
namespace {

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A decoder written the long way round: decode the code point, then reject
// overlong forms, surrogates and values above U+10FFFF.
bool reference_valid(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = s[i];
    size_t len;
    char32_t c;
    if (b < 0x80) {
      len = 1;
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      c = b & 0x07;
    } else
      return false;
    // A sequence cut off by the end of input is invalid, and no byte past the span is read.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // kMin[len] is the smallest code point that needs len bytes. For example, the pair C1 BF
    // decodes to (1 << 6) | 0x3F = 0x7F, which is below kMin[2] = 0x80, so it is rejected as
    // overlong. Leads F5 to F7 pass the class test above and are rejected here, since F5 80 80 80
    // gives 5 << 18 = 0x140000, above 0x10FFFF.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// The first byte runs over all 128 non-ASCII values, continuation bytes and invalid leads
// included, and the second over all 256. ASSERT stops at the first disagreement and prints the
// bytes in hex.
TEST(Utf8Validation, AgreesWithReferenceOnAllShortSequences) {
  uint8_t buf[4];
  for (int a = 0x80; a < 0x100; ++a) {
    for (int b = 0; b < 0x100; ++b) {
      buf[0] = static_cast<uint8_t>(a);
      buf[1] = static_cast<uint8_t>(b);
      ASSERT_EQ(is_valid_utf8({buf, 2}), reference_valid({buf, 2})) << std::hex << a << " " << b;
      // Third and fourth bytes: a continuation byte, or an ASCII one.
      for (int c : {0x80, 0xBF, 0x41, 0xC0}) {
        buf[2] = static_cast<uint8_t>(c);
        ASSERT_EQ(is_valid_utf8({buf, 3}), reference_valid({buf, 3})) << std::hex << a << " " << b << " " << c;
        for (int d : {0x80, 0xBF, 0x41}) {
          buf[3] = static_cast<uint8_t>(d);
          ASSERT_EQ(is_valid_utf8({buf, 4}), reference_valid({buf, 4}))
              << std::hex << a << " " << b << " " << c << " " << d;
        }
      }
    }
  }
}

// expected is the 0-based offset where the first bad sequence starts, not that of the byte that
// breaks it. A truncated or overlong sequence reports its lead byte, so truncated_before_ascii
// gives 0 and the last case gives 2 + 20 = 22.
TEST(Utf8Validation, FirstInvalidIndex) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"ascii", "plain ascii text that spans several words", std::nullopt},
      {"two_byte", "caf\xC3\xA9", std::nullopt},
      {"max_three_byte", "\xEF\xBF\xBF", std::nullopt},
      {"emoji", "x\xF0\x9F\x98\x80y", std::nullopt},
      {"max_code_point", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"lone_continuation", "ab\x80", 2},
      {"overlong_two_byte", "\xC1\xBF", 0},
      {"overlong_three_byte", "a\xE0\x9F\xBF", 1},
      {"surrogate", "\xED\xA0\x80", 0},
      {"above_max", "\xF4\x90\x80\x80", 0},
      {"f5_lead", "\xF5\x80\x80\x80", 0},
      {"truncated_at_end", "abc\xE2\x82", 3},
      {"truncated_before_ascii", "\xE2\x82z", 0},
      {"invalid_after_long_ascii_run", std::string(37, 'a') + "\xFF", 37},
      {"invalid_after_multibyte_and_ascii", "\xC3\xA9" + std::string(20, 'a') + "\xC3", 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_invalid_utf8(bytes_of(c.text)), c.expected);
  }
}

// The ASCII fast path reads 16 and 8 bytes at a time: a bad byte must be found
// at every offset of those blocks and in the tail behind them.
TEST(Utf8Validation, BadByteFoundAtEveryOffset) {
  // Sizes 1 to 40 put the bad byte inside full 16-byte and 8-byte blocks and in tails of every
  // length, 820 checks in all.
  for (size_t size = 1; size <= 40; ++size) {
    for (size_t at = 0; at < size; ++at) {
      std::string text(size, 'a');
      text[at] = '\x80';
      ASSERT_EQ(first_invalid_utf8(bytes_of(text)), at) << size << " " << at;
    }
  }
}

// Continuation bytes add nothing, so stray ones count 0. In multibyte_across_words the three-byte
// sequence sits at offsets 7 to 9, across an 8-byte boundary, and still counts once: 7 + 1 + 7 =
// 15.
TEST(Utf8, CountChars) {
  struct Case {
    const char* name;
    std::string text;
    size_t chars;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ascii_longer_than_a_word", "0123456789abcdefghij", 20},
      {"mixed_widths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4},
      {"multibyte_across_words", std::string(7, 'a') + "\xE2\x82\xAC" + std::string(7, 'b'), 15},
      {"only_continuation_bytes_count_zero", "\x80\x80", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_chars(bytes_of(c.text)), c.chars);
  }
}

// A sequence cut short becomes one replacement, while an overlong or surrogate sequence is
// replaced byte by byte, three replacements for three bytes. ASCII after a broken sequence is
// kept.
TEST(Utf8, LossyStringReplacesMaximalSubparts) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"valid_unchanged", "h\xC3\xA9", "h\xC3\xA9"},
      {"truncated_at_end_is_one_replacement", "a\xF0\x9F\x98", "a\uFFFD"},
      {"truncated_before_ascii",
       "\xF0\x9F"
       "A",
       "\uFFFD"
       "A"},
      {"overlong_each_byte", "\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
      {"surrogate_each_byte", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"two_bad_bytes", "\xFF\xFE", "\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_string(bytes_of(c.text)), c.expected);
  }
}

// Trimming from each end stops at the first character that is not whitespace, and an invalid byte
// stops it too; in the last case the stray continuation byte stops trimming from the back.
TEST(Utf8, TrimWhitespace) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ascii", " \t\r\n x y \v\f", "x y"}, {"unicode_spaces", "\u00A0\u2003x\u3000\u2029", "x"},
      {"next_line", "\u0085x\u0085", "x"},  {"zero_width_space_is_kept", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"all_whitespace", " \u00A0 ", ""},   {"invalid_bytes_stop_trimming", " \xFF \xA0 ", "\xFF \xA0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = trim_whitespace(bytes_of(c.text));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data()), t.size()), c.expected);
  }
}

}  // namespace
}  // namespace plank::utf8
