// A strftime-style date and time parser.
//
// The rules (error_text() words the failures the columns report):
//   - ordinary characters match exactly; a whitespace run in the format skips
//     any whitespace run in the text, including none;
//   - every numeric field skips leading whitespace first, then reads digits:
//     %Y and %G up to 4 digits, or any number after an explicit sign; %m %d %H
//     %M %S ... up to 2; %j up to 3; %f up to 9 (raw nanoseconds); %s any,
//     and an unsigned %Y or %G any number of digits when the format has no
//     number right after it (otherwise 4);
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
// different values is a contradiction. A date, a time or both is resolved from
// year/month/day, year/ordinal, year/week/weekday, ISO year/week/weekday, or a
// %s seconds count as UTC.
// Seconds may be left out of a time (they are 0); minutes may not. A
// day that does not exist in its month (February 30) is a contradiction.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace plank::datetime {

// Outcome codes; error_text() gives their messages.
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

// Reads `text` with `format` into `parsed`, reading the format as it goes.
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

// A format read once into the steps a parse takes (literal bytes, a
// whitespace skip, a number of a given width, a name, ...), for a column
// whose every field is read with it. run() gives what parse() gives with the
// same format, errors included: anything bad in the format becomes a step
// that fails when the parse reaches it.
class FormatProgram {
 public:
  explicit FormatProgram(std::string_view format);

  // Reads `text` into `parsed`; allocates nothing.
  Errc run(Parsed& parsed, std::string_view text) const;

  const std::string& format() const { return format_; }

  // The default formats of date and timestamp columns, which have shortcuts.
  static constexpr std::string_view kIsoDate = "%Y-%m-%d";
  static constexpr std::string_view kIsoTimestamp = "%Y-%m-%d %H:%M:%S%.f";
  bool is_iso_date() const { return iso_date_; }
  bool is_iso_timestamp() const { return iso_timestamp_; }

  // Most formats have a plain shape: literals, whitespace and %Y %m %d %H %M
  // %S %.f %z (or their composites), each field at most once, naming a whole
  // date (year, month, day), a whole time (hour, minute, then seconds if a
  // fraction is read) or both. Their usual texts, plain digits that name a
  // real date and a time without a leap second, are read by read_plain()
  // without Parsed; every other text, failures included, is left to run().
  struct Plain {
    CivilDate date;  // when the format names a date
    CivilTime time;  // when it names a time; 0 otherwise
    int32_t offset;  // seconds east, 0 without %z
  };
  bool reads_plain_date() const { return plain_ & kPlainDate; }
  bool reads_plain_time() const { return plain_ & kPlainTime; }
  // True when `text` was read as run() would read it; false says nothing.
  bool read_plain(std::string_view text, Plain& out) const;

 private:
  struct Step {
    uint8_t op;
    uint8_t code;         // which number or fixed item
    bool sign = false;    // a number that may carry a sign
    uint8_t field = 0;    // its place in read_plain()
    uint32_t width = 0;   // a number's most digits, 0 for any
    uint32_t offset = 0;  // a literal's bytes in literals_
    uint32_t size = 0;
  };

  static constexpr uint8_t kPlainDate = 1, kPlainTime = 2;

  // The plain shape with every number at full width (four-digit years, else
  // two digits), one space for each whitespace skip and at most a %.f after:
  // a text of its length is checked eight bytes at a time.
  struct Layout {
    uint8_t size = 0;  // bytes before the fraction; 0 when there is no layout
    bool fraction = false;
    uint64_t literal_mask[4] = {};  // per eight bytes: 0xFF where a literal byte is
    uint64_t literal_bytes[4] = {};
    uint8_t position[6] = {};  // of the first digit of each number, by plain field
    uint8_t width[6] = {};     // 0 when the format lacks it
  };

  void compile();
  void find_plain_shape();
  void find_layout();
  bool read_layout(std::string_view text, int64_t* fields) const;
  bool read_steps(std::string_view text, int64_t* fields) const;

  std::string format_;
  std::string literals_;
  std::vector<Step> steps_;
  bool iso_date_ = false;
  bool iso_timestamp_ = false;
  uint8_t plain_ = 0;
  Layout layout_;
};

}  // namespace plank::datetime
