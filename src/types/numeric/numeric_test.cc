/*
 * Unit tests of the numeric conversion. They cover the body words built for each text and type,
 * the fields of the value form, the report and kind of each failure, agreement between
 * parse_numeric_body and parse_numeric on random input, and allocation limits. Bodies are compared
 * as little-endian 16-bit words, header first, so the expected lists read like the format's bit
 * layout. parse_numeric_body writes into a caller's arena, which tests reset between uses;
 * parse_numeric returns a value whose body() must hold the same bytes.
 */
#include "types/numeric/numeric.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_counter.h"

namespace plank::numeric {
namespace {

// Unconstrained numeric, with no precision or scale applied.
const PgType kNumeric = PgType::of(PgTypeKind::Numeric);

std::vector<uint16_t> words_of(std::span<const uint8_t> body) {
  std::vector<uint16_t> words;
  // Joins byte pairs low byte first into 16-bit words; an odd trailing byte is dropped. For
  // example, bytes 0x00 0x80 give the word 0x8000.
  for (size_t i = 0; i + 1 < body.size(); i += 2) words.push_back(static_cast<uint16_t>(body[i] | (body[i + 1] << 8)));
  return words;
}

std::vector<uint16_t> body_words(std::string_view text, const PgType& type) {
  Arena arena;
  auto body = parse_numeric_body(text, type, arena);
  // Records a non-fatal failure with the error report and returns an empty list, so the caller's
  // comparison also fails instead of the test stopping here.
  if (!body) {
    ADD_FAILURE() << text << ": " << error_report(*body.error());
    return {};
  }
  return words_of(*body);
}

struct BodyCase {
  const char* name;
  std::string text;
  PgType type;
  std::vector<uint16_t> words;  // header word(s), then digits
};

// Makes gtest show the case name instead of dumping the struct's bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class NumericBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(NumericBody, Words) {
  const BodyCase& c = GetParam();
  EXPECT_EQ(body_words(c.text, c.type), c.words);
  // The value form gives the same body.
  auto data = parse_numeric(c.text, c.type);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(words_of(data->body()), c.words);
}

// Short header: 0x8000 | negative 0x2000 | dscale << 7 | weight < 0 ? 0x40 | weight & 0x3F.
INSTANTIATE_TEST_SUITE_P(
    Parse, NumericBody,
    ::testing::Values(
        BodyCase{"NaN", "NaN", kNumeric, {0xC000}}, BodyCase{"NaNConstrained", "NaN", PgType::numeric(5, 2), {0xC000}},
        BodyCase{"Zero", "0", kNumeric, {0x8000}}, BodyCase{"MinusZeroIsPositive", "-0", kNumeric, {0x8000}},
        BodyCase{"PlusZero", "+0", kNumeric, {0x8000}}, BodyCase{"ZeroKeepsScale", "0.000", kNumeric, {0x8180}},
        BodyCase{"ShortFormWithFraction", "12345.678", kNumeric, {0x8181, 1, 2345, 6780}},
        BodyCase{"Negative", "-12.5", kNumeric, {0xA080, 12, 5000}},
        BodyCase{"LeadingZerosIgnored", "000123", kNumeric, {0x8000, 123}},
        BodyCase{"ExponentWhole", "1.5e3", kNumeric, {0x8000, 1500}},
        BodyCase{"ExponentUpperCase", "1.5E3", kNumeric, {0x8000, 1500}},
        BodyCase{"ExponentFraction", "1.5e-3", kNumeric, {0x8200 | 0x7F, 15}},
        BodyCase{"ExponentPlus", "25e+2", kNumeric, {0x8000, 2500}},
        BodyCase{"NegativeWeight", "0.0001", kNumeric, {0x8200 | 0x7F, 1}},
        BodyCase{"FractionOnly", ".5", kNumeric, {0x8080 | 0x7F, 5000}},
        BodyCase{"SignedFraction", "-.5", kNumeric, {0xA080 | 0x7F, 5000}},
        BodyCase{"TrailingPoint", "5.", kNumeric, {0x8000, 5}},
        BodyCase{"TrailingGarbage", "12abc", kNumeric, {0x8000, 12}},
        BodyCase{"TrailingSpace", "5 ", kNumeric, {0x8000, 5}},
        BodyCase{"InnerZeroDigit", "100000001", kNumeric, {0x8002, 1, 0, 1}},
        // 10^252 has weight 63, 10^256 weight 64: the first needs no long form.
        BodyCase{"Weight63Short", "1e252", kNumeric, {0x803F, 1}},
        BodyCase{"Weight64Long", "1e256", kNumeric, {0x0000, 64, 1}},
        BodyCase{"SmallWeightLongByScale", "1e-256", kNumeric, {0x0100, 0xFFC0, 1}},
        BodyCase{"Scale63Short", "1e-63", kNumeric, {0x8000 | (63 << 7) | 0x40 | (-16 & 0x3F), 10}},
        BodyCase{"Scale64Long", "1e-64", kNumeric, {64, static_cast<uint16_t>(-16), 1}},
        BodyCase{"NegativeLong", "-1e256", kNumeric, {0x4000, 64, 1}},
        // numeric(p,s): rounding half away from zero, then the column's scale.
        BodyCase{"RoundDown", "999.994", PgType::numeric(5, 2), {0x8100, 999, 9900}},
        BodyCase{"RoundNegative", "-0.005", PgType::numeric(5, 2), {0xA100 | 0x7F, 100}},
        BodyCase{"RoundsToZeroIsPositive", "-0.004", PgType::numeric(5, 2), {0x8100}},
        BodyCase{"ScaleWidened", "1.5", PgType::numeric(5, 2), {0x8100, 1, 5000}},
        BodyCase{"ScaleEqualsPrecision", "0.9994", PgType::numeric(3, 3), {0x8180 | 0x7F, 9990}},
        BodyCase{"RoundWholeDigit", "1.00005", PgType::numeric(8, 4), {0x8200, 1, 1}},
        BodyCase{"RoundHalfWholeDigitUp", "0.00005", PgType::numeric(8, 4), {0x8200 | 0x7F, 1}},
        BodyCase{"RoundAllDigitsAwayUp", "0.5", PgType::numeric(1, 0), {0x8000, 1}},
        BodyCase{"RoundAllDigitsAwayDown", "0.4", PgType::numeric(1, 0), {0x8000}},
        BodyCase{"BelowAllKeptDigitsIsZero", "0.00001", PgType::numeric(5, 0), {0x8000}},
        BodyCase{"CarryOutOfFirstDigit", "9999.5", PgType::numeric(5, 0), {0x8001, 1}},
        BodyCase{"ZeroPassesAnyPrecision", "0", PgType::numeric(2, 4), {0x8200}},
        BodyCase{"PrecisionZero", "0.4", PgType::numeric(0, 0), {0x8000}}),
    [](const auto& info) { return info.param.name; });

TEST(NumericBody, CarryThroughManyDigitsBeyondInlineBuffer) {
  // 300 nines and .5 round up to 10^300 = 10000^75: one digit, weight 75.
  const std::string text = std::string(300, '9') + ".5";
  // 0x0000 is the long header: positive sign, display scale 0. The weight 75 follows as its own
  // word, because the short form only holds weights up to 63, as the Weight63Short and
  // Weight64Long cases show.
  EXPECT_EQ(body_words(text, PgType::numeric(1000, 0)), (std::vector<uint16_t>{0x0000, 75, 1}));
}

TEST(NumericBody, LongDigitListUsesFourByteFormNotShortBody) {
  // 1000 significant digits: 250 base-10000 digits, all kept.
  std::string text;
  // Each "1234" group is one base-10000 digit. With 250 groups the leading digit sits at
  // 10000^249, which gives a weight of 249.
  for (int i = 0; i < 250; ++i) text += "1234";
  auto data = parse_numeric(text, kNumeric);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->digits.size(), 250u);
  EXPECT_EQ(data->weight, 249);
  // 4 header bytes (the header word plus the weight word) and 2 bytes for each of the 250 digits.
  EXPECT_EQ(data->body_size(), 4u + 500u);
  for (int16_t d : data->digits) ASSERT_EQ(d, 1234);
}

