/*
 * Checks convert_field against fixed tables: the empty-field NULL rule, the exact little-endian or
 * content bytes that each accepted text is stored as, which values borrow the field and which live
 * in the arena, and the full error report of each rejected text. A fixture holds the column and an
 * arena, and its convert() helper builds a fresh column for each call. hex() and stored_hex() turn
 * stored values into uppercase hex strings, so the tables compare bytes. Numeric and date/time
 * parsing is covered only as far as the value kind, sample bytes and the wrapping of failures.
 */
#include "types/convert.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace plank {
namespace {

// A byte view of the text, made without copying; the text must outlive every value borrowed from
// it.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Uppercase hex pairs separated by single spaces, e.g. {0xF9, 0xFF} gives "F9 FF"; no bytes give
// an empty string.
std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    // High nibble first, then the low one.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The stored bytes of a value: fixed-width little-endian form or the content.
std::string stored_hex(const Value& v) {
  // Variable-width kinds are compared by their content bytes. Fixed-width ones are written out by
  // fixed_bytes, which reports how many of the 16 buffer bytes it filled.
  if (is_variable_width(v.kind)) return hex(v.content());
  uint8_t buf[16];
  const uint32_t n = fixed_bytes(v, buf);
  return hex({buf, n});
}

class ConvertTest : public ::testing::Test {
 protected:
  // Rebuilds the fixture's column on each call, so the column outlives the returned value and any
  // error. By default the field is unquoted and the column not null.
  std::expected<OptValue, ParseError> convert(std::string_view text, const PgType& type, bool quoted = false,
                                              bool not_null = true) {
    column_ = Column{"c", type, not_null};
    return convert_field(bytes_of(text), quoted, column_, arena_);
  }

