/*
 * Checks display() and operator<< against exact text for each value kind through a parameterised
 * suite, and one value near the size limit. Each case builds its values in a lambda, and the
 * variable-width values point into the static buffers above.
 */
#include "tuple/display.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace plank {
namespace {

struct DisplayCase {
  const char* name;
  std::function<std::vector<OptValue>()> values;
  std::string expected;
};

// Storage for the content of variable-width values.
const std::string k20(20, 'a');
// 21 bytes, one over the dump limit, so the output ends in "... ]" and the 'b' is never listed.
const std::string k21 = std::string(20, 'a') + "b";
// 12345.678: short form header 0x8181, digits 1, 2345, 6780.
const uint8_t kShortNumeric[] = {0x81, 0x81, 0x01, 0x00, 0x29, 0x09, 0x7C, 0x1A};
// Long form (scale 64): scale word, weight word, digit 5.
const uint8_t kLongNumeric[] = {0x40, 0x00, 0x00, 0x00, 0x05, 0x00};
// The first word reads as 0xC000 and has the short-form bit, so only one header word is skipped
// and no digits remain.
const uint8_t kNan[] = {0x00, 0xC0};
// Dumped whole, all 5 bytes, leading word included.
const uint8_t kCompressed[] = {0x00, 0x08, 0x00, 0x40, 0x1F};

class DisplayTest : public ::testing::TestWithParam<DisplayCase> {};

// Both paths, display() and operator<<, must give the same text.
TEST_P(DisplayTest, DumpsEachKindInItsTextForm) {
  std::vector<OptValue> values = GetParam().values();
  Tuple tuple(values);
  EXPECT_EQ(display(tuple), GetParam().expected);
  std::ostringstream os;
  os << tuple;
  EXPECT_EQ(os.str(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DisplayTest,
    ::testing::Values(
        DisplayCase{"Empty", [] { return std::vector<OptValue>{}; }, "{\n}\n"},
        DisplayCase{"IntegerAndNull",
                    [] {
                      // The NULL in the middle still counts, so the boolean is numbered #2.
                      return std::vector<OptValue>{Value::integer(1), std::nullopt, Value::boolean_of(true)};
                    },
                    "{\n\t field #0, integer, 4 bytes: [1, 0, 0, 0]\n\tNULL\n\t field #2, bool, 1 bytes: [1]\n}\n"},
        DisplayCase{"EmptyText", [] { return std::vector<OptValue>{Value::text_of(ValueKind::Varchar, "")}; },
                    "{\n\t field #0, varchar, 0 bytes: []\n}\n"},
        DisplayCase{"TwentyBytesListedInFull",
                    [] { return std::vector<OptValue>{Value::text_of(ValueKind::CharN, k20)}; },
                    "{\n\t field #0, charN, 20 bytes: [97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, "
                    "97, 97, 97, 97]\n}\n"},
        DisplayCase{"TwentyOneBytesCut", [] { return std::vector<OptValue>{Value::text_of(ValueKind::Text, k21)}; },
                    "{\n\t field #0, text, 21 bytes: [97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, "
                    "97, 97, 97, 97, ... ]\n}\n"},
        DisplayCase{"TimeTzIsTwelveBytes", [] { return std::vector<OptValue>{Value::time_tz(1, -1)}; },
                    "{\n\t field #0, time with time zone, 12 bytes: [1, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255]\n}\n"},
        DisplayCase{"NumericShowsDigitsOnly",
                    [] {
                      // The short form loses one header word, leaving 6 of 8 bytes. The long form
                      // loses two, leaving 2 of 6.
                      return std::vector<OptValue>{Value::bytes_of(ValueKind::Numeric, kShortNumeric),
                                                   Value::bytes_of(ValueKind::NumericPS, kLongNumeric),
                                                   Value::bytes_of(ValueKind::Numeric, kNan)};
                    },
                    "{\n\t field #0, numeric, 6 bytes: [1, 0, 41, 9, 124, 26]\n"
                    "\t field #1, numeric_ps, 2 bytes: [5, 0]\n"
                    "\t field #2, numeric, 0 bytes: []\n}\n"},
        DisplayCase{"CompressedKeepsItsWord",
                    [] { return std::vector<OptValue>{Value::bytes_of(ValueKind::ByteaCompressed, kCompressed)}; },
                    "{\n\t field #0, bytea (compressed), 5 bytes: [0, 8, 0, 64, 31]\n}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Dumps go into error messages and delayed messages: a value of any size
// shows its length and at most 20 bytes, never its whole content.
TEST(DisplayTest, ValueNearTheSizeLimitDumpsItsHeadOnly) {
  // 2^30 − 4 = 1073741820, the byte count the dump must print.
  constexpr size_t kSize = (size_t{1} << 30) - 4;
  // Only the first bytes are written; the rest stays untouched address space.
  auto content = std::make_unique_for_overwrite<uint8_t[]>(kSize);
  // Only 64 bytes are set, and the dump reads no more than the first 20.
  std::memset(content.get(), 'a', 64);
  std::vector<OptValue> values{Value::integer(1), Value::bytes_of(ValueKind::Text, {content.get(), kSize})};
  std::string expected = "{\n\t field #0, integer, 4 bytes: [1, 0, 0, 0]\n\t field #1, text, 1073741820 bytes: [";
  for (int i = 0; i < 20; ++i) expected += "97, ";
  expected += "... ]\n}\n";
  EXPECT_EQ(display(Tuple(values)), expected);
}

}  // namespace
}  // namespace plank
