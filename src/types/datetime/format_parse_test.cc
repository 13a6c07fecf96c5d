/*
 * Checks the parser end to end: each case runs parse() with a format and a text, then converts the
 * result with to_date(), to_time() or to_datetime(). Each result is turned into a short string so
 * one expected string covers both success and failure. Success prints unpadded numbers, and
 * failure prints error_text() of the code. Parameterised suites cover dates, times, datetimes and
 * offsets. The offset suite inspects Parsed directly, because the civil results carry no offset.
 * Standalone tests pin every error message and the treatment of non-ASCII whitespace.
 */
#include "types/datetime/format_parse.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace plank::datetime {
namespace {

// A parse failure is returned before any resolution, so a text that stops matching early reports
// that error and not a missing field. For example, "%Y-%m-%Q" on "2000/01" gives invalid
// characters, not a bad format.
std::expected<CivilDate, Errc> read_date(std::string_view format, std::string_view text) {
  Parsed parsed;
  if (Errc e = parse(parsed, text, format); e != Errc::Ok) return std::unexpected(e);
  return to_date(parsed);
}

// Same order as read_date(): parse errors first, then whatever to_time() reports about the fields
// read.
std::expected<CivilTime, Errc> read_time(std::string_view format, std::string_view text) {
  Parsed parsed;
  if (Errc e = parse(parsed, text, format); e != Errc::Ok) return std::unexpected(e);
  return to_time(parsed);
}

// Same order as read_date(). A %s count, when present, is resolved as UTC by to_datetime().
std::expected<CivilDateTime, Errc> read_datetime(std::string_view format, std::string_view text) {
  Parsed parsed;
  if (Errc e = parse(parsed, text, format); e != Errc::Ok) return std::unexpected(e);
  return to_datetime(parsed);
}

// std::to_string receives the uint8_t fields promoted to int, so they print as numbers and not
// characters. Nothing is zero-padded: "2000-01-01" prints as "2000-1-1", and a negative year keeps
// its sign, as in "-4713-11-24".
std::string describe(const std::expected<CivilDate, Errc>& d) {
  if (!d) return std::string(error_text(d.error()));
  return std::to_string(d->year) + "-" + std::to_string(d->month) + "-" + std::to_string(d->day);
}

// The nanosecond count is printed raw, not as a decimal fraction. Half a second prints
// ".500000000" and 5 nanoseconds print ".5". A leap second shows as second 59 with at least 1e9
// nanoseconds, so "23:59:60" prints "23:59:59.1000000000".
std::string describe(const std::expected<CivilTime, Errc>& t) {
  if (!t) return std::string(error_text(t.error()));
  return std::to_string(t->hour) + ":" + std::to_string(t->minute) + ":" + std::to_string(t->second) + "." +
         std::to_string(t->nanosecond);
}

// Wraps each half in an expected so the date and time overloads can be reused. A failure never
// reaches them, because it returns its message first.
std::string describe(const std::expected<CivilDateTime, Errc>& dt) {
  if (!dt) return std::string(error_text(dt.error()));
  return describe(std::expected<CivilDate, Errc>(dt->date)) + " " + describe(std::expected<CivilTime, Errc>(dt->time));
}

// The name becomes the gtest test name through case_name(), so it must be unique within its suite
// and use only letters, digits and underscores.
struct Case {
  const char* name;
  std::string format;
  std::string text;
  std::string expected;  // y-m-d, h:m:s.nanos, or the error's text
};

// gtest calls this overload when it prints a failing parameter, so the report shows the case name
// instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

class DateFormat : public ::testing::TestWithParam<Case> {};

// Only the date is resolved. Time fields in the format are still range-checked while parsing, so
// an hour of 24 fails, but valid ones are dropped.
TEST_P(DateFormat, Reads) {
  const Case& c = GetParam();
  EXPECT_EQ(describe(read_date(c.format, c.text)), c.expected) << c.format << " / " << c.text;
}

// Two cases show how the year width is chosen. In "%Y%m%d" on "202403051", the year takes four
// digits because a number follows it, then "03" and "05" are read and the leftover "1" is
// trailing. In "%Y-%m-%d" on "10000-01-01", a literal follows the year, so all five digits are
// read. Two-digit years split at 69/70: "69" is 2069 and "70" is 1970.
INSTANTIATE_TEST_SUITE_P(
    Dates, DateFormat,
    ::testing::Values(
        Case{"Iso", "%Y-%m-%d", "2000-01-01", "2000-1-1"}, Case{"OneDigitFields", "%Y-%m-%d", "2000-1-5", "2000-1-5"},
        Case{"LeadingWhitespaceBeforeNumber", "%Y-%m-%d", " 2000-01- 5", "2000-1-5"},
        Case{"NegativeYear", "%Y-%m-%d", "-4713-11-24", "-4713-11-24"},
        Case{"SignedYearAnyDigits", "%Y-%m-%d", "+10000-01-01", "10000-1-1"},
        Case{"UnsignedLongYearBeforeALiteral", "%Y-%m-%d", "10000-01-01", "10000-1-1"},
        Case{"UnsignedYearFourDigitsBeforeANumber", "%Y%m%d", "202403051", "trailing input"},
        Case{"PackedDigits", "%Y%m%d", "20231224", "2023-12-24"},
        Case{"LeapDay", "%Y-%m-%d", "2024-02-29", "2024-2-29"},
        Case{"NoLeapDayInCentury", "%Y-%m-%d", "1900-02-29", "no possible date and time matching input"},
        Case{"February30", "%Y-%m-%d", "2000-02-30", "no possible date and time matching input"},
        Case{"Month13", "%Y-%m-%d", "2000-13-01", "input is out of range"},
        Case{"Month0", "%Y-%m-%d", "2000-00-10", "input is out of range"},
        Case{"Day32", "%Y-%m-%d", "2000-01-32", "input is out of range"},
        Case{"YearBeyondCalendar", "%Y-%m-%d", "+5874898-01-01", "input is out of range"},
        Case{"Trailing", "%Y-%m-%d", "2000-01-01x", "trailing input"},
        Case{"TrailingSpace", "%Y-%m-%d", "2000-01-01 ", "trailing input"},
        Case{"EndsEarly", "%Y-%m-%d", "2000-01", "premature end of input"},
        Case{"Empty", "%Y-%m-%d", "", "premature end of input"},
        Case{"NotANumber", "%Y-%m-%d", "Infinity", "input contains invalid characters"},
        Case{"WrongSeparator", "%Y-%m-%d", "2000/01/01", "input contains invalid characters"},
        Case{"MissingDay", "%Y-%m", "2000-01", "input is not enough for unique date and time"},
        Case{"SpaceSkipsRun", "%d %m %Y", "24 \t 12   2023", "2023-12-24"},
        Case{"SpaceSkipsNothing", "%Y %m %d", "20231224", "2023-12-24"},
        Case{"NewlineSpecifier", "%Y%n%m%t%d", "2023 12\n24", "2023-12-24"},
        Case{"LiteralText", "day %d of %m, %Y", "day 24 of 12, 2023", "2023-12-24"},
        Case{"LiteralShort", "%Y-%m-%dT", "2023-12-24", "premature end of input"},
        Case{"Percent", "%Y%%%m%%%d", "2023%12%24", "2023-12-24"},
        Case{"ShortMonthName", "%d %b %Y", "24 dec 2023", "2023-12-24"},
        Case{"LongMonthName", "%B %d, %Y", "December 24, 2023", "2023-12-24"},
        Case{"LongMonthNameAcceptsShort", "%B %d %Y", "Dec 24 2023", "2023-12-24"},
        Case{"ShortMonthLeavesRest", "%b %d %Y", "December 24 2023", "input contains invalid characters"},
        Case{"BadMonthName", "%b %Y", "Foo 2023", "input contains invalid characters"},
        Case{"WeekdayMatches", "%a %Y-%m-%d", "Sun 2023-12-24", "2023-12-24"},
        Case{"WeekdayContradicts", "%A %Y-%m-%d", "Monday 2023-12-24", "no possible date and time matching input"},
        Case{"Ordinal", "%Y-%j", "2023-358", "2023-12-24"},
        Case{"Ordinal366InCommonYear", "%Y-%j", "2023-366", "no possible date and time matching input"},
        Case{"IsoWeekDate", "%G-W%V-%u", "2023-W51-7", "2023-12-24"},
        Case{"IsoWeekCrossesYear", "%G-W%V-%u", "2020-W53-5", "2021-1-1"},
        Case{"IsoWeek53Missing", "%G-W%V-%u", "2023-W53-1", "input is out of range"},
        Case{"WeekFromSunday", "%Y %U %w", "2023 52 0", "2023-12-24"},
        Case{"WeekFromMonday", "%Y %W %u", "2023 51 7", "2023-12-24"},
        Case{"TwoDigitYear2000s", "%y-%m-%d", "69-01-01", "2069-1-1"},
        Case{"TwoDigitYear1900s", "%y-%m-%d", "70-01-01", "1970-1-1"},
        Case{"CenturyAndYear", "%C%y-%m-%d", "1999-12-31", "1999-12-31"},
        Case{"YearAndCenturyContradict", "%Y %C-%m-%d", "1999 20-12-31", "no possible date and time matching input"},
        Case{"SameFieldTwiceAgrees", "%Y-%m-%d %Y", "2000-01-01 2000", "2000-1-1"},
        Case{"SameFieldTwiceDiffers", "%Y-%m-%d %Y", "2000-01-01 2001", "no possible date and time matching input"},
        Case{"ExtraTimeFieldsValidated", "%Y-%m-%d %H", "2000-01-01 24", "input is out of range"},
        Case{"ExtraTimeFieldsIgnored", "%Y-%m-%d %H:%M", "2000-01-01 23:59", "2000-1-1"},
        Case{"CompositeF", "%F", "2023-12-24", "2023-12-24"}, Case{"CompositeD", "%D", "12/24/23", "2023-12-24"},
        Case{"CompositeV", "%v", "24-Dec-2023", "2023-12-24"},
        Case{"CompositeC", "%c", "Sun Dec 24 10:00:00 2023", "2023-12-24"},
        Case{"PaddingFlagsOnNumbers", "%-d.%_m.%0Y", "4.1.2000", "2000-1-4"},
        Case{"PaddingFlagOnComposite", "%-F", "2000-01-01", "bad or unsupported format string"},
        Case{"UnknownSpecifier", "%Y-%Q", "2000-1", "bad or unsupported format string"},
        Case{"LonePercent", "%Y%", "2000", "bad or unsupported format string"},
        Case{"BadFormatAfterFailureNotReached", "%Y-%m-%Q", "2000/01", "input contains invalid characters"},
        Case{"EmptyFormatEmptyText", "", "", "input is not enough for unique date and time"},
        Case{"EmptyFormatWithText", "", "2000", "trailing input"}),
    case_name);

class TimeFormat : public ::testing::TestWithParam<Case> {};

TEST_P(TimeFormat, Reads) {
  const Case& c = GetParam();
  // Only the time is resolved. A missing minute or a 12-hour clock without %p leaves it not
  // unique.
  EXPECT_EQ(describe(read_time(c.format, c.text)), c.expected) << c.format << " / " << c.text;
}

// A leap second keeps second 59 and adds 1e9 nanoseconds, so "23:59:60.25" gives 1250000000. "%.f"
// scales its digits to nanoseconds: ".5" is 500000000. A bare "%f" takes them raw: "5" is 5
// nanoseconds. With %I, "12 AM" is hour 0 and "01 pm" is hour 13.
INSTANTIATE_TEST_SUITE_P(
    Times, TimeFormat,
    ::testing::Values(
        Case{"HourMinuteSecond", "%H:%M:%S", "23:59:59", "23:59:59.0"},
        Case{"OneDigitFields", "%H:%M:%S", "1:2:3", "1:2:3.0"},
        Case{"Hour24", "%H:%M:%S", "24:00:00", "input is out of range"},
        Case{"Minute60", "%H:%M:%S", "12:60:00", "input is out of range"},
        Case{"LeapSecond", "%H:%M:%S", "23:59:60", "23:59:59.1000000000"},
        Case{"Second61", "%H:%M:%S", "23:59:61", "input is out of range"},
        Case{"SecondsMayBeOmitted", "%H:%M", "12:30", "12:30:0.0"},
        Case{"MinutesMayNot", "%H", "12", "input is not enough for unique date and time"},
        Case{"NoHour", "%M:%S", "30:00", "input is not enough for unique date and time"},
        Case{"Fraction", "%H:%M:%S%.f", "12:00:00.5", "12:0:0.500000000"},
        Case{"FractionNineDigits", "%H:%M:%S%.f", "12:00:00.123456789", "12:0:0.123456789"},
        Case{"FractionSurplusSkipped", "%H:%M:%S%.f", "12:00:00.1234567891234", "12:0:0.123456789"},
        Case{"FractionAbsent", "%H:%M:%S%.f", "12:00:00", "12:0:0.0"},
        Case{"FractionPointOnly", "%H:%M:%S%.f", "12:00:00.", "premature end of input"},
        Case{"FractionNotDigits", "%H:%M:%S%.f", "12:00:00.x", "input contains invalid characters"},
        Case{"FractionLeapSecond", "%H:%M:%S%.f", "23:59:60.25", "23:59:59.1250000000"},
        Case{"FixedWidthDotFraction", "%H:%M:%S%.3f", "12:00:00.5", "12:0:0.500000000"},
        Case{"ThreeDigits", "%H:%M:%S.%3f", "12:00:00.123", "12:0:0.123000000"},
        Case{"ThreeDigitsShort", "%H:%M:%S.%3f", "12:00:00.12", "premature end of input"},
        Case{"RawNanoseconds", "%H:%M:%S.%f", "12:00:00.5", "12:0:0.5"},
        Case{"FractionWithoutSeconds", "%H:%M%.f", "12:00.5", "input is not enough for unique date and time"},
        Case{"TwelveHourAm", "%I:%M:%S %p", "12:00:00 AM", "0:0:0.0"},
        Case{"TwelveHourPm", "%I:%M:%S %P", "01:30:00 pm", "13:30:0.0"},
        Case{"TwelveHourWithoutMeridiem", "%I:%M", "01:30", "input is not enough for unique date and time"},
        Case{"HourContradictsMeridiem", "%H:%M %p", "13:00 AM", "no possible date and time matching input"},
        Case{"BadMeridiem", "%I:%M %p", "01:00 XM", "input contains invalid characters"},
        Case{"CompositeT", "%T", "01:02:03", "1:2:3.0"}, Case{"CompositeR", "%R", "01:02", "1:2:0.0"},
        Case{"CompositeReverse", "%r", "01:02:03 PM", "13:2:3.0"},
        Case{"ZoneNameSkipped", "%H:%M:%S %Z", "01:02:03 CEST", "1:2:3.0"}),
    case_name);

// Offset is compared only when errc is Ok and is ignored otherwise.
struct OffsetCase {
  const char* name;
  std::string format;
  std::string text;
  Errc errc;
  int64_t offset;  // seconds east, when errc is Ok
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }

class OffsetFormat : public ::testing::TestWithParam<OffsetCase> {};

// has() is asserted before get(), so an unset offset fails the test instead of reading a zero from
// an empty slot.
TEST_P(OffsetFormat, Reads) {
  const OffsetCase& c = GetParam();
  Parsed parsed;
  EXPECT_EQ(parse(parsed, c.text, c.format), c.errc);
  if (c.errc == Errc::Ok) {
    ASSERT_TRUE(parsed.has(Parsed::kOffset));
    EXPECT_EQ(parsed.get(Parsed::kOffset), c.offset);
  }
}

// Minutes and hours combine into seconds with the sign: "-05:30" is -(5·3600 + 30·60) = -19800. A
// lambda names these tests because case_name() accepts only TestParamInfo<Case>.
INSTANTIATE_TEST_SUITE_P(Offsets, OffsetFormat,
                         ::testing::Values(OffsetCase{"ColonForm", "%:z", "+03:00", Errc::Ok, 10800},
                                           OffsetCase{"Negative", "%:z", "-05:30", Errc::Ok, -19800},
                                           OffsetCase{"ColonFormWithoutColon", "%:z", "+0300", Errc::Ok, 10800},
                                           OffsetCase{"PlainForm", "%z", "+0130", Errc::Ok, 5400},
                                           OffsetCase{"PlainFormWithColon", "%z", "+01:30", Errc::Ok, 5400},
                                           OffsetCase{"LeadingSpace", "%z", " +01:30", Errc::Ok, 5400},
                                           OffsetCase{"MissingMinutes", "%z", "+01", Errc::TooShort, 0},
                                           OffsetCase{"PermissiveHoursOnly", "%#z", "+01", Errc::Ok, 3600},
                                           OffsetCase{"PermissiveZulu", "%#z", "Z", Errc::Ok, 0},
                                           OffsetCase{"ZuluNotPlain", "%z", "Z", Errc::Invalid, 0},
                                           OffsetCase{"OneDigitHour", "%:z", "+3:00", Errc::Invalid, 0},
                                           OffsetCase{"Minutes60", "%:z", "+03:60", Errc::OutOfRange, 0},
                                           OffsetCase{"Absent", "%:z", "", Errc::TooShort, 0},
                                           OffsetCase{"DoubleColon", "%::z", "+03:00", Errc::Ok, 10800},
                                           OffsetCase{"BadColonSpecifier", "%:x", "+03:00", Errc::BadFormat, 0}),
                         [](const auto& info) { return info.param.name; });

class DateTimeFormat : public ::testing::TestWithParam<Case> {};

TEST_P(DateTimeFormat, Reads) {
  const Case& c = GetParam();
  // Both halves must resolve, so a date alone is not enough. Date errors surface before time
  // errors.
  EXPECT_EQ(describe(read_datetime(c.format, c.text)), c.expected) << c.format << " / " << c.text;
}

// "%s%.f" on "86401.25" is one day (86400) plus 1.25 s, so it gives 1970-01-02 00:00:01.25. When
// %s and the fields are both present they must agree: 86401 against a midnight text is a
// contradiction. "%+" reads the offset but leaves the time as written, so "+01:00" does not shift
// 00:00:00.25. "2000-02-30 10" reports the impossible date even though its time also lacks
// minutes.
INSTANTIATE_TEST_SUITE_P(
    DateTimes, DateTimeFormat,
    ::testing::Values(
        Case{"DefaultTimestampFormat", "%Y-%m-%d %H:%M:%S%.f", "2000-01-01 12:34:56.5", "2000-1-1 12:34:56.500000000"},
        Case{"SecondsSinceEpoch", "%s", "0", "1970-1-1 0:0:0.0"},
        Case{"SecondsSinceEpochNegative", "%s", "-1", "1969-12-31 23:59:59.0"},
        Case{"SecondsWithFraction", "%s%.f", "86401.25", "1970-1-2 0:0:1.250000000"},
        Case{"SecondsBeyondCalendar", "%s", "999999999999999", "input is out of range"},
        Case{"SecondsAgreeWithFields", "%Y-%m-%d %H:%M:%S %s", "1970-01-02 00:00:00 86400", "1970-1-2 0:0:0.0"},
        Case{"SecondsContradictFields", "%Y-%m-%d %H:%M:%S %s", "1970-01-02 00:00:00 86401",
             "no possible date and time matching input"},
        Case{"SecondsAndYearAgree", "%Y %s", "1970 86400", "1970-1-2 0:0:0.0"},
        Case{"SecondsAndYearDiffer", "%Y %s", "1971 86400", "no possible date and time matching input"},
        Case{"Rfc3339", "%+", "2000-01-01T00:00:00.25+01:00", "2000-1-1 0:0:0.250000000"},
        Case{"Rfc3339Zulu", "%+", "2000-01-01t10:00:00z", "2000-1-1 10:0:0.0"},
        Case{"Rfc3339NeedsOffset", "%+", "2000-01-01T10:00:00", "premature end of input"},
        Case{"DateOnly", "%Y-%m-%d", "2000-01-01", "input is not enough for unique date and time"},
        Case{"DateErrorFirst", "%Y-%m-%d %H", "2000-02-30 10", "no possible date and time matching input"}),
    case_name);

// Covers every code except Ok. The strings are matched exactly because the column errors show them
// to users.
TEST(ErrorText, SevenKinds) {
  EXPECT_EQ(error_text(Errc::OutOfRange), "input is out of range");
  EXPECT_EQ(error_text(Errc::Impossible), "no possible date and time matching input");
  EXPECT_EQ(error_text(Errc::NotEnough), "input is not enough for unique date and time");
  EXPECT_EQ(error_text(Errc::Invalid), "input contains invalid characters");
  EXPECT_EQ(error_text(Errc::TooShort), "premature end of input");
  EXPECT_EQ(error_text(Errc::TooLong), "trailing input");
  EXPECT_EQ(error_text(Errc::BadFormat), "bad or unsupported format string");
}

// Each literal is split after a hex escape, because a C++ hex escape consumes every hex digit that
// follows. Without the split, the digits of "12" and "24" would be read as part of the escaped
// byte.
TEST(Whitespace, UnicodeSpacesCount) {
  // U+00A0 (no-break space) and U+3000 (ideographic space) are whitespace.
  EXPECT_EQ(describe(read_date("%Y %m %d",
                               "2023\xC2\xA0"
                               "12\xE3\x80\x80"
                               "24")),
            "2023-12-24");
  // U+00A9 (copyright sign) is not.
  EXPECT_EQ(describe(read_date("%Y %m",
                               "2023\xC2\xA9"
                               "12")),
            "input contains invalid characters");
}

}  // namespace
}  // namespace plank::datetime