TEST(NumericData, Fields) {
  auto data = parse_numeric("-12345.678", kNumeric);
  ASSERT_TRUE(data.has_value());
  // -12345.678 splits around the point into groups of four: 1 | 2345 . 6780, with the last group
  // padded by a zero. The weight is 1 because the leading group is the 10000^1 digit, and the
  // scale is 3, the number of written fraction digits.
  EXPECT_EQ(data->digits, (std::vector<int16_t>{1, 2345, 6780}));
  EXPECT_EQ(data->weight, 1);
  EXPECT_EQ(data->scale, 3);
  EXPECT_EQ(data->numeric_type, NumericType::Negative);
  // NaN ignores the column's precision and scale, and equals NumericData::nan().
  EXPECT_EQ(*parse_numeric("NaN", PgType::numeric(3, 1)), NumericData::nan());
}

struct ErrorCase {
  const char* name;
  std::string text;
  PgType type;
  std::string report;  // message, then the cause chain
  NumericError::Kind kind;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class NumericFailure : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(NumericFailure, Report) {
  const ErrorCase& c = GetParam();
  Arena arena;
  auto body = parse_numeric_body(c.text, c.type, arena);
  ASSERT_FALSE(body.has_value());
  // The body form is checked by its full report including causes; the value form is checked by
  // kind.
  EXPECT_EQ(error_report(*body.error()), c.report);
  auto data = parse_numeric(c.text, c.type);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().kind(), c.kind);
}

