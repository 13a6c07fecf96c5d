// A strftime-style date and time parser.
//
// Semantics follow Rust chrono's `format::parse`, whose error wording the
// columns report:
//   - ordinary characters match exactly; a whitespace run in the format skips
//     any whitespace run in the text, including none;
//   - every numeric field skips leading whitespace first, then reads digits:
//     %Y and %G up to 4 digits, or any number after an explicit sign; %m %d %H
//     %M %S ... up to 2; %j up to 3; %f up to 9 (raw nanoseconds); %s any,
//     and an unsigned %Y or %G any number of digits when the format has no
//     number right after it (chrono stops at 4);
//     optionally signed;
//   - %.f (and %.3f %.6f %.9f) read nothing, or '.' and 1 to 9 digits as a
//     fraction; surplus digits are skipped. %3f %6f %9f read exactly that many;
//   - %z %:z %::z %:::z read [+-]hh[:]mm (colons or spaces between), %#z also
//     allows hh alone, %Z skips a run of non-whitespace;
//   - %b %h %B, %a %A, %p %P match names in any letter case;
//   - composites %D %F %R %T %X %x %r %v %c and %+ (RFC 3339);
//     %n and %t act like a space, %% is a literal '%';
//   - anything else is a bad format, noticed only when the parse reaches it.
// Each field is range-checked when read; reading one field twice with
// different values is a contradiction. Resolution into a date, a time or both
// follows chrono's `Parsed` (year/month/day, year/ordinal, year/week/weekday,
// ISO year/week/weekday, or a %s seconds count as UTC).
// Seconds may be left out of a time (they are 0); minutes may not. A
// day that does not exist in its month (February 30) is a contradiction.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace plank::datetime {

// Outcome codes; the messages are chrono's (see error_text).
enum class Errc : uint8_t {
  Ok,
  OutOfRange,  // "input is out of range"
  Impossible,  // "no possible date and time matching input"
  NotEnough,   // "input is not enough for unique date and time"
  Invalid,     // "input contains invalid characters"
  TooShort,    // "premature end of input"
  TooLong,     // "trailing input"
  BadFormat,   // "bad or unsupported format string"
};

std::string_view error_text(Errc errc);

// Fields read from a text, each either unset or set once.
class Parsed {
 public:
  enum Field : uint8_t {
    kYear,
    kYearDiv100,
    kYearMod100,
    kIsoYear,
    kIsoYearDiv100,
    kIsoYearMod100,
    kMonth,
    kWeekFromSun,
    kWeekFromMon,
    kIsoWeek,
    kWeekday,  // days from Monday, 0..6
    kOrdinal,
    kDay,
    kHourDiv12,
    kHourMod12,
    kMinute,
    kSecond,
    kNanosecond,
    kTimestamp,
    kOffset,  // seconds east of UTC
    kFieldCount,
  };

  bool has(Field f) const { return (set_ >> f) & 1u; }
  template <typename... F>
  bool has_any(F... fields) const {
    return (set_ & ((1u << fields) | ...)) != 0;
  }
  int64_t get(Field f) const { return value_[f]; }
  // Stores `v`, or reports Impossible when a different value is already set.
  Errc put(Field f, int64_t v) {
    if (has(f)) return value_[f] == v ? Errc::Ok : Errc::Impossible;
    value_[f] = v;
    set_ |= 1u << f;
    return Errc::Ok;
  }

 private:
  uint32_t set_ = 0;
  int64_t value_[kFieldCount] = {};
};

// Reads `text` with `format` into `parsed`.
Errc parse(Parsed& parsed, std::string_view text, std::string_view format);

struct CivilDate {
  int32_t year;  // astronomical: 1 BC is 0
  uint8_t month;
  uint8_t day;
};

struct CivilTime {
  uint8_t hour;
  uint8_t minute;
  uint8_t second;       // 0..59; a leap second is 59 with nanosecond >= 1e9
  uint32_t nanosecond;  // 0..1999999999
};

struct CivilDateTime {
  CivilDate date;
  CivilTime time;
};

// The years a date may have.
inline constexpr int32_t kMinYear = -262144;
// The server's last date (5874897-12-31) still fits its 32-bit day numbers.
inline constexpr int32_t kMaxYear = 5874897;

std::expected<CivilDate, Errc> to_date(const Parsed& parsed);
std::expected<CivilTime, Errc> to_time(const Parsed& parsed);
// Date and time, or a %s count as UTC.
std::expected<CivilDateTime, Errc> to_datetime(const Parsed& parsed);

}  // namespace plank::datetime
