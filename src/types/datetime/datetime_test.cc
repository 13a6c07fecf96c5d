/*
 * Tests parse_datetime against fixed expectations. Parameterised tables give, for each kind, the
 * stored number(s) as text or the error message. Each case also checks that parse_datetime_into
 * produces the same bytes through fixed_bytes. Further tests call to_timestamp and date2j on civil
 * dates directly, check which error class Failure builds, fuzz the default formats against
 * equivalent formats written another way, and count allocations during typical parses.
 */
#include "types/datetime/datetime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <random>
#include <string>

#include "support/alloc_counter.h"

namespace plank::datetime {
namespace {

// The default format of each kind. The tables derive their variants from these through
// with_format, and the fuzz and allocation tests use them as they are.
const PgType kDate = PgType::formatted(PgTypeKind::Date, "%Y-%m-%d");
const PgType kTime = PgType::formatted(PgTypeKind::Time, "%H:%M:%S");
const PgType kTimeTz = PgType::formatted(PgTypeKind::TimeTz, "%H:%M:%S%:z");
const PgType kTimestamp = PgType::formatted(PgTypeKind::Timestamp, "%Y-%m-%d %H:%M:%S%.f");

// The stored number(s) as text, or the error's message.
std::string convert(std::string_view text, const PgType& type) {
  auto v = parse_datetime(text, type);
  if (!v) {
    EXPECT_EQ(v.error()->cause(), nullptr);
    return "error: " + v.error()->message();
  }
  switch (v->kind) {
    case ValueKind::Date: return std::to_string(v->i32);
    case ValueKind::Time:
    case ValueKind::Timestamp: return std::to_string(v->i64);
    case ValueKind::TimeTz: return std::to_string(v->timetz.time) + " " + std::to_string(v->timetz.zone);
    default: return "unexpected kind " + std::string(kind_name(v->kind));
  }
}

// name is the gtest case name, type the kind and format, text the input, and expected what convert
// must return.
struct Case {
  const char* name;
  PgType type;
  std::string text;
  std::string expected;
};

// gtest prints a parameter through this overload, so a failing case is shown by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Conversion : public ::testing::TestWithParam<Case> {};

// Each case is run twice: once for the text form of the result, and once comparing the two entry
// points.
TEST_P(Conversion, Stores) {
  const Case& c = GetParam();
  EXPECT_EQ(convert(c.text, c.type), c.expected) << c.text;
  // The success-only entry agrees: the same value, and false for an error.
  Value into;
  const bool ok = parse_datetime_into(c.text, c.type, into);
  auto full = parse_datetime(c.text, c.type);
  ASSERT_EQ(ok, full.has_value()) << c.text;
  if (ok) {
    EXPECT_EQ(into.kind, full->kind);
    uint8_t a[16], b[16];
    const uint32_t n = fixed_bytes(into, a);
    ASSERT_EQ(n, fixed_bytes(*full, b));
    EXPECT_EQ(std::memcmp(a, b, n), 0) << c.text;
  }
}

// Takes type by value, so the shared constants stay unchanged.
PgType with_format(PgType type, std::string format) {
  type.format = std::move(format);
  return type;
}

// Worked numbers: 1970-01-01 is 30 years of 365 days plus 7 leap days before 2000, so -10957.
// infinity and -infinity store INT32_MAX and INT32_MIN. In "%Y%m%d" the year is followed by
// another number, so it reads only four digits and 20240305 is 2024-03-05, day 8830. A special
// text such as epoch is accepted even with a format the parser cannot read.
INSTANTIATE_TEST_SUITE_P(
    Dates, Conversion,
    ::testing::Values(
        Case{"Epoch2000", kDate, "2000-01-01", "0"}, Case{"DayBefore", kDate, "1999-12-31", "-1"},
        Case{"Unix", kDate, "1970-01-01", "-10957"}, Case{"EpochText", kDate, "epoch", "-10957"},
        Case{"Infinity", kDate, "infinity", "2147483647"}, Case{"MinusInfinity", kDate, "-infinity", "-2147483648"},
        Case{"InfinityIsCaseSensitive", kDate, "Infinity", "error: input contains invalid characters"},
        Case{"OneDigitMonthAndDay", kDate, "2000-1-5", "4"},
        // The server's whole date range, written without a sign.
        Case{"LastServerDate", kDate, "5874897-12-31", "2145031948"},
        Case{"YearAfterLastServerDate", kDate, "5874898-01-01", "error: input is out of range"},
        Case{"LastTimestampDay", kDate, "294276-12-31", "106751982"},
        Case{"CompactFormatStopsAtFourDigits", PgType::formatted(PgTypeKind::Date, "%Y%m%d"), "20240305", "8830"},
        Case{"LeapDay", kDate, "2024-02-29", "8825"},
        // The server's first day is 4714-11-24 BC; earlier dates are out
        // of range like those after its last day, whatever the format.
        Case{"JulianStart", kDate, "-4713-11-24", "-2451545"},
        Case{"DayBeforeJulianStart", kDate, "-4713-11-23", "error: input is out of range"},
        Case{"MonthBeforeJulianStart", kDate, "-4713-10-31", "error: input is out of range"},
        Case{"YearBeforeJulianStart", kDate, "-4714-12-31", "error: input is out of range"},
        Case{"FirstParserYear", kDate, "-262144-01-01", "error: input is out of range"},
        Case{"JulianStartByOrdinal", with_format(kDate, "%Y-%j"), "-4713-328", "-2451545"},
        Case{"DayBeforeJulianStartByOrdinal", with_format(kDate, "%Y-%j"), "-4713-327", "error: input is out of range"},
        Case{"OffsetAtLimitIgnored", with_format(kDate, "%Y-%m-%d%:z"), "2000-01-01-15:59", "0"},
        Case{"OffsetBeyondLimit", with_format(kDate, "%Y-%m-%d%:z"), "2000-01-01+16:00",
             "error: input is out of range"},
        Case{"FarFuture", kDate, "+10000-01-01", "2921940"},
        Case{"February30", kDate, "2000-02-30", "error: no possible date and time matching input"},
        Case{"Month13", kDate, "2000-13-01", "error: input is out of range"},
        Case{"Trailing", kDate, "2000-01-01x", "error: trailing input"},
        Case{"OtherFormat", with_format(kDate, "%d/%m/%Y"), "05/01/2000", "4"},
        Case{"BadFormat", with_format(kDate, "%Y-%K"), "2000-01", "error: bad or unsupported format string"},
        Case{"SpecialTextIgnoresBadFormat", with_format(kDate, "%K"), "epoch", "-10957"}),
    [](const auto& info) { return info.param.name; });

// 23:59:60 stores a full day of microseconds, 86400000000. A fraction is truncated, not rounded:
// .0000019 is 1900 ns, which stores 1 µs.
INSTANTIATE_TEST_SUITE_P(
    Times, Conversion,
    ::testing::Values(Case{"Midnight", kTime, "00:00:00", "0"}, Case{"LastSecond", kTime, "23:59:59", "86399000000"},
                      Case{"LeapSecond", kTime, "23:59:60", "86400000000"},
                      Case{"LeapSecondFraction", with_format(kTime, "%H:%M:%S%.f"), "23:59:60.999999", "86400999999"},
                      Case{"FractionTruncatedToMicros", with_format(kTime, "%H:%M:%S%.f"), "00:00:00.0000019", "1"},
                      Case{"DefaultHasNoFraction", kTime, "12:00:00.5", "error: trailing input"},
                      Case{"Hour24", kTime, "24:00:00", "error: input is out of range"},
                      Case{"NoSpecialTexts", kTime, "epoch", "error: input contains invalid characters"},
                      Case{"OffsetBeyondLimit", with_format(kTime, "%H:%M:%S%:z"), "10:00:00-16:00",
                           "error: input is out of range"}),
    [](const auto& info) { return info.param.name; });

// Zones store seconds west, so -05:30 gives 19800 and +15:59 gives -(15*3600+59*60) = -57540. A
// TimeTz format without an offset stores zone 0.
INSTANTIATE_TEST_SUITE_P(
    TimesWithZone, Conversion,
    ::testing::Values(Case{"East", kTimeTz, "10:00:00+03:00", "36000000000 -10800"},
                      Case{"West", kTimeTz, "10:00:00-05:30", "36000000000 19800"},
                      Case{"Utc", kTimeTz, "10:00:00+00:00", "36000000000 0"},
                      Case{"MissingOffset", kTimeTz, "10:00:00", "error: premature end of input"},
                      Case{"FormatWithoutOffset", with_format(kTimeTz, "%H:%M:%S"), "10:00:00", "36000000000 0"},
                      // The server takes offsets up to 15:59 either way.
                      Case{"LargestEast", kTimeTz, "10:00:00+15:59", "36000000000 -57540"},
                      Case{"LargestWest", kTimeTz, "10:00:00-15:59", "36000000000 57540"},
                      Case{"EastBeyondLimit", kTimeTz, "10:00:00+16:00", "error: input is out of range"},
                      Case{"WestBeyondLimit", kTimeTz, "10:00:00-16:00", "error: input is out of range"},
                      Case{"CompactBeyondLimit", with_format(kTimeTz, "%H:%M:%S%z"), "10:00:00+2359",
                           "error: input is out of range"}),
    [](const auto& info) { return info.param.name; });

// Timestamps count microseconds from 2000-01-01. The smallest, 4714-11-24 BC, is -2451545 days,
// and -2451545 * 86400 * 10^6 = -211813488000000000. Failures past the range carry TimestampError
// messages. The offset in a timestamp text is range-checked but otherwise ignored. A timestamp
// format with no time part fails as not enough.
INSTANTIATE_TEST_SUITE_P(
    Timestamps, Conversion,
    ::testing::Values(
        Case{"Epoch2000", kTimestamp, "2000-01-01 00:00:00", "0"},
        Case{"OneMicrosecond", kTimestamp, "2000-01-01 00:00:00.000001", "1"},
        Case{"Unix", kTimestamp, "1970-01-01 00:00:00", "-946684800000000"},
        Case{"EpochText", kTimestamp, "epoch", "-946684800000000"},
        Case{"Infinity", kTimestamp, "infinity", "9223372036854775807"},
        Case{"MinusInfinity", kTimestamp, "-infinity", "-9223372036854775808"},
        Case{"ShortFraction", kTimestamp, "2000-01-01 00:00:00.5", "500000"},
        Case{"LongFraction", kTimestamp, "2000-01-01 00:00:00.500000", "500000"},
        Case{"LeapSecondRollsOver", kTimestamp, "1999-12-31 23:59:60", "0"},
        Case{"Smallest", kTimestamp, "-4713-11-24 00:00:00", "-211813488000000000"},
        Case{"DayBeforeSmallest", kTimestamp, "-4713-11-23 23:59:59", "error: Just-out-of-range timestamp"},
        Case{"OctoberBeforeJulianStart", kTimestamp, "-4713-10-31 00:00:00", "error: Overflow in Julian-day routines"},
        Case{"YearBeforeJulianStart", kTimestamp, "-4714-12-31 00:00:00", "error: Overflow in Julian-day routines"},
        Case{"LatestYear", kTimestamp, "+262143-12-31 23:59:59", "8209351727999000000"},
        Case{"LastTimestampUnsigned", kTimestamp, "294276-12-31 23:59:59.999999", "9223371331199999999"},
        Case{"FirstInvalidTimestamp", kTimestamp, "294277-01-01 00:00:00", "error: Just-out-of-range timestamp"},
        Case{"FarBeyondTimestamps", kTimestamp, "300000-01-01 00:00:00", "error: Timestamp major overflow"},
        Case{"DateOnly", kTimestamp, "2000-01-01", "error: premature end of input"},
        Case{"OffsetIgnored", with_format(kTimestamp, "%Y-%m-%d %H:%M:%S%:z"), "2000-01-01 00:00:00+05:00", "0"},
        Case{"OffsetAtLimitIgnored", with_format(kTimestamp, "%Y-%m-%d %H:%M:%S%:z"), "2000-01-01 00:00:00+15:59", "0"},
        Case{"OffsetBeyondLimit", with_format(kTimestamp, "%Y-%m-%d %H:%M:%S%:z"), "2000-01-01 00:00:00-16:00",
             "error: input is out of range"},
        Case{"Rfc3339OffsetBeyondLimit", with_format(kTimestamp, "%+"), "2000-01-01T00:00:00+20:00",
             "error: input is out of range"},
        // 4714-11-24 BC 00:00:00 UTC as a seconds count, and the second before.
        Case{"SmallestAsSeconds", with_format(kTimestamp, "%s"), "-210866803200", "-211813488000000000"},
        Case{"BeforeSmallestAsSeconds", with_format(kTimestamp, "%s"), "-210866803201",
             "error: Just-out-of-range timestamp"},
        Case{"FirstParserYear", kTimestamp, "-262144-01-01 00:00:00", "error: Overflow in Julian-day routines"},
        Case{"SecondsSinceEpochZero", with_format(kTimestamp, "%s"), "0", "-946684800000000"},
        Case{"SecondsSinceEpoch2000", with_format(kTimestamp, "%s"), "946684800", "0"},
        Case{"DateWithoutTime", with_format(kTimestamp, "%Y-%m-%d"), "2000-01-01",
             "error: input is not enough for unique date and time"}),
    [](const auto& info) { return info.param.name; });

// date and time (microseconds of the day) go to to_timestamp unparsed, so years no text could name
// can still be reached.
struct RangeCase {
  const char* name;
  CivilDate date;
  int64_t time;
  std::string expected;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class TimestampRange : public ::testing::TestWithParam<RangeCase> {};

// On failure the error code is turned into a TimestampError only to get its message.
TEST_P(TimestampRange, Checks) {
  const RangeCase& c = GetParam();
  auto ts = to_timestamp(c.date, c.time);
  EXPECT_EQ(ts ? std::to_string(*ts) : TimestampError(ts.error()).message(), c.expected);
}

// Years beyond what a text can name, to reach the upper checks in order.
INSTANTIATE_TEST_SUITE_P(
    Upper, TimestampRange,
    ::testing::Values(RangeCase{"LastValid", {294276, 12, 31}, 86399999999, "9223371331199999999"},
                      RangeCase{"FirstInvalid", {294277, 1, 1}, 0, "Just-out-of-range timestamp"},
                      RangeCase{"DayProductFitsTimeDoesNot", {294277, 1, 9}, 86399000000, "Just-barely overflow"},
                      RangeCase{"DayProductFitsTimeZero", {294277, 1, 9}, 0, "Just-out-of-range timestamp"},
                      RangeCase{"DayProductOverflows", {294277, 1, 10}, 0, "Timestamp major overflow"},
                      RangeCase{"JulianCheckComesFirst", {-5000, 1, 1}, 0, "Overflow in Julian-day routines"}),
    [](const auto& info) { return info.param.name; });

// date2j counts days from 4714-11-24 BC, which is day 0. Every 97th year across the timestamp
// range is sampled, and each month length must follow the Gregorian leap rule. That rule also
// holds for negative years, because it only tests whether remainders are zero.
TEST(DateToJulian, CountsCalendarDaysOverTheTimestampRange) {
  EXPECT_EQ(date2j(-4713, 11, 24), 0);
  EXPECT_EQ(date2j(2000, 1, 1), kPostgresEpochJdate);
  static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int64_t year = -4712; year <= 294276; year += 97) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    for (int month = 1; month <= 12; ++month) {
      // December's length is measured up to 1 January of the next year.
      const int64_t next = month == 12 ? date2j(year + 1, 1, 1) : date2j(year, month + 1, 1);
      ASSERT_EQ(next - date2j(year, month, 1), kMonthDays[month - 1] + (leap && month == 2)) << year << "-" << month;
    }
  }
}

// Failure::of takes either a parse code or a timestamp range kind, and to_error builds the
// matching error class and message for each.
TEST(Errors, FailureBuildsTheRightErrorClass) {
  ErrorPtr parse_error = Failure::of(Errc::TooLong).to_error();
  ASSERT_NE(dynamic_cast<DateTimeParseError*>(parse_error.get()), nullptr);
  EXPECT_EQ(parse_error->message(), "trailing input");
  ErrorPtr range_error = Failure::of(TimestampError::Kind::TimestampMajorOverflow).to_error();
  ASSERT_NE(dynamic_cast<TimestampError*>(range_error.get()), nullptr);
  EXPECT_EQ(range_error->message(), "Timestamp major overflow");
}

// The default formats have a shortcut for texts in their plain shape. The
// same formats written another way ("%F", a trailing space that matches
// nothing) take the general parser: both must agree on every text, the
// near misses of the shape included.
TEST(DefaultFormats, ShortcutAgreesWithGeneralParser) {
  // "%F " reads like the default date format, but the trailing space keeps it from being the
  // default, so it is parsed by the general path.
  const PgType date_general = PgType::formatted(PgTypeKind::Date, "%F ");
  const PgType timestamp_general = PgType::formatted(PgTypeKind::Timestamp, "%F %T%.f ");
  // A fixed seed makes every failure repeat on the next run.
  std::mt19937_64 rng(7);
  const std::string templates[] = {"2000-01-01", "1999-12-31 23:59:59", "2024-02-29 00:00:00.5",
                                   "1900-02-28 12:30:45.123456789", "0000-01-01 00:00:00.000001"};
  const std::string noise = "0123456789-: .+x\t";
  // Adds 9, 10 or 11 modulo 10, so a digit moves down one, stays or moves up one: '2' becomes '1',
  // '2' or '3'. That reaches month 00 or 13, day 32 and hour 24.
  auto digit = [&](char d) { return static_cast<char>('0' + (d - '0' + rng() % 3 + 9) % 10); };
  for (int n = 0; n < 200000; ++n) {
    std::string text = templates[rng() % std::size(templates)];
    switch (rng() % 4) {
      case 0:  // nudge a digit (months 00, 13, days 29..32, hours 24, seconds 60)
        for (char& c : text)
          if (std::isdigit(static_cast<unsigned char>(c)) && rng() % 4 == 0) c = digit(c);
        break;
      // Cases 1 to 3 overwrite, insert or delete one byte with a character from noise.
      case 1: text[rng() % text.size()] = noise[rng() % noise.size()]; break;
      case 2: text.insert(rng() % (text.size() + 1), 1, noise[rng() % noise.size()]); break;
      case 3: text.erase(rng() % text.size(), 1); break;
    }
    // The trailing space of the general formats would take trailing whitespace.
    auto ends_blank = [](const std::string& t) { return !t.empty() && (t.back() == ' ' || t.back() == '\t'); };
    // substr copes with texts shorter than ten bytes after a deletion.
    const std::string date = text.substr(0, 10);
    if (!ends_blank(date)) {
      ASSERT_EQ(convert(date, kDate), convert(date, date_general)) << date;
    }
    if (!ends_blank(text)) {
      ASSERT_EQ(convert(text, kTimestamp), convert(text, timestamp_general)) << text;
    }
  }
}

// allocation_count comes from the test support counter. The count must be the same before and
// after three rounds of all four kinds.
TEST(Allocation, TypicalValuesAllocateNothing) {
  const size_t before = allocation_count();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(parse_datetime("2023-12-24", kDate).has_value());
    ASSERT_TRUE(parse_datetime("2023-12-24 10:11:12.123456", kTimestamp).has_value());
    ASSERT_TRUE(parse_datetime("10:11:12", kTime).has_value());
    ASSERT_TRUE(parse_datetime("10:11:12+01:00", kTimeTz).has_value());
  }
  EXPECT_EQ(allocation_count(), before);
}

}  // namespace
}  // namespace plank::datetime