// The separator error_report places between a message and each cause, spelled the same way in the
// expected reports.
constexpr const char* kCausedBy = "\nCaused by:\n  -> ";

INSTANTIATE_TEST_SUITE_P(
    Errors, NumericFailure,
    ::testing::Values(
        ErrorCase{"LowerCaseNan", "nan", kNumeric, "invalid syntax \"nan\"", NumericError::Kind::InvalidSyntax},
        ErrorCase{"Infinity", "Infinity", kNumeric, "invalid syntax \"Infinity\"", NumericError::Kind::InvalidSyntax},
        ErrorCase{"LeadingSpace", " 1", kNumeric, "invalid syntax \" 1\"", NumericError::Kind::InvalidSyntax},
        ErrorCase{"SignOnly", "-", kNumeric, "invalid syntax \"-\"", NumericError::Kind::InvalidSyntax},
        ErrorCase{"PointOnly", ".", kNumeric, "invalid syntax \".\"", NumericError::Kind::InvalidSyntax},
        ErrorCase{"TwoPoints", "1.2.3", kNumeric, "invalid syntax \"1.2.3\"", NumericError::Kind::InvalidSyntax},
        ErrorCase{"ExponentWithoutMantissa", "e5", kNumeric, "invalid syntax \"e5\"",
                  NumericError::Kind::InvalidSyntax},
        ErrorCase{"EmptyExponent", "1e", kNumeric,
                  std::string("Cannot parse exponent \"\"") + kCausedBy + "cannot parse integer from empty string",
                  NumericError::Kind::ParseExponent},
        ErrorCase{"SignOnlyExponent", "1e+", kNumeric,
                  std::string("Cannot parse exponent \"+\"") + kCausedBy + "invalid digit found in string",
                  NumericError::Kind::ParseExponent},
        ErrorCase{"ExponentTrailingGarbage", "1e5x", kNumeric,
                  std::string("Cannot parse exponent \"5x\"") + kCausedBy + "invalid digit found in string",
                  NumericError::Kind::ParseExponent},
        ErrorCase{"ExponentTooLarge", "1e99999999999999999999", kNumeric,
                  std::string("Cannot parse exponent \"99999999999999999999\"") + kCausedBy +
                      "number too large to fit in target type",
                  NumericError::Kind::ParseExponent},
        ErrorCase{"ExponentTooSmall", "1E-99999999999999999999", kNumeric,
                  std::string("Cannot parse exponent \"-99999999999999999999\"") + kCausedBy +
                      "number too small to fit in target type",
                  NumericError::Kind::ParseExponent},
        ErrorCase{"ExponentAboveBound", "1e1073741823", kNumeric, "Value overflows numeric format 1073741823",
                  NumericError::Kind::ValueOverflows},
        // The exponent is an i64: its extremes parse, one past them does not.
        ErrorCase{"ExponentInt64Min", "1e-9223372036854775808", kNumeric,
                  "Value overflows numeric format -9223372036854775808", NumericError::Kind::ValueOverflows},
        ErrorCase{"ExponentPastInt64Max", "1e9223372036854775808", kNumeric,
                  std::string("Cannot parse exponent \"9223372036854775808\"") + kCausedBy +
                      "number too large to fit in target type",
                  NumericError::Kind::ParseExponent},
        ErrorCase{"ExponentBelowBound", "1e-1073741823", kNumeric, "Value overflows numeric format -1073741823",
                  NumericError::Kind::ValueOverflows},
        ErrorCase{"WeightTooBig", "1e131072", kNumeric, "Weight overflows for numeric format 32768",
                  NumericError::Kind::WeightTooBig},
        ErrorCase{"HugeExponentWeight", "1e1073741822", kNumeric, "Weight overflows for numeric format 268435455",
                  NumericError::Kind::WeightTooBig},
        ErrorCase{"DScaleTooBig", "1e-16384", kNumeric, "Scale overflows for numeric format 16384",
                  NumericError::Kind::DScaleTooBig},
        ErrorCase{"ScaleCheckedBeforeWeight", "1e-1073741822", kNumeric,
                  "Scale overflows for numeric format 1073741822", NumericError::Kind::DScaleTooBig},
        ErrorCase{"FieldOverflowAfterRounding", "999.995", PgType::numeric(5, 2),
                  "Numeric field overflow: A field with precision 5, scale 2 must round to an absolute value less "
                  "than 10^3.",
                  NumericError::Kind::NumericFieldOverflow},
        ErrorCase{"FieldOverflowNegative", "-1000", PgType::numeric(5, 2),
                  "Numeric field overflow: A field with precision 5, scale 2 must round to an absolute value less "
                  "than 10^3.",
                  NumericError::Kind::NumericFieldOverflow},
        ErrorCase{"FieldOverflowMaxDigitsZero", "1", PgType::numeric(3, 3),
                  "Numeric field overflow: A field with precision 3, scale 3 must round to an absolute value less "
                  "than 1.",
                  NumericError::Kind::NumericFieldOverflow},
        ErrorCase{"FieldOverflowScaleAbovePrecision", "0.01", PgType::numeric(2, 4),
                  "Numeric field overflow: A field with precision 2, scale 4 must round to an absolute value less "
                  "than 10^-2.",
                  NumericError::Kind::NumericFieldOverflow},
        ErrorCase{"FieldOverflowCountsDecimalDigits", "123456", PgType::numeric(5, 0),
                  "Numeric field overflow: A field with precision 5, scale 0 must round to an absolute value less "
                  "than 10^5.",
                  NumericError::Kind::NumericFieldOverflow},
        ErrorCase{"ColumnScaleTooBig", "0", PgType::numeric(5, 20000), "Scale overflows for numeric format 20000",
                  NumericError::Kind::DScaleTooBig},
        ErrorCase{"ColumnScaleNegativeAsInt", "0", PgType::numeric(5, 4294967295u),
                  "Scale underlows for numeric format -1", NumericError::Kind::DScaleTooSmall}),
    [](const auto& info) { return info.param.name; });

