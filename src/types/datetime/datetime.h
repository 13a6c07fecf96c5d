// Date, time, time with time zone and timestamp columns.
//
// Stored numbers use the server's units and epochs: a date is days since
// 2000-01-01; a time is microseconds since midnight; a time with time zone
// adds the zone in seconds west of UTC; a timestamp is microseconds since
// 2000-01-01 00:00:00. Texts are read with the column's strftime-style format
// (see format_parse.h); "infinity", "-infinity" and "epoch" bypass the format
// for dates and timestamps. As in the server, a date before 4714-11-24 BC
// and a UTC offset of 16 hours or more (in any of the four kinds) are out of
// range.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "error/chain.h"
#include "types/datetime/format_parse.h"
#include "types/pg_type.h"
#include "types/value.h"

namespace plank::datetime {

inline constexpr int64_t kPostgresEpochJdate = 2451545;  // Julian day of 2000-01-01
inline constexpr int64_t kUsecsPerDay = 86400000000;
inline constexpr int64_t kMinTimestamp = -211813488000000000;     // 4714-11-24 BC 00:00:00
inline constexpr int64_t kEndTimestamp = 9223371331200000000;     // 294277-01-01 00:00:00, first invalid
inline constexpr int32_t kDateEpoch1970 = -10957;                 // 1970-01-01
inline constexpr int64_t kTimestampEpoch1970 = -946684800000000;  // 1970-01-01 00:00:00

// Why a text does not match its format, with the parser's wording.
class DateTimeParseError final : public ErrorBase {
 public:
  // REQUIRES: errc != Errc::Ok.
  explicit DateTimeParseError(Errc errc) : errc_(errc) {}
  Errc errc() const { return errc_; }
  std::string message() const override { return std::string(error_text(errc_)); }

 private:
  Errc errc_;
};

// The range errors of the server's conversion of a date and time to a timestamp.
class TimestampError final : public ErrorBase {
 public:
  enum class Kind : uint8_t {
    JulianDayOverflow,        // "Overflow in Julian-day routines"
    TimestampMajorOverflow,   // "Timestamp major overflow"
    JustBarelyOverflow,       // "Just-barely overflow"
    JustOutOfRangeTimestamp,  // "Just-out-of-range timestamp"
  };
  explicit TimestampError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const override;

 private:
  Kind kind_;
};

// A cheap failure code: either the parser's Errc or a TimestampError kind.
struct Failure {
  enum class Source : uint8_t { Parse, Timestamp } source;
  Errc parse = Errc::Ok;
  TimestampError::Kind timestamp = TimestampError::Kind::JulianDayOverflow;

  static Failure of(Errc e) { return {Source::Parse, e}; }
  static Failure of(TimestampError::Kind k) { return {Source::Timestamp, Errc::Ok, k}; }
  ErrorPtr to_error() const;
  bool operator==(const Failure&) const = default;
};

// The server's date-to-Julian-day routine (astronomical years: 1 BC is 0).
int64_t date2j(int64_t year, int64_t month, int64_t day);

// Microseconds since midnight; a leap second carries nanosecond >= 1e9.
int64_t time_usecs(const CivilTime& time);

// The server's checks and conversion of a date and time of day to a timestamp.
std::expected<int64_t, TimestampError::Kind> to_timestamp(const CivilDate& date, int64_t time_usecs);

// The four conversions, without allocating.
std::expected<int32_t, Failure> parse_date(std::string_view text, const FormatProgram& format);
std::expected<int64_t, Failure> parse_time(std::string_view text, const FormatProgram& format);
std::expected<TimeTzValue, Failure> parse_time_tz(std::string_view text, const FormatProgram& format);
std::expected<int64_t, Failure> parse_timestamp(std::string_view text, const FormatProgram& format);

// Reads the text of a field of a Date, Time, TimeTz or Timestamp column with
// the column's format and returns the Value of the same kind. On failure the
// error is the parser's error or a TimestampError.
std::expected<Value, ErrorPtr> parse_datetime(std::string_view text, const PgType& type);

// parse_datetime() for the success path: stores the value into `out` (kind
// and number only) and returns true, or returns false without building an
// error (parse_datetime() then tells why).
bool parse_datetime_into(std::string_view text, const PgType& type, Value& out);

}  // namespace plank::datetime