  // One arena serves the whole test and is never reset, so arena-backed values of earlier calls
  // stay readable.
  Arena arena_;
  Column column_;
};

// Shared column types; the sized ones carry n, e.g. kChar1 is char(1), which errors name "char".
const PgType kBool = PgType::of(PgTypeKind::Bool);
const PgType kSmallInt = PgType::of(PgTypeKind::SmallInt);
const PgType kInteger = PgType::of(PgTypeKind::Integer);
const PgType kBigInt = PgType::of(PgTypeKind::BigInt);
const PgType kSmallSerial = PgType::of(PgTypeKind::SmallSerial);
const PgType kSerial = PgType::of(PgTypeKind::Serial);
const PgType kBigSerial = PgType::of(PgTypeKind::BigSerial);
const PgType kOid = PgType::of(PgTypeKind::Oid);
const PgType kReal = PgType::of(PgTypeKind::Real);
const PgType kDouble = PgType::of(PgTypeKind::DoublePrecision);
const PgType kVarchar = PgType::of(PgTypeKind::Varchar);
const PgType kText = PgType::of(PgTypeKind::Text);
const PgType kXml = PgType::of(PgTypeKind::Xml);
const PgType kBytea = PgType::of(PgTypeKind::Bytea);
const PgType kUuid = PgType::of(PgTypeKind::UUID);
const PgType kVarchar5 = PgType::sized(PgTypeKind::VarcharN, 5);
const PgType kChar5 = PgType::sized(PgTypeKind::CharN, 5);
const PgType kChar1 = PgType::sized(PgTypeKind::CharN, 1);

// ---------------------------------------------------------------------------
// NULL rule

enum class NullOutcome { Null, EmptyText, UnexpectedNull };

// The text is always empty here; only its quoting and the column's nullability decide the outcome.
struct NullCase {
  const char* name;
  PgType type;
  bool quoted;
  bool not_null;
  NullOutcome outcome;
};

TEST_F(ConvertTest, EmptyFields) {
  // Only a quoted empty field in a varchar or text column gives empty text. Sized varchar(n),
  // char(n), xml, bytea, bool and uuid stay NULL even when quoted, and in a not-null column any
  // NULL becomes an UnexpectedNull error.
  const std::vector<NullCase> cases = {
      {"unquoted_not_null", kInteger, false, true, NullOutcome::UnexpectedNull},
      {"unquoted_nullable", kInteger, false, false, NullOutcome::Null},
      {"unquoted_varchar", kVarchar, false, false, NullOutcome::Null},
      {"unquoted_text_not_null", kText, false, true, NullOutcome::UnexpectedNull},
      {"quoted_varchar", kVarchar, true, true, NullOutcome::EmptyText},
      {"quoted_text", kText, true, false, NullOutcome::EmptyText},
      {"quoted_varchar_n", PgType::sized(PgTypeKind::VarcharN, 10), true, false, NullOutcome::Null},
      {"quoted_char_n_not_null", PgType::sized(PgTypeKind::CharN, 3), true, true, NullOutcome::UnexpectedNull},
      {"quoted_xml", kXml, true, false, NullOutcome::Null},
      {"quoted_bytea", kBytea, true, true, NullOutcome::UnexpectedNull},
      {"quoted_bool", kBool, true, false, NullOutcome::Null},
      {"quoted_uuid", kUuid, true, true, NullOutcome::UnexpectedNull},
  };
  for (const NullCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = convert("", c.type, c.quoted, c.not_null);
    switch (c.outcome) {
      case NullOutcome::Null:
        ASSERT_TRUE(r.has_value());
        // The conversion succeeded and the optional is empty, which is how NULL looks.
        EXPECT_FALSE(r->has_value());
        break;
      case NullOutcome::EmptyText:
        ASSERT_TRUE(r.has_value() && r->has_value());
        EXPECT_EQ((*r)->kind, value_kind_of(c.type.kind));
        EXPECT_EQ((*r)->size, 0u);
        // Empty text keeps a non-null data pointer with size 0, which tells it apart from NULL.
        EXPECT_NE((*r)->data, nullptr);
        break;
      case NullOutcome::UnexpectedNull:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ParseError::Kind::UnexpectedNull);
        EXPECT_EQ(error_report(r.error()), "Unexpected NULL. Column name: 'c'");
        // An unexpected NULL has no underlying TypeError, so the chain ends at this error.
        EXPECT_EQ(r.error().cause(), nullptr);
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Accepted texts and the bytes they are stored as

struct ValueCase {
  const char* name;
  PgType type;
  std::string text;
  std::string stored;  // hex bytes
};

TEST_F(ConvertTest, AcceptedTexts) {
  // Every accepted UUID spelling below must store these same 16 bytes.
  const std::string uuid_bytes = "67 E5 50 44 10 B1 42 6F 92 47 BB 68 0E 5F E0 C8";
  // Bool words match in lower or upper case, but not mixed case such as True, after surrounding
  // whitespace is trimmed, including Unicode spaces such as U+00A0 and U+3000. Integers are stored
  // little-endian two's complement, e.g. -7 as F9 FF. Serial and oid types are unsigned, so 40000
  // is 0x9C40, stored as 40 9C. Reals round to nearest with ties to even, overflow to a signed
  // infinity and underflow to a signed zero. NaN, nan, NAN and -nan all give the same positive
  // quiet NaN.
  const std::vector<ValueCase> cases = {
      {"bool_t", kBool, "t", "01"},
      {"bool_true_spaced", kBool, "  true ", "01"},
      {"bool_unicode_spaces", kBool, "\u00A0\tyes\u3000\n", "01"},
      {"bool_ON", kBool, "ON", "01"},
      {"bool_1", kBool, "1", "01"},
      {"bool_Y", kBool, "Y", "01"},
      {"bool_FALSE", kBool, "FALSE", "00"},
      {"bool_off", kBool, "off", "00"},
      {"bool_NO", kBool, "NO", "00"},
      {"bool_0", kBool, "0", "00"},

      {"smallint_max", kSmallInt, "32767", "FF 7F"},
      {"smallint_min", kSmallInt, "-32768", "00 80"},
      {"smallint_plus", kSmallInt, "+5", "05 00"},
      {"smallint_leading_zeros", kSmallInt, "-0007", "F9 FF"},
      {"integer_min", kInteger, "-2147483648", "00 00 00 80"},
      {"integer_minus_zero", kInteger, "-0", "00 00 00 00"},
      {"bigint_max", kBigInt, "9223372036854775807", "FF FF FF FF FF FF FF 7F"},
      {"bigint_min", kBigInt, "-9223372036854775808", "00 00 00 00 00 00 00 80"},
      {"smallserial_max", kSmallSerial, "65535", "FF FF"},
      {"smallserial_bit_pattern", kSmallSerial, "40000", "40 9C"},
      {"serial_max", kSerial, "+4294967295", "FF FF FF FF"},
      {"bigserial_max", kBigSerial, "18446744073709551615", "FF FF FF FF FF FF FF FF"},
      {"oid_max", kOid, "4294967295", "FF FF FF FF"},

      {"real_NaN", kReal, "NaN", "00 00 C0 7F"},
      {"real_nan", kReal, "nan", "00 00 C0 7F"},
      {"real_NAN", kReal, "NAN", "00 00 C0 7F"},
      {"real_minus_nan_is_quiet_nan", kReal, "-nan", "00 00 C0 7F"},
      {"real_Infinity", kReal, "Infinity", "00 00 80 7F"},
      {"real_minus_Infinity", kReal, "-Infinity", "00 00 80 FF"},
      {"real_plus_INF", kReal, "+INF", "00 00 80 7F"},
      {"real_1e39_overflows", kReal, "1e39", "00 00 80 7F"},
      {"real_minus_overflow", kReal, "-1e39", "00 00 80 FF"},
      {"real_just_above_max", kReal, "3.40282357e38", "00 00 80 7F"},
      {"real_max", kReal, "3.40282356e38", "FF FF 7F 7F"},
      {"real_underflow", kReal, "1e-50", "00 00 00 00"},
      {"real_negative_underflow", kReal, "-1e-50", "00 00 00 80"},
      {"real_underflow_fraction", kReal, "0.0000000000000000000000000000000000000000000001", "00 00 00 00"},
      {"real_min_subnormal", kReal, "1.4e-45", "01 00 00 00"},
      {"real_huge_exponent", kReal, "1e99999999999999999999", "00 00 80 7F"},
      {"real_zero_huge_exponent", kReal, "0e99999", "00 00 00 00"},
      {"real_one_and_a_half", kReal, "1.5", "00 00 C0 3F"},
      {"real_point_five", kReal, ".5", "00 00 00 3F"},
      {"real_five_point", kReal, "5.", "00 00 A0 40"},
      {"real_point_exponent", kReal, "1.E1", "00 00 20 41"},
      {"real_signed_exponent", kReal, "+25e-1", "00 00 20 40"},
      // 2^24 + 1 and 2^24 + 3 are ties: even mantissas win.
      {"real_tie_down", kReal, "16777217", "00 00 80 4B"},
      {"real_tie_up", kReal, "16777219", "02 00 80 4B"},
      {"double_tenth", kDouble, "0.1", "9A 99 99 99 99 99 B9 3F"},
      {"double_NaN", kDouble, "NaN", "00 00 00 00 00 00 F8 7F"},
      {"double_infinity", kDouble, "-infinity", "00 00 00 00 00 00 F0 FF"},
      {"double_overflow", kDouble, "1e400", "00 00 00 00 00 00 F0 7F"},
      {"double_tie_to_even", kDouble, "9007199254740993", "00 00 00 00 00 00 40 43"},
      {"double_below_half_min_subnormal", kDouble, "2.4703282292062327e-324", "00 00 00 00 00 00 00 00"},
      {"double_above_half_min_subnormal", kDouble, "2.4703282292062328e-324", "01 00 00 00 00 00 00 00"},

      {"varchar_untrimmed", kVarchar, " a ", "20 61 20"},
      {"text_utf8", kText, "h\u00E9", "68 C3 A9"},
      {"xml_any_text", kXml, "<a/>", "3C 61 2F 3E"},
      {"varchar5_five_chars_six_bytes", kVarchar5, "h\u00E9llo", "68 C3 A9 6C 6C 6F"},
      {"varchar5_short", kVarchar5, "ab", "61 62"},
      {"char5_padded", kChar5, "ab", "61 62 20 20 20"},
      {"char5_exact", kChar5, "abcde", "61 62 63 64 65"},
      {"char5_multibyte_padded", kChar5, "\u00E9", "C3 A9 20 20 20 20"},
      {"char5_exact_multibyte", kChar5, "\u00E9\u00E9\u00E9\u00E9\u00E9", "C3 A9 C3 A9 C3 A9 C3 A9 C3 A9"},
      {"char1", kChar1, "x", "78"},
      {"bytea_no_escape_decoding", kBytea, "\\x41", "5C 78 34 31"},
      {"bytea_any_bytes", kBytea, "\xFF\xFE", "FF FE"},

      {"uuid_hyphenated", kUuid, "67e55044-10b1-426f-9247-bb680e5fe0c8", uuid_bytes},
      {"uuid_simple", kUuid, "67e5504410b1426f9247bb680e5fe0c8", uuid_bytes},
      {"uuid_braced", kUuid, "{67e55044-10b1-426f-9247-bb680e5fe0c8}", uuid_bytes},
      {"uuid_urn", kUuid, "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", uuid_bytes},
      {"uuid_upper_case", kUuid, "67E55044-10B1-426F-9247-BB680E5FE0C8", uuid_bytes},
  };
  // Each case must succeed, be non-NULL, carry the kind named after its column type and store
  // exactly the listed bytes.
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = convert(c.text, c.type);
    // error_report is built only when the conversion failed, to show why.
    ASSERT_TRUE(r.has_value()) << error_report(r.error());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->kind, value_kind_of(c.type.kind));
    // The comparison is byte for byte, so padding and untrimmed spaces show. char(5) of one
    // two-byte character stores four spaces after it, because n counts characters, not bytes.
    // bytea keeps "\x41" as its four raw bytes.
    EXPECT_EQ(stored_hex(**r), c.stored);
  }
}

// Unpadded texts point into the field's own bytes. Padded char(n) texts are copied into the arena,
// and separate padded values get separate arena space.
TEST_F(ConvertTest, TextsBorrowTheFieldAndPaddedCharUsesTheArena) {
  const std::string field = "ab";
  column_ = Column{"c", kVarchar5, true};
  auto varchar = convert_field(bytes_of(field), false, column_, arena_);
  ASSERT_TRUE(varchar.has_value());
  // The varchar(5) value's data is the field's own pointer, not a copy.
  EXPECT_EQ((*varchar)->data, reinterpret_cast<const uint8_t*>(field.data()));

  column_ = Column{"c", kChar5, true};
  auto padded = convert_field(bytes_of(field), false, column_, arena_);
  ASSERT_TRUE(padded.has_value());
  // char(5) of "ab" needs three added spaces, so it cannot borrow the two-byte field.
  EXPECT_NE((*padded)->data, reinterpret_cast<const uint8_t*>(field.data()));
  // A second padded value must not overwrite the first one in the arena.
  auto second = convert_field(bytes_of("xyz"), false, column_, arena_);
  ASSERT_TRUE(second.has_value());
  // Checked after the second conversion, so both padded texts must still be intact.
  EXPECT_EQ((*padded)->text(), "ab   ");
  EXPECT_EQ((*second)->text(), "xyz  ");
}

// ---------------------------------------------------------------------------
// Rejected texts and their full error chains

struct ErrorCase {
  const char* name;
  PgType type;
  std::string text;
  std::string report;  // the lines after "Failed parsing of field c\nCaused by:\n"
};

// Builds the two cause lines under the top error: the TypeError's message with the value and the
// SQL type name, then that error's own source message. Each line is indented with "  -> ".
std::string value_report(std::string_view value, std::string_view sql, std::string_view source) {
  return "  -> Cannot to parse \"" + std::string(value) + "\" as " + std::string(sql) + "\n  -> " + std::string(source);
}

TEST_F(ConvertTest, RejectedTexts) {
  // Source messages shared by many of the cases below.
  constexpr std::string_view kDigit = "invalid digit found in string";
  constexpr std::string_view kLarge = "number too large to fit in target type";
  constexpr std::string_view kSmall = "number too small to fit in target type";
  constexpr std::string_view kFloat = "invalid float literal";
  // Each case appends the found character and its 1-based character position, counted over the
  // whole text including a brace or the urn:uuid: prefix. The X of the braced case is character
  // 37, and the Z after the nine-character prefix is 45. In the upper-case URN, the first U is
  // already rejected, at 1.
  constexpr std::string_view kUuidChar =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ";
  // Bool failures have a single cause line, and the word is quoted exactly as given, untrimmed.
  auto bool_report = [](std::string_view id) {
    return "  -> Unsupported bool identifier: \"" + std::string(id) + "\"";
  };
  // Integers take an optional sign and decimal digits only, with no whitespace or decimal point.
  // Unsigned types (smallserial, serial, bigserial, oid) reject any minus sign, even -0, as an
  // invalid digit. Reals reject surrounding spaces, hex, commas and NaN payloads. Char limits
  // count characters: the six-character varchar5 text with an accented letter is seven bytes.
  // UTF-8 is validated before the length, so "abcdef\xFF" in char(5) reports the bad byte at index
  // 6 rather than too many chars. Reports show invalid bytes as U+FFFD.
  const std::vector<ErrorCase> cases = {
      {"bool_mixed_case", kBool, "True", bool_report("True")},
      {"bool_keeps_spaces", kBool, " Yes ", bool_report(" Yes ")},
      {"bool_two", kBool, "2", bool_report("2")},
      {"bool_inner_space", kBool, "o n", bool_report("o n")},
      {"bool_zero_width_space_is_not_whitespace", kBool, "\u200Bt", bool_report("\u200Bt")},

      {"smallint_too_large", kSmallInt, "32768", value_report("32768", "smallint", kLarge)},
      {"smallint_too_small", kSmallInt, "-32769", value_report("-32769", "smallint", kSmall)},
      {"smallint_leading_space", kSmallInt, " 1", value_report(" 1", "smallint", kDigit)},
      {"smallint_decimal_point", kSmallInt, "1.0", value_report("1.0", "smallint", kDigit)},
      {"smallint_lone_plus", kSmallInt, "+", value_report("+", "smallint", kDigit)},
      {"smallint_lone_minus", kSmallInt, "-", value_report("-", "smallint", kDigit)},
      {"smallint_double_sign", kSmallInt, "+-1", value_report("+-1", "smallint", kDigit)},
      // Digits are read left to right: the overflow comes before the letter.
      {"smallint_overflow_before_letter", kSmallInt, "99999a", value_report("99999a", "smallint", kLarge)},
      {"smallint_letter_before_overflow", kSmallInt, "3276a9", value_report("3276a9", "smallint", kDigit)},
      {"integer_too_large", kInteger, "2147483648", value_report("2147483648", "integer", kLarge)},
      {"bigint_too_large", kBigInt, "9223372036854775808", value_report("9223372036854775808", "bigint", kLarge)},
      {"bigint_too_small", kBigInt, "-9223372036854775809", value_report("-9223372036854775809", "bigint", kSmall)},
      {"bigint_many_digits", kBigInt, "123456789012345678901234567890",
       value_report("123456789012345678901234567890", "bigint", kLarge)},
      {"smallserial_minus_one", kSmallSerial, "-1", value_report("-1", "smallserial", kDigit)},
      {"smallserial_minus_zero", kSmallSerial, "-0", value_report("-0", "smallserial", kDigit)},
      {"smallserial_too_large", kSmallSerial, "65536", value_report("65536", "smallserial", kLarge)},
      {"serial_too_large", kSerial, "4294967296", value_report("4294967296", "serial", kLarge)},
      {"bigserial_too_large", kBigSerial, "18446744073709551616",
       value_report("18446744073709551616", "bigserial", kLarge)},
      {"oid_too_large", kOid, "4294967296", value_report("4294967296", "oid", kLarge)},
      {"oid_minus", kOid, "-5", value_report("-5", "oid", kDigit)},

      {"real_letters", kReal, "abc", value_report("abc", "real", kFloat)},
      {"real_empty_exponent", kReal, "1e", value_report("1e", "real", kFloat)},
      {"real_signed_empty_exponent", kReal, "1e+", value_report("1e+", "real", kFloat)},
      {"real_lone_point", kReal, ".", value_report(".", "real", kFloat)},
      {"real_lone_sign", kReal, "-", value_report("-", "real", kFloat)},
      {"real_exponent_only", kReal, "e5", value_report("e5", "real", kFloat)},
      {"real_leading_space", kReal, " 1", value_report(" 1", "real", kFloat)},
      {"real_trailing_space", kReal, "1 ", value_report("1 ", "real", kFloat)},
      {"real_nan_payload", kReal, "nan(1)", value_report("nan(1)", "real", kFloat)},
      {"real_hex", kReal, "0x10", value_report("0x10", "real", kFloat)},
      {"real_comma", kReal, "1,5", value_report("1,5", "real", kFloat)},
      {"real_double_sign", kReal, "--1", value_report("--1", "real", kFloat)},
      {"real_partial_infinity", kReal, "infinit", value_report("infinit", "real", kFloat)},
      {"double_two_points", kDouble, "1.2.3", value_report("1.2.3", "double precision", kFloat)},

      {"varchar5_six_chars", kVarchar5, "h\u00E9llo!",
       value_report("h\u00E9llo!", "varchar(5)", "Too many chars. Maximal: 5. Detected: 6.")},
      {"char5_six_chars", kChar5, "abcdef",
       value_report("abcdef", "char(5)", "Too many chars. Maximal: 5. Detected: 6.")},
      {"char1_two_chars", kChar1, "ab", value_report("ab", "char", "Too many chars. Maximal: 1. Detected: 2.")},

      {"text_invalid_utf8", kText,
       "ab\xFF"
       "cd",
       value_report("ab\uFFFD"
                    "cd",
                    "text", "invalid UTF-8 near byte index 2")},
      {"varchar_truncated_sequence", kVarchar, "x\xC3",
       value_report("x\uFFFD", "varchar", "invalid UTF-8 near byte index 1")},
      {"xml_surrogate", kXml, "<\xED\xA0\x80>",
       value_report("<\uFFFD\uFFFD\uFFFD>", "xml", "invalid UTF-8 near byte index 1")},
      {"varchar5_overlong", kVarchar5, "\xC0\xAF",
       value_report("\uFFFD\uFFFD", "varchar(5)", "invalid UTF-8 near byte index 0")},
      {"char5_invalid_before_length", kChar5, "abcdef\xFF",
       value_report("abcdef\uFFFD", "char(5)", "invalid UTF-8 near byte index 6")},

      {"uuid_simple_too_short", kUuid, "67e5504410b1426f9247bb680e5fe0c",
       value_report("67e5504410b1426f9247bb680e5fe0c", "uuid",
                    "invalid length: expected length 32 for simple format, found 31")},
      {"uuid_bad_char_simple", kUuid, "67e550X410b1426f9247bb680e5fe0cd",
       value_report("67e550X410b1426f9247bb680e5fe0cd", "uuid", std::string(kUuidChar) + "`X` at 7")},
      {"uuid_bad_char_braced", kUuid, "{67e55044-10b1-426f-9247-bb680e5fe0cX}",
       value_report("{67e55044-10b1-426f-9247-bb680e5fe0cX}", "uuid", std::string(kUuidChar) + "`X` at 37")},
      {"uuid_bad_char_urn", kUuid, "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cZ",
       value_report("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cZ", "uuid", std::string(kUuidChar) + "`Z` at 45")},
      {"uuid_upper_case_urn", kUuid, "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
       value_report("URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "uuid", std::string(kUuidChar) + "`U` at 1")},
      {"uuid_multibyte_char", kUuid, "67e55044-10b1-426f-9247-bb680e5fe0\u00E9",
       value_report("67e55044-10b1-426f-9247-bb680e5fe0\u00E9", "uuid", std::string(kUuidChar) + "`\u00E9` at 35")},
      {"uuid_group_count", kUuid, "67e55044-10b1-426f-9247",
       value_report("67e55044-10b1-426f-9247", "uuid", "invalid group count: expected 5, found 4")},
      {"uuid_braced_simple", kUuid, "{67e5504410b1426f9247bb680e5fe0c8}",
       value_report("{67e5504410b1426f9247bb680e5fe0c8}", "uuid", "invalid group count: expected 5, found 1")},
      {"uuid_first_group_short", kUuid, "67e550-4105b1426f9247bb680e5fe0c",
       value_report("67e550-4105b1426f9247bb680e5fe0c", "uuid", "invalid group count: expected 5, found 2")},
      {"uuid_first_group_length", kUuid, "67e5504-410b1-426f-9247-bb680e5fe0c8",
       value_report("67e5504-410b1-426f-9247-bb680e5fe0c8", "uuid",
                    "invalid group length in group 0: expected 8, found 7")},
      {"uuid_fourth_group_length", kUuid, "F9168C5E-CEB2-4faa-B6BF1-02BF39FA1E4",
       value_report("F9168C5E-CEB2-4faa-B6BF1-02BF39FA1E4", "uuid",
                    "invalid group length in group 3: expected 4, found 5")},
      {"uuid_last_group_length", kUuid, "F9168C5E-CEB2-4faa-B6BF-02BF39FA1E4",
       value_report("F9168C5E-CEB2-4faa-B6BF-02BF39FA1E4", "uuid",
                    "invalid group length in group 4: expected 12, found 11")},
      // The last group is measured against the whole text, brace included.
      {"uuid_braced_last_group_length", kUuid, "{F9168C5E-CEB2-4faa-B6BF-02BF39FA1E4}",
       value_report("{F9168C5E-CEB2-4faa-B6BF-02BF39FA1E4}", "uuid",
                    "invalid group length in group 4: expected 12, found 13")},
      {"uuid_invalid_utf8", kUuid, "\xFF", value_report("\uFFFD", "uuid", "non-UTF8 input")},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = convert(c.text, c.type);
    // Each rejected text must fail; it must never give NULL or a value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ParseError::Kind::ParseFieldValue);
    // Every report starts with the ParseError line for column c, then "Caused by:", then the
    // case's own lines.
    EXPECT_EQ(error_report(r.error()), "Failed parsing of field c\nCaused by:\n" + c.report);
  }
}

// The chain of a bad integer in column "id". The ParseError names the column, its source TypeError
// keeps the text and the column type, and the report prints the three messages from the top down.
TEST_F(ConvertTest, ThreeLineChainOfABadInteger) {
  Column id{"id", kInteger, true};
  auto r = convert_field(bytes_of("12a"), false, id, arena_);
  ASSERT_FALSE(r.has_value());
  const ParseError& e = r.error();
  // column_name() returns the name from the Column that was passed, here not the fixture's "c".
  EXPECT_EQ(e.column_name(), "id");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->kind(), TypeError::Kind::ParseValue);
  EXPECT_EQ(e.source()->value(), "12a");
  // pgtype() is the full column type, compared as a whole PgType.
  EXPECT_EQ(e.source()->pgtype(), kInteger);
  EXPECT_EQ(error_report(e),
            "Failed parsing of field id\n"
            "Caused by:\n"
            "  -> Cannot to parse \"12a\" as integer\n"
            "  -> invalid digit found in string");
}

// The numeric body and the date/time values come from their own parsers;
// here only that they arrive as the column's kind.
TEST_F(ConvertTest, NumericAndDateTimeValues) {
  // numeric and numeric(10,3) store the same bytes, since the text already has exactly three
  // fraction digits.
  const std::vector<ValueCase> cases = {
      // 12345.678: short header 0x8181, digits 1, 2345, 6780.
      {"numeric", PgType::of(PgTypeKind::Numeric), "12345.678", "81 81 01 00 29 09 7C 1A"},
      {"numeric_ps", PgType::numeric(10, 3), "12345.678", "81 81 01 00 29 09 7C 1A"},
      {"date", PgType::formatted(PgTypeKind::Date, "%Y-%m-%d"), "2000-01-05", "04 00 00 00"},
      {"timetz", PgType::formatted(PgTypeKind::TimeTz, "%H:%M:%S%:z"), "10:00:00+03:00",
       "00 68 C4 61 08 00 00 00 D0 D5 FF FF"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = convert(c.text, c.type);
    ASSERT_TRUE(r.has_value()) << error_report(r.error());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->kind, value_kind_of(c.type.kind));
    EXPECT_EQ(stored_hex(**r), c.stored);
  }
}

// Numeric and date/time texts go to their own parsers; whatever those
// answer for a text that is no number or date, the error names the column type.
TEST_F(ConvertTest, NumericAndDateTimeFailuresAreWrappedWithTheColumnType) {
  // Each case gives a column type and the SQL name that the error must use. "zz" is neither a
  // number nor a date or time in any of these formats.
  struct Case {
    const char* name;
    PgType type;
    const char* sql;
  };
  // A sized numeric is named with its precision and scale, as numeric(10,2); timetz is named "time
  // with time zone".
  const std::vector<Case> cases = {
      {"numeric", PgType::of(PgTypeKind::Numeric), "numeric"},
      {"numeric_ps", PgType::numeric(10, 2), "numeric(10,2)"},
      {"date", PgType::formatted(PgTypeKind::Date, "%Y-%m-%d"), "date"},
      {"time", PgType::formatted(PgTypeKind::Time, "%H:%M:%S"), "time"},
      {"timetz", PgType::formatted(PgTypeKind::TimeTz, "%H:%M:%S%:z"), "time with time zone"},
      {"timestamp", PgType::formatted(PgTypeKind::Timestamp, "%Y-%m-%d %H:%M:%S%.f"), "timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = convert("zz", c.type);
    ASSERT_FALSE(r.has_value());
    // The top message names only the column; the type appears one level down.
    EXPECT_EQ(r.error().message(), "Failed parsing of field c");
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_EQ(r.error().source()->message(), std::string("Cannot to parse \"zz\" as ") + c.sql);
    // The numeric or date/time parser's own error stays attached as the TypeError's cause; its
    // text is not checked.
    EXPECT_NE(r.error().source()->cause(), nullptr);
  }
}

}  // namespace
}  // namespace plank