TEST(NumericFailure, LongFractionOverflowsDisplayScale) {
  // 16383 zeros after the point, then a 1, is a display scale of 16384.
  const std::string text = "0." + std::string(16383, '0') + "1";
  auto data = parse_numeric(text, kNumeric);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().message(), "Scale overflows for numeric format 16384");
  // One digit fewer is the largest display scale the format has.
  EXPECT_TRUE(parse_numeric(text.substr(0, text.size() - 2) + "1", kNumeric).has_value());
}

// Checks factory messages directly, including underflow wordings with values the parse cases do
// not produce, and that invalid_syntax carries no cause.
TEST(NumericError, RemainingMessages) {
  EXPECT_EQ(NumericError::weight_too_small(-32769).message(), "Weight underlows for numeric format -32769");
  EXPECT_EQ(NumericError::dscale_too_small(-5).message(), "Scale underlows for numeric format -5");
  EXPECT_EQ(NumericError::numeric_field_overflow(10, 2, 8).message(),
            "Numeric field overflow: A field with precision 10, scale 2 must round to an absolute value less than "
            "10^8.");
  EXPECT_EQ(NumericError::invalid_syntax("x").cause(), nullptr);
}

// parse_numeric_body() reads the usual plain decimals on a shortcut;
// parse_numeric() always takes the general path. Random texts around the
// shortcut's limits (digit counts, leading zeros, the column's scale and
// precision) must give the same body or the same error both ways.
TEST(NumericBody, ShortcutAgreesWithGeneralPath) {
  // The seed is fixed, so a failing text comes back on every run.
  std::mt19937_64 rng(11);
  // The types include no whole digits (5,5), scale above precision (3,5), a wide column (38,16)
  // and an odd small one (4,1), so every branch of the scale and precision checks is reached.
  const PgType types[] = {kNumeric,
                          PgType::numeric(12, 2),
                          PgType::numeric(5, 5),
                          PgType::numeric(20, 0),
                          PgType::numeric(38, 16),
                          PgType::numeric(4, 1),
                          PgType::numeric(3, 5)};
  Arena arena;
  for (int n = 0; n < 200000; ++n) {
    std::string text;
    // A minus or a plus a quarter of the time each, and no sign otherwise.
    switch (rng() % 4) {
      case 0: text += '-'; break;
      case 1: text += '+'; break;
      default: break;
    }
    // Up to 20 whole and 18 fraction digits. Each digit is zero with probability 2 in 5 (1/3 + 2/3
    // × 1/10), so leading and inner zeros are common. Zero digits on both sides give texts like
    // "", "-" or ".", which must fail the same way on both paths.
    const size_t whole = rng() % 21, fraction = rng() % 19;
    for (size_t i = 0; i < whole; ++i) text += static_cast<char>('0' + (rng() % 3 == 0 ? 0 : rng() % 10));
    // The point is left out a quarter of the time; the fraction digits then simply extend the
    // whole part.
    if (rng() % 4 != 0) text += '.';
    for (size_t i = 0; i < fraction; ++i) text += static_cast<char>('0' + (rng() % 3 == 0 ? 0 : rng() % 10));
    // One text in twenty ends in 'x', 'e' or '5': trailing garbage, an exponent marker with no
    // digits, or one more digit.
    if (rng() % 20 == 0) text += "xe5"[rng() % 3];
    const PgType& type = types[rng() % std::size(types)];
    auto body = parse_numeric_body(text, type, arena);
    auto data = parse_numeric(text, type);
    // Both paths must succeed or both fail. On success the bodies must match; on failure the
    // messages must match.
    ASSERT_EQ(body.has_value(), data.has_value()) << text << " " << type.sql_name();
    if (body) {
      ASSERT_EQ(words_of(*body), words_of(data->body())) << text << " " << type.sql_name();
    } else {
      ASSERT_EQ(body.error()->message(), data.error().message()) << text;
    }
    // Resetting after each text means every parse reuses the memory of the one before.
    arena.reset();
  }
}

// The first parse warms the arena. After the reset, none of the later parses may change the
// allocation count.
TEST(NumericAllocation, TypicalValueAllocatesNothingOnceTheArenaIsWarm) {
  Arena arena;
  const PgType type = PgType::numeric(12, 2);
  ASSERT_TRUE(parse_numeric_body("12345.67", type, arena).has_value());
  arena.reset();
  // Read after the warm-up, so only the parses below are measured.
  const size_t before = allocation_count();
  for (const char* text : {"12345.67", "-0.5", "NaN", "1e9", "9999999999.994"}) {
    ASSERT_TRUE(parse_numeric_body(text, type, arena).has_value()) << text;
  }
  // An unconstrained value with a 30-digit whole part must also fit in the warmed arena.
  ASSERT_TRUE(parse_numeric_body("123456789012345678901234567890.125", kNumeric, arena).has_value());
  EXPECT_EQ(allocation_count(), before);
}

TEST(NumericAllocation, HugeExponentCostsNoMemory) {
  Arena arena;
  arena.allocate(1);  // the arena's first block is not the conversion's doing
  const size_t before = allocated_bytes();
  // An exponent of 10^9 must be rejected without using memory in proportion to the exponent.
  auto body = parse_numeric_body("1e1000000000", kNumeric, arena);
  ASSERT_FALSE(body.has_value());
  // At scale 2, 10^-1000000000 rounds to zero. 0x8100 is the short header 0x8000 with display
  // scale 2 (2 << 7 = 0x100) and no digits.
  auto small = parse_numeric_body("1e-1000000000", PgType::numeric(5, 2), arena);
  ASSERT_TRUE(small.has_value());  // rounds to zero
  EXPECT_EQ(words_of(*small), (std::vector<uint16_t>{0x8100}));
  // Both conversions together must add less than 4096 bytes.
  EXPECT_LT(allocated_bytes() - before, 4096u);
}

}  // namespace
}  // namespace plank::numeric
