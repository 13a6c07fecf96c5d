/*
 * Reads date and time text against strftime-style formats into the fields of a Parsed, then
 * resolves those fields into civil dates, times and date-times. TextParser interprets a format
 * while it matches the text. FormatProgram compiles the same format once into Steps and replays
 * them through TextParser's matchers, so both paths share every reader and the range checks in
 * set_number. When the steps hold only year, month, day, hour, minute, second, fraction and
 * offset, read_plain first tries a fixed byte layout and then a plain step walk, and returns false
 * for whatever it cannot settle. to_date, to_time and to_datetime resolve the fields, check that
 * every field read agrees with the result, and rebuild missing ones from a seconds count.
 */
#include "types/datetime/format_parse.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "types/int_parse.h"

namespace plank::datetime {

// Ok has no message and falls through to the empty default.
std::string_view error_text(Errc errc) {
  switch (errc) {
    case Errc::Ok: break;
    case Errc::OutOfRange: return "input is out of range";
    case Errc::Impossible: return "no possible date and time matching input";
    case Errc::NotEnough: return "input is not enough for unique date and time";
    case Errc::Invalid: return "input contains invalid characters";
    case Errc::TooShort: return "premature end of input";
    case Errc::TooLong: return "trailing input";
    case Errc::BadFormat: return "bad or unsupported format string";
  }
  return {};
}

namespace {

// Evaluates expr once and returns any non-Ok code from the enclosing function. The do/while(0)
// makes it a single statement after an if. It is undefined at the end of the file.
#define PLANK_TRY(expr)                              \
  do {                                               \
    if (Errc e_ = (expr); e_ != Errc::Ok) return e_; \
  } while (0)

// Length of the whitespace character (Unicode White_Space) at p, or 0.
size_t whitespace_len(const char* p, const char* end) {
  // Every multi-byte check first confirms that enough bytes remain before end, so p is never read
  // past end.
  const auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
  const std::ptrdiff_t n = end - p;
  if (n <= 0) return 0;
  const unsigned char c = b(0);
  // Space plus tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Other bytes below 0xC2 are ASCII or continuation bytes, and none of them starts a whitespace
  // character.
  if (c < 0xC2) return 0;
  if (c == 0xC2) return n >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (n < 3) return 0;
  if (c == 0xE1) return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE2) {
    if (b(1) == 0x80) {
      const unsigned char t = b(2);
      return (t <= 0x8A || t == 0xA8 || t == 0xA9 || t == 0xAF) && t >= 0x80 ? 3 : 0;  // U+2000..200A, 2028, 2029, 202F
    }
    return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
  }
  if (c == 0xE3) return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

// Returns end when only whitespace remains, and p itself when there is none to skip.
const char* skip_whitespace(const char* p, const char* end) {
  // Most texts have no whitespace where it may be skipped: one test for that.
  if (p != end && static_cast<unsigned char>(*p) > ' ' && static_cast<unsigned char>(*p) < 0xC2) return p;
  while (size_t n = whitespace_len(p, end)) p += n;
  return p;
}

// Subtracting '0' in unsigned arithmetic wraps characters below '0' to large values, so one
// comparison tests both bounds.
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }
// Only ASCII letters of either case map onto a lowercase letter, so comparing the result with
// lowercase names matches letters regardless of case.
inline unsigned char lower(char c) { return static_cast<unsigned char>(c) | 32; }

// A numeric field a specifier reads. set_number gives each one its range and its Parsed field.
enum class Num : uint8_t {
  Year,
  YearDiv100,
  YearMod100,
  IsoYear,
  IsoYearDiv100,
  IsoYearMod100,
  Month,
  Day,
  WeekFromSun,
  WeekFromMon,
  IsoWeek,
  NumDaysFromSun,
  WeekdayFromMon,
  Ordinal,
  Hour,
  Hour12,
  Minute,
  Second,
  Nanosecond,
  Timestamp,
};

// The numeric field a specifier reads, if it reads one.
std::optional<Num> numeric_specifier(char specifier) {
  switch (specifier) {
    case 'C': return Num::YearDiv100;
    case 'G': return Num::IsoYear;
    case 'H': return Num::Hour;
    case 'I': return Num::Hour12;
    case 'M': return Num::Minute;
    case 'S': return Num::Second;
    case 'U': return Num::WeekFromSun;
    case 'V': return Num::IsoWeek;
    case 'W': return Num::WeekFromMon;
    case 'Y': return Num::Year;
    case 'd':
    case 'e': return Num::Day;
    case 'f': return Num::Nanosecond;
    case 'g': return Num::IsoYearMod100;
    case 'j': return Num::Ordinal;
    case 'k': return Num::Hour;
    case 'l': return Num::Hour12;
    case 'm': return Num::Month;
    case 's': return Num::Timestamp;
    case 'u': return Num::WeekdayFromMon;
    case 'w': return Num::NumDaysFromSun;
    case 'y': return Num::YearMod100;
    default: return std::nullopt;
  }
}

// A non-numeric item, read by TextParser::fixed.
enum class Fix : uint8_t {
  ShortMonthName,
  LongMonthName,
  ShortWeekdayName,
  LongWeekdayName,
  AmPm,
  DotNanosecond,
  Nanosecond3NoDot,
  Nanosecond6NoDot,
  Nanosecond9NoDot,
  TimezoneName,
  TimezoneOffset,
  TimezoneOffsetPermissive,
  Rfc3339,
};

// Error marks a bad element in a compiled program. Reaching it yields BadFormat.
enum class ItemKind : uint8_t { Literal, Space, Numeric, Fixed, Error };

// code holds a Num or Fix as a byte. literal is used only by Literal items.
struct Item {
  ItemKind kind;
  uint8_t code = 0;  // Num or Fix
  std::string_view literal = {};
};

constexpr Item lit(std::string_view s) { return {ItemKind::Literal, 0, s}; }
constexpr Item sp() { return {ItemKind::Space}; }
constexpr Item num(Num n) { return {ItemKind::Numeric, static_cast<uint8_t>(n)}; }
constexpr Item fix(Fix f) { return {ItemKind::Fixed, static_cast<uint8_t>(f)}; }

// Composite specifiers and the items they expand to.
constexpr Item kDateSlash[] = {num(Num::Month), lit("/"), num(Num::Day), lit("/"), num(Num::YearMod100)};  // %D %x
constexpr Item kDateIso[] = {num(Num::Year), lit("-"), num(Num::Month), lit("-"), num(Num::Day)};          // %F
constexpr Item kHourMinute[] = {num(Num::Hour), lit(":"), num(Num::Minute)};                               // %R
constexpr Item kTime[] = {num(Num::Hour), lit(":"), num(Num::Minute), lit(":"), num(Num::Second)};         // %T %X
constexpr Item kTime12[] = {num(Num::Hour12), lit(":"), num(Num::Minute), lit(":"),
                            num(Num::Second), sp(),     fix(Fix::AmPm)};                                         // %r
constexpr Item kDayMonthYear[] = {num(Num::Day), lit("-"), fix(Fix::ShortMonthName), lit("-"), num(Num::Year)};  // %v
constexpr Item kDateTime[] = {
    fix(Fix::ShortWeekdayName), sp(),     fix(Fix::ShortMonthName), sp(), num(Num::Day), sp(), num(Num::Hour), lit(":"),
    num(Num::Minute),           lit(":"), num(Num::Second),         sp(), num(Num::Year)};  // %c

// Reads 1..max digits (at least min). Too short a text is TooShort even when
// it holds a non-digit: the length is checked first.
Errc scan_number(const char*& p, const char* end, size_t min, size_t max, int64_t& out) {
  const size_t available = static_cast<size_t>(end - p);
  if (available < min) return Errc::TooShort;
  int64_t n = 0;
  size_t i = 0;
  const size_t limit = max < available ? max : available;
  // The largest 18-digit number, 999999999999999999, is below INT64_MAX. Longer runs need the
  // overflow checks below.
  if (limit <= 18) {
    // 18 digits cannot overflow.
    for (; i < limit; ++i) {
      const unsigned d = static_cast<unsigned char>(p[i]) - '0';
      if (d > 9) break;
      n = n * 10 + d;
    }
  } else {
    for (; i < limit; ++i) {
      if (!is_digit(p[i])) break;
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, p[i] - '0', &n)) return Errc::OutOfRange;
    }
  }
  if (i < min) return Errc::Invalid;
  p += i;
  out = n;
  return Errc::Ok;
}

// The index is the number of digits read, and the factor turns them into nanoseconds: one digit
// "5" becomes 5 * 100000000. Index 0 is never used, because scan_fraction reads at least one
// digit.
constexpr int64_t kNanoScale[10] = {0, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};

// A fraction of 1..9 digits as nanoseconds; further digits are skipped.
Errc scan_fraction(const char*& p, const char* end, int64_t& out) {
  const char* start = p;
  PLANK_TRY(scan_number(p, end, 1, 9, out));
  out *= kNanoScale[p - start];
  while (p != end && is_digit(*p)) ++p;
  return Errc::Ok;
}

// Exactly digits digits, or TooShort or Invalid: "123" with 3 gives 123000000 ns.
Errc scan_fraction_fixed(const char*& p, const char* end, size_t digits, int64_t& out) {
  PLANK_TRY(scan_number(p, end, digits, digits, out));
  out *= kNanoScale[digits];
  return Errc::Ok;
}

// Matches a three-letter abbreviation in any case; then, for long names, the
// rest of the full name when present.
Errc scan_name(const char*& p, const char* end, const std::string_view (&names)[12], int count, bool long_form,
               int& index) {
  if (end - p < 3) return Errc::TooShort;
  for (int i = 0; i < count; ++i) {
    std::string_view name = names[i];
    if (lower(p[0]) == name[0] && lower(p[1]) == name[1] && lower(p[2]) == name[2]) {
      p += 3;
      index = i;
      if (long_form) {
        std::string_view suffix = name.substr(3);
        if (static_cast<size_t>(end - p) >= suffix.size()) {
          size_t k = 0;
          while (k < suffix.size() && lower(p[k]) == static_cast<unsigned char>(suffix[k])) ++k;
          if (k == suffix.size()) p += k;
        }
      }
      return Errc::Ok;
    }
  }
  return Errc::Invalid;
}

constexpr std::string_view kMonthNames[12] = {"january", "february", "march",     "april",   "may",      "june",
                                              "july",    "august",   "september", "october", "november", "december"};
// Monday first, so the index is the number of days from Monday.
constexpr std::string_view kWeekdayNames[12] = {"monday", "tuesday",  "wednesday", "thursday",
                                                "friday", "saturday", "sunday"};

// [+-]hh, separators (':' or whitespace, any number), mm. Returns seconds east.
Errc scan_offset(const char*& p, const char* end, bool allow_missing_minutes, bool colon_only, int64_t& out) {
  if (p == end) return Errc::TooShort;
  bool negative;
  if (*p == '+') {
    negative = false;
  } else if (*p == '-') {
    negative = true;
  } else {
    return Errc::Invalid;
  }
  ++p;
  if (end - p < 2) return Errc::TooShort;
  if (!is_digit(p[0]) || !is_digit(p[1])) return Errc::Invalid;
  const int hours = (p[0] - '0') * 10 + (p[1] - '0');
  p += 2;
  if (colon_only) {
    if (p == end) return Errc::TooShort;
    if (*p != ':') return Errc::Invalid;
    ++p;
  } else {
    for (;;) {
      if (p != end && *p == ':') {
        ++p;
      } else if (size_t n = whitespace_len(p, end)) {
        p += n;
      } else {
        break;
      }
    }
  }
  int minutes = 0;
  if (end - p >= 2) {
    // Minutes run 00 to 59. Two digits starting 6 to 9 are out of range rather than invalid.
    if (p[0] >= '0' && p[0] <= '5' && is_digit(p[1])) {
      minutes = (p[0] - '0') * 10 + (p[1] - '0');
    } else if (p[0] >= '6' && p[0] <= '9' && is_digit(p[1])) {
      return Errc::OutOfRange;
    } else {
      return Errc::Invalid;
    }
    p += 2;
  } else if (!allow_missing_minutes) {
    return Errc::TooShort;
  } else if (p != end) {
    // Exactly one byte is left, too few for minutes.
    return Errc::TooShort;  // one stray character where minutes would be
  }
  const int64_t seconds = hours * 3600 + minutes * 60;
  out = negative ? -seconds : seconds;
  return Errc::Ok;
}

// Range checks of the field setters.
Errc set_number(Parsed& parsed, Num n, int64_t v) {
  using P = Parsed;
  const auto in = [&](int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  switch (n) {
    case Num::Year:
      if (!in(INT32_MIN, INT32_MAX)) return Errc::OutOfRange;
      return parsed.put(P::kYear, v);
    case Num::IsoYear:
      if (!in(INT32_MIN, INT32_MAX)) return Errc::OutOfRange;
      return parsed.put(P::kIsoYear, v);
    case Num::YearDiv100:
      if (!in(0, INT32_MAX)) return Errc::OutOfRange;
      return parsed.put(P::kYearDiv100, v);
    case Num::IsoYearDiv100:
      if (!in(0, INT32_MAX)) return Errc::OutOfRange;
      return parsed.put(P::kIsoYearDiv100, v);
    case Num::YearMod100:
      if (!in(0, 99)) return Errc::OutOfRange;
      return parsed.put(P::kYearMod100, v);
    case Num::IsoYearMod100:
      if (!in(0, 99)) return Errc::OutOfRange;
      return parsed.put(P::kIsoYearMod100, v);
    case Num::Month:
      if (!in(1, 12)) return Errc::OutOfRange;
      return parsed.put(P::kMonth, v);
    case Num::Day:
      if (!in(1, 31)) return Errc::OutOfRange;
      return parsed.put(P::kDay, v);
    case Num::WeekFromSun:
      if (!in(0, 53)) return Errc::OutOfRange;
      return parsed.put(P::kWeekFromSun, v);
    case Num::WeekFromMon:
      if (!in(0, 53)) return Errc::OutOfRange;
      return parsed.put(P::kWeekFromMon, v);
    case Num::IsoWeek:
      if (!in(1, 53)) return Errc::OutOfRange;
      return parsed.put(P::kIsoWeek, v);
    case Num::NumDaysFromSun:
      if (!in(0, 6)) return Errc::OutOfRange;
      return parsed.put(P::kWeekday, (v + 6) % 7);
    case Num::WeekdayFromMon:
      if (!in(1, 7)) return Errc::OutOfRange;
      return parsed.put(P::kWeekday, v - 1);
    case Num::Ordinal:
      if (!in(1, 366)) return Errc::OutOfRange;
      return parsed.put(P::kOrdinal, v);
    case Num::Hour:
      if (!in(0, 23)) return Errc::OutOfRange;
      PLANK_TRY(parsed.put(P::kHourDiv12, v / 12));
      return parsed.put(P::kHourMod12, v % 12);
    case Num::Hour12:
      if (!in(1, 12)) return Errc::OutOfRange;
      return parsed.put(P::kHourMod12, v % 12);
    case Num::Minute:
      if (!in(0, 59)) return Errc::OutOfRange;
      return parsed.put(P::kMinute, v);
    case Num::Second:
      if (!in(0, 60)) return Errc::OutOfRange;
      return parsed.put(P::kSecond, v);
    case Num::Nanosecond:
      if (!in(0, 999999999)) return Errc::OutOfRange;
      return parsed.put(P::kNanosecond, v);
    case Num::Timestamp: return parsed.put(P::kTimestamp, v);
  }
  // Reached only by a Num value outside the enumerators.
  return Errc::BadFormat;
}

// How many digits a number reads (SIZE_MAX: any) and whether it takes a sign.
// An unsigned year reads more than four digits only when the format has no
// number right after it ("%Y-%m-%d" reads 294276-12-31, "%Y%m%d" still reads
// 20240305 as 2024, 03, 05).
void numeric_shape(Num n, bool long_year, size_t& width, bool& signed_field) {
  // compile stores a width of SIZE_MAX as 0, and FormatProgram::run turns 0 back into SIZE_MAX.
  width = 2;
  signed_field = false;
  switch (n) {
    case Num::Year:
    case Num::IsoYear:
      width = long_year ? SIZE_MAX : 4;
      signed_field = true;
      break;
    case Num::NumDaysFromSun:
    case Num::WeekdayFromMon: width = 1; break;
    case Num::Ordinal: width = 3; break;
    case Num::Nanosecond: width = 9; break;
    case Num::Timestamp:
      // A count before 1970 may carry a minus sign.
      width = SIZE_MAX;
      signed_field = true;
      break;
    default: break;
  }
}

// Holds the position in the text and the Parsed it fills. run interprets a format by itself.
// literal, skip_space, numeric and fixed are public so FormatProgram::run can drive them one
// compiled step at a time, with the same reads and errors as run.
class TextParser {
 public:
  TextParser(Parsed& parsed, std::string_view text) : parsed_(parsed), p_(text.data()), end_(p_ + text.size()) {}

  Errc run(std::string_view format);
  bool at_end() const { return p_ == end_; }

  // Length is checked before content, so a short text is TooShort even when it differs. A single
  // character is compared directly.
  Errc literal(std::string_view s) {
    if (static_cast<size_t>(end_ - p_) < s.size()) return Errc::TooShort;
    if (s.size() == 1 ? *p_ != s[0] : std::string_view(p_, s.size()) != s) return Errc::Invalid;
    p_ += s.size();
    return Errc::Ok;
  }
  void skip_space() { p_ = skip_whitespace(p_, end_); }
  // A sign, when allowed, lifts the width.
  Errc numeric(Num n, size_t width, bool signed_field);
  Errc fixed(Fix f);

 private:
  Errc item(const Item& it);
  Errc rfc3339();
  template <size_t N>
  Errc items(const Item (&list)[N]) {
    for (size_t i = 0; i < N; ++i) {
      long_year_ = i + 1 == N || list[i + 1].kind != ItemKind::Numeric;
      PLANK_TRY(item(list[i]));
    }
    return Errc::Ok;
  }

  Parsed& parsed_;
  const char* p_;
  const char* end_;
  // Whether the next unsigned year may read more than four digits.
  bool long_year_ = false;
};

Errc TextParser::item(const Item& it) {
  switch (it.kind) {
    case ItemKind::Literal: return literal(it.literal);
    // Skipping whitespace cannot fail, even at the end of the text.
    case ItemKind::Space: skip_space(); return Errc::Ok;
    case ItemKind::Numeric: {
      size_t width;
      bool signed_field;
      numeric_shape(static_cast<Num>(it.code), long_year_, width, signed_field);
      return numeric(static_cast<Num>(it.code), width, signed_field);
    }
    case ItemKind::Fixed: return fixed(static_cast<Fix>(it.code));
    case ItemKind::Error: return Errc::BadFormat;
  }
  return Errc::BadFormat;
}

// Whitespace before a number is skipped. After a sign the width no longer applies, so "+10000"
// reads as year 10000 under %Y. Without a sign at most width digits are read.
Errc TextParser::numeric(Num n, size_t width, bool signed_field) {
  p_ = skip_whitespace(p_, end_);
  int64_t v = 0;
  if (signed_field && p_ != end_ && (*p_ == '-' || *p_ == '+')) {
    const bool negative = *p_ == '-';
    ++p_;
    PLANK_TRY(scan_number(p_, end_, 1, SIZE_MAX, v));
    if (negative) v = -v;  // v >= 0, so this cannot overflow
  } else {
    PLANK_TRY(scan_number(p_, end_, 1, width, v));
  }
  return set_number(parsed_, n, v);
}

// Every successful case records its field in parsed_, except TimezoneName and an absent optional
// fraction. put's result is returned as is.
Errc TextParser::fixed(Fix f) {
  int64_t v = 0;
  switch (f) {
    case Fix::ShortMonthName:
    case Fix::LongMonthName: {
      int month0 = 0;
      PLANK_TRY(scan_name(p_, end_, kMonthNames, 12, f == Fix::LongMonthName, month0));
      return parsed_.put(Parsed::kMonth, month0 + 1);
    }
    case Fix::ShortWeekdayName:
    case Fix::LongWeekdayName: {
      int weekday = 0;
      PLANK_TRY(scan_name(p_, end_, kWeekdayNames, 7, f == Fix::LongWeekdayName, weekday));
      return parsed_.put(Parsed::kWeekday, weekday);
    }
    // Records only the half of the day. Together with a 12-hour hour it makes the hour: "07:15 PM"
    // gives 1*12+7 = 19.
    case Fix::AmPm: {
      if (end_ - p_ < 2) return Errc::TooShort;
      const unsigned char a = lower(p_[0]);
      if ((a != 'a' && a != 'p') || lower(p_[1]) != 'm') return Errc::Invalid;
      PLANK_TRY(parsed_.put(Parsed::kHourDiv12, a == 'p' ? 1 : 0));
      p_ += 2;
      return Errc::Ok;
    }
    // Without a '.' nothing is read and no fraction is recorded. A '.' followed by no digit fails.
    case Fix::DotNanosecond:
      if (p_ != end_ && *p_ == '.') {
        ++p_;
        PLANK_TRY(scan_fraction(p_, end_, v));
        return parsed_.put(Parsed::kNanosecond, v);
      }
      return Errc::Ok;
    case Fix::Nanosecond3NoDot:
    case Fix::Nanosecond6NoDot:
    case Fix::Nanosecond9NoDot: {
      const size_t digits = f == Fix::Nanosecond3NoDot ? 3 : f == Fix::Nanosecond6NoDot ? 6 : 9;
      if (static_cast<size_t>(end_ - p_) < digits) return Errc::TooShort;
      PLANK_TRY(scan_fraction_fixed(p_, end_, digits, v));
      return parsed_.put(Parsed::kNanosecond, v);
    }
    // Consumes up to the next whitespace or the end and records nothing, so any zone name is
    // accepted and ignored.
    case Fix::TimezoneName:
      while (p_ != end_ && whitespace_len(p_, end_) == 0) ++p_;
      return Errc::Ok;
    case Fix::TimezoneOffset:
    // Whitespace before the sign is skipped. The permissive form (%#z) also takes 'z' or 'Z' as
    // zero and hours without minutes. Between hours and minutes any mix of colons and whitespace
    // is taken.
    case Fix::TimezoneOffsetPermissive: {
      p_ = skip_whitespace(p_, end_);
      if (f == Fix::TimezoneOffsetPermissive && p_ != end_ && (*p_ == 'z' || *p_ == 'Z')) {
        ++p_;
        v = 0;
      } else {
        PLANK_TRY(scan_offset(p_, end_, f == Fix::TimezoneOffsetPermissive, false, v));
      }
      return parsed_.put(Parsed::kOffset, v);
    }
    case Fix::Rfc3339: return rfc3339();
  }
  return Errc::BadFormat;
}

// YYYY-MM-DDTHH:MM:SS[.fff](Z|+hh:mm), 'T' and 'Z' in either case.
Errc TextParser::rfc3339() {
  const auto expect = [&](char c) {
    if (p_ == end_) return Errc::TooShort;
    if (*p_ != c) return Errc::Invalid;
    ++p_;
    return Errc::Ok;
  };
  int64_t v = 0;
  PLANK_TRY(scan_number(p_, end_, 4, 4, v));
  PLANK_TRY(set_number(parsed_, Num::Year, v));
  PLANK_TRY(expect('-'));
  PLANK_TRY(scan_number(p_, end_, 2, 2, v));
  PLANK_TRY(set_number(parsed_, Num::Month, v));
  PLANK_TRY(expect('-'));
  PLANK_TRY(scan_number(p_, end_, 2, 2, v));
  PLANK_TRY(set_number(parsed_, Num::Day, v));
  if (p_ == end_) return Errc::TooShort;
  if (*p_ != 'T' && *p_ != 't') return Errc::Invalid;
  ++p_;
  PLANK_TRY(scan_number(p_, end_, 2, 2, v));
  PLANK_TRY(set_number(parsed_, Num::Hour, v));
  PLANK_TRY(expect(':'));
  PLANK_TRY(scan_number(p_, end_, 2, 2, v));
  PLANK_TRY(set_number(parsed_, Num::Minute, v));
  PLANK_TRY(expect(':'));
  PLANK_TRY(scan_number(p_, end_, 2, 2, v));
  PLANK_TRY(set_number(parsed_, Num::Second, v));
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    PLANK_TRY(scan_fraction(p_, end_, v));
    PLANK_TRY(parsed_.put(Parsed::kNanosecond, v));
  }
  if (p_ != end_ && (*p_ == 'Z' || *p_ == 'z')) {
    ++p_;
    v = 0;
  } else if (end_ - p_ >= 3 && (*p_ == 'U' || *p_ == 'u') && lower(p_[1]) == 't' && lower(p_[2]) == 'c') {
    p_ += 3;
    v = 0;
  } else if (p_ != end_ && (*p_ == 'U' || *p_ == 'u')) {
    return Errc::Invalid;
  } else {
    PLANK_TRY(scan_offset(p_, end_, false, true, v));
  }
  // Only an offset of a whole day or more is refused here. Hours can reach 99, and 99*3600 =
  // 356400.
  if (v <= -86400 || v >= 86400) return Errc::OutOfRange;
  return parsed_.put(Parsed::kOffset, v);
}

// Checks and matches in one pass, so an error in the text can be reported before a bad element
// later in the format. A padding flag ('-', '0', '_') is allowed only before a numeric specifier,
// and '#' only before z.
Errc TextParser::run(std::string_view format) {
  const char* f = format.data();
  const char* const fend = f + format.size();
  while (f != fend) {
    if (*f == '%') {
      ++f;
      // A lone '%' ends the format.
      if (f == fend) return Errc::BadFormat;
      char specifier = *f++;
      bool pad = false;
      if (specifier == '-' || specifier == '0' || specifier == '_' || specifier == '#') {
        const bool alternate = specifier == '#';
        pad = !alternate;
        if (f == fend) return Errc::BadFormat;
        specifier = *f++;
        if (alternate) {
          if (specifier != 'z') return Errc::BadFormat;
          PLANK_TRY(fixed(Fix::TimezoneOffsetPermissive));
          continue;
        }
      }
      // A padding flag is allowed only on a single numeric field.
      const std::optional<Num> specified = numeric_specifier(specifier);
      const bool is_num = specified.has_value();
      const Num n = specified.value_or(Num{});
      if (is_num) {
        const char* next = f;
        while (next != fend && (*next == ' ' || *next == '\t' || *next == '\n')) ++next;
        // The look-ahead skips only space, tab and newline. A year reads more than four digits
        // unless the next element is another '%' specifier: "%Y-%m" reads long, while "%Y%m" and
        // "%Y %m" read four digits.
        long_year_ = next == fend || *next != '%';
        size_t width;
        bool signed_field;
        numeric_shape(n, long_year_, width, signed_field);
        PLANK_TRY(numeric(n, width, signed_field));
        continue;
      }
      if (pad) return Errc::BadFormat;
      switch (specifier) {
        case 'A': PLANK_TRY(fixed(Fix::LongWeekdayName)); break;
        case 'B': PLANK_TRY(fixed(Fix::LongMonthName)); break;
        case 'D':
        case 'x': PLANK_TRY(items(kDateSlash)); break;
        case 'F': PLANK_TRY(items(kDateIso)); break;
        case 'P':
        case 'p': PLANK_TRY(fixed(Fix::AmPm)); break;
        case 'R': PLANK_TRY(items(kHourMinute)); break;
        case 'T':
        case 'X': PLANK_TRY(items(kTime)); break;
        case 'Z': PLANK_TRY(fixed(Fix::TimezoneName)); break;
        case 'a': PLANK_TRY(fixed(Fix::ShortWeekdayName)); break;
        case 'b':
        case 'h': PLANK_TRY(fixed(Fix::ShortMonthName)); break;
        case 'c': PLANK_TRY(items(kDateTime)); break;
        case 'n':
        // Any run of whitespace, including none.
        case 't': p_ = skip_whitespace(p_, end_); break;
        case 'r': PLANK_TRY(items(kTime12)); break;
        case 'v': PLANK_TRY(items(kDayMonthYear)); break;
        case 'z': PLANK_TRY(fixed(Fix::TimezoneOffset)); break;
        case '+': PLANK_TRY(fixed(Fix::Rfc3339)); break;
        // "%%" matches a single '%' in the text.
        case '%': PLANK_TRY(item(lit("%"))); break;
        case ':': {
          // %:z, %::z, %:::z: all read hours and minutes.
          const std::string_view rest(f, static_cast<size_t>(fend - f));
          if (rest.starts_with("::z")) {
            f += 3;
          } else if (rest.starts_with(":z")) {
            f += 2;
          } else if (rest.starts_with("z")) {
            f += 1;
          } else {
            return Errc::BadFormat;
          }
          PLANK_TRY(fixed(Fix::TimezoneOffset));
          break;
        }
        case '.':
        case '3':
        case '6':
        case '9': {
          // %.f %.3f %.6f %.9f read an optional fraction; %3f %6f %9f exactly that many digits.
          if (f == fend) return Errc::BadFormat;
          char width = specifier;
          if (specifier == '.') {
            width = *f++;
            if (width == 'f') {
              PLANK_TRY(fixed(Fix::DotNanosecond));
              break;
            }
            if (width != '3' && width != '6' && width != '9') return Errc::BadFormat;
            if (f == fend) return Errc::BadFormat;
          }
          // For "%.3f" and its kin f was just moved past the digit. For "%3f" it is still on the
          // character after the specifier.
          if (*f++ != 'f') return Errc::BadFormat;
          if (specifier == '.') {
            PLANK_TRY(fixed(Fix::DotNanosecond));
          } else {
            PLANK_TRY(fixed(width == '3'   ? Fix::Nanosecond3NoDot
                            : width == '6' ? Fix::Nanosecond6NoDot
                                           : Fix::Nanosecond9NoDot));
          }
          break;
        }
        default: return Errc::BadFormat;
      }
    } else if (size_t n = whitespace_len(f, fend)) {
      f += n;
      while (size_t m = whitespace_len(f, fend)) f += m;
      p_ = skip_whitespace(p_, end_);
    } else {
      // A literal runs up to the next '%' or whitespace.
      const char* start = f;
      while (f != fend && *f != '%' && whitespace_len(f, fend) == 0) ++f;
      // A literal must match byte for byte, with no case folding.
      PLANK_TRY(item(lit(std::string_view(start, static_cast<size_t>(f - start)))));
    }
  }
  // Whatever text the format did not consume is reported as trailing input.
  return p_ == end_ ? Errc::Ok : Errc::TooLong;
}

// ---------------------------------------------------------------------------
// Calendar arithmetic on days since 1970-01-01 (proleptic Gregorian).

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The year is counted from March, so a leap day falls last. era counts 400-year cycles of 146097
// days. For 1970-01-01 the sum before the final step is 719468, so the result is day 0. y may be
// negative, and floor_div keeps yoe in 0..399.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil: day 0 gives 1970-01-01. The month is back in 1..12 and the year is
// the January-based one.
void civil_from_days(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

// Only zero remainders are tested, so the rule also holds for negative years: year 0 and -400 are
// leap years.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, because it indexes kDays.
int64_t days_in_month(int64_t y, int64_t m) {
  static constexpr int8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// kMinYear and kMaxYear bound every resolved date.
bool year_in_range(int64_t y) { return y >= kMinYear && y <= kMaxYear; }

// A resolved date with what the consistency checks compare.
struct Day {
  int64_t days;  // since 1970-01-01
  int64_t year, month, day;

  static Day of_days(int64_t days) {
    Day d{days, 0, 0, 0};
    civil_from_days(days, d.year, d.month, d.day);
    return d;
  }
  // The double remainder keeps days before 1970 in 0..6. 1970-01-01 was a Thursday, 3 days from
  // Monday.
  int64_t weekday() const { return ((days + 3) % 7 + 7) % 7; }  // days from Monday; 1970-01-01 was a Thursday
  // 1-based: 1 January is 1.
  int64_t ordinal() const { return days - days_from_civil(year, 1, 1) + 1; }
  // The ISO year and week are those of the Thursday in the same Monday-started week. For example,
  // Friday 2021-01-01 belongs to Thursday 2020-12-31, which has ordinal 366, so it is week
  // (366-1)/7+1 = 53 of 2020.
  void iso_week(int64_t& iso_year, int64_t& week) const {
    const Day thursday = of_days(days + 3 - weekday());
    iso_year = thursday.year;
    week = (thursday.ordinal() - 1) / 7 + 1;
  }
};

// The quotient and remainder by 100 exist only for non-negative years.
bool matches_year_parts(const Parsed& p, Parsed::Field div, Parsed::Field mod, int64_t year) {
  if (year < 0) return !p.has(div) && !p.has(mod);
  return (!p.has(div) || p.get(div) == year / 100) && (!p.has(mod) || p.get(mod) == year % 100);
}

// A field that was not read always matches.
bool verify_ymd(const Parsed& p, const Day& d) {
  return (!p.has(Parsed::kYear) || p.get(Parsed::kYear) == d.year) &&
         matches_year_parts(p, Parsed::kYearDiv100, Parsed::kYearMod100, d.year) &&
         (!p.has(Parsed::kMonth) || p.get(Parsed::kMonth) == d.month) &&
         (!p.has(Parsed::kDay) || p.get(Parsed::kDay) == d.day);
}

// The ISO week is computed only when one of these fields was read. kWeekday is checked here for
// every route that calls this.
bool verify_iso_week_date(const Parsed& p, const Day& d) {
  if (!p.has_any(Parsed::kIsoYear, Parsed::kIsoYearDiv100, Parsed::kIsoYearMod100, Parsed::kIsoWeek, Parsed::kWeekday))
    return true;
  int64_t iso_year = 0, week = 0;
  d.iso_week(iso_year, week);
  return (!p.has(Parsed::kIsoYear) || p.get(Parsed::kIsoYear) == iso_year) &&
         matches_year_parts(p, Parsed::kIsoYearDiv100, Parsed::kIsoYearMod100, iso_year) &&
         (!p.has(Parsed::kIsoWeek) || p.get(Parsed::kIsoWeek) == week) &&
         (!p.has(Parsed::kWeekday) || p.get(Parsed::kWeekday) == d.weekday());
}

// The week numbers are derived from the ordinal and the weekday, counted from Sunday or from
// Monday.
bool verify_ordinal(const Parsed& p, const Day& d) {
  if (!p.has_any(Parsed::kOrdinal, Parsed::kWeekFromSun, Parsed::kWeekFromMon)) return true;
  const int64_t ordinal = d.ordinal();
  const int64_t weekday = d.weekday();
  const int64_t from_sunday = (weekday + 1) % 7;
  return (!p.has(Parsed::kOrdinal) || p.get(Parsed::kOrdinal) == ordinal) &&
         (!p.has(Parsed::kWeekFromSun) || p.get(Parsed::kWeekFromSun) == (ordinal - from_sunday + 7) / 7) &&
         (!p.has(Parsed::kWeekFromMon) || p.get(Parsed::kWeekFromMon) == (ordinal - weekday + 7) / 7);
}

// The full year from the year itself, its quotient by 100 and its remainder
// (a remainder alone is a two-digit year: 70..99 in 1900s, else 2000s).
Errc resolve_year(const Parsed& p, Parsed::Field yf, Parsed::Field qf, Parsed::Field rf, bool& has, int64_t& year) {
  const bool y = p.has(yf), q = p.has(qf), r = p.has(rf);
  has = false;
  if (!q && !r) {
    has = y;
    if (y) year = p.get(yf);
    return Errc::Ok;
  }
  if (y) {
    const int64_t full = p.get(yf);
    if (full < 0) return Errc::OutOfRange;
    if ((q && p.get(qf) != full / 100) || (r && p.get(rf) != full % 100)) return Errc::Impossible;
    has = true;
    year = full;
    return Errc::Ok;
  }
  if (q && r) {
    const int64_t full = p.get(qf) * 100 + p.get(rf);
    if (full > INT32_MAX) return Errc::OutOfRange;
    has = true;
    year = full;
    return Errc::Ok;
  }
  if (r) {
    const int64_t two = p.get(rf);
    has = true;
    year = two + (two < 70 ? 2000 : 1900);
    return Errc::Ok;
  }
  return Errc::NotEnough;
}

// Day `n` (0-based) of the year counted from the first `start` weekday.
Errc week_date(const Parsed& p, int64_t year, int64_t week, bool from_sunday, Day& out) {
  if (!year_in_range(year)) return Errc::OutOfRange;
  const Day newyear = Day::of_days(days_from_civil(year, 1, 1));
  const int64_t wd = p.get(Parsed::kWeekday);  // from Monday
  const int64_t first_wd = from_sunday ? (newyear.weekday() + 1) % 7 : newyear.weekday();
  const int64_t firstweek = (7 - first_wd) % 7;
  const int64_t offset = from_sunday ? (wd + 1) % 7 : wd;
  const int64_t ndays = firstweek + (week - 1) * 7 + offset;
  out = Day::of_days(newyear.days + ndays);
  if (out.year != year) return Errc::OutOfRange;
  return Errc::Ok;
}

// Takes the first complete route in this order: year, month and day; year and ordinal; year, week
// from Sunday and weekday; year, week from Monday and weekday; ISO year, ISO week and weekday.
// Every other field read is then checked against the day found, and any disagreement is
// Impossible. Example: "2024-02-29" passes, while "2000-02-30" fails against the 29 days of
// February 2000.
std::expected<Day, Errc> resolve_date(const Parsed& p) {
  bool has_year = false, has_iso_year = false;
  int64_t year = 0, iso_year = 0;
  if (Errc e = resolve_year(p, Parsed::kYear, Parsed::kYearDiv100, Parsed::kYearMod100, has_year, year); e != Errc::Ok)
    return std::unexpected(e);
  if (Errc e =
          resolve_year(p, Parsed::kIsoYear, Parsed::kIsoYearDiv100, Parsed::kIsoYearMod100, has_iso_year, iso_year);
      e != Errc::Ok)
    return std::unexpected(e);

  Day d{};
  bool verified = false;
  if (has_year && p.has(Parsed::kMonth) && p.has(Parsed::kDay)) {
    const int64_t month = p.get(Parsed::kMonth), day = p.get(Parsed::kDay);
    if (!year_in_range(year)) return std::unexpected(Errc::OutOfRange);
    // Month and day are each in range; together they may name no date.
    if (day > days_in_month(year, month)) return std::unexpected(Errc::Impossible);
    d = Day{days_from_civil(year, month, day), year, month, day};
    verified = verify_iso_week_date(p, d) && verify_ordinal(p, d);
  } else if (has_year && p.has(Parsed::kOrdinal)) {
    if (!year_in_range(year)) return std::unexpected(Errc::OutOfRange);
    const int64_t ordinal = p.get(Parsed::kOrdinal);
    // Ordinal 366 in a non-leap year names no date.
    if (ordinal > (is_leap(year) ? 366 : 365)) return std::unexpected(Errc::Impossible);
    d = Day::of_days(days_from_civil(year, 1, 1) + ordinal - 1);
    verified = verify_ymd(p, d) && verify_iso_week_date(p, d) && verify_ordinal(p, d);
  } else if (has_year && p.has(Parsed::kWeekFromSun) && p.has(Parsed::kWeekday)) {
    if (Errc e = week_date(p, year, p.get(Parsed::kWeekFromSun), true, d); e != Errc::Ok) return std::unexpected(e);
    verified = verify_ymd(p, d) && verify_iso_week_date(p, d) && verify_ordinal(p, d);
  } else if (has_year && p.has(Parsed::kWeekFromMon) && p.has(Parsed::kWeekday)) {
    if (Errc e = week_date(p, year, p.get(Parsed::kWeekFromMon), false, d); e != Errc::Ok) return std::unexpected(e);
    verified = verify_ymd(p, d) && verify_iso_week_date(p, d) && verify_ordinal(p, d);
  } else if (has_iso_year && p.has(Parsed::kIsoWeek) && p.has(Parsed::kWeekday)) {
    if (!year_in_range(iso_year)) return std::unexpected(Errc::OutOfRange);
    // Week 1 is the week with the year's first Thursday, i.e. with 4 January.
    const Day jan4 = Day::of_days(days_from_civil(iso_year, 1, 4));
    const int64_t week = p.get(Parsed::kIsoWeek);
    // jan4.days - jan4.weekday() is the Monday of week 1, and the weekday counts from Monday.
    d = Day::of_days(jan4.days - jan4.weekday() + (week - 1) * 7 + p.get(Parsed::kWeekday));
    int64_t got_year = 0, got_week = 0;
    d.iso_week(got_year, got_week);
    // The round trip refuses week 53 of a year with only 52 weeks, where the day found would
    // belong to the next ISO year.
    if (got_year != iso_year || got_week != week || !year_in_range(d.year)) return std::unexpected(Errc::OutOfRange);
    verified = verify_ymd(p, d) && verify_ordinal(p, d);
  } else {
    return std::unexpected(Errc::NotEnough);
  }
  if (!verified) return std::unexpected(Errc::Impossible);
  return d;
}

}  // namespace

// Interprets the format on every call, without compiling it.
Errc parse(Parsed& parsed, std::string_view text, std::string_view format) {
  TextParser parser(parsed, text);
  return parser.run(format);
}

// iso_date_ and iso_timestamp_ record whether the format is exactly kIsoDate or kIsoTimestamp.
// compile must run first, because find_plain_shape reads steps_.
FormatProgram::FormatProgram(std::string_view format)
    : format_(format), iso_date_(format == kIsoDate), iso_timestamp_(format == kIsoTimestamp) {
  compile();
  find_plain_shape();
}

// Reads the format as TextParser::run(format) does, recording each item
// instead of matching it. Anything bad in the format ends the program with
// a step that fails.
void FormatProgram::compile() {
  // The reference is valid only until the next push_back.
  const auto add = [&](ItemKind kind, uint8_t code = 0) -> Step& {
    steps_.push_back(Step{static_cast<uint8_t>(kind), code});
    return steps_.back();
  };
  // All literal text goes into literals_, and a step keeps only its offset and size, so steps do
  // not point into format_.
  const auto literal = [&](std::string_view text) {
    Step& step = add(ItemKind::Literal);
    step.offset = static_cast<uint32_t>(literals_.size());
    step.size = static_cast<uint32_t>(text.size());
    literals_ += text;
  };
  const auto space = [&] {
    // Skipping whitespace twice skips what once does.
    if (steps_.empty() || steps_.back().op != static_cast<uint8_t>(ItemKind::Space)) add(ItemKind::Space);
  };
  const auto numeric = [&](Num n, bool long_year) {
    size_t width;
    bool signed_field;
    numeric_shape(n, long_year, width, signed_field);
    Step& step = add(ItemKind::Numeric, static_cast<uint8_t>(n));
    step.sign = signed_field;
    step.width = width == SIZE_MAX ? 0 : static_cast<uint32_t>(width);
  };
  const auto fixed = [&](Fix f) { add(ItemKind::Fixed, static_cast<uint8_t>(f)); };
  const auto items = [&](const auto& list) {
    const size_t count = std::size(list);
    for (size_t i = 0; i < count; ++i) {
      const Item& it = list[i];
      switch (it.kind) {
        case ItemKind::Literal: literal(it.literal); break;
        case ItemKind::Space: space(); break;
        case ItemKind::Numeric:
          // The same long-year rule as TextParser::items.
          numeric(static_cast<Num>(it.code), i + 1 == count || list[i + 1].kind != ItemKind::Numeric);
          break;
        case ItemKind::Fixed: fixed(static_cast<Fix>(it.code)); break;
        case ItemKind::Error: add(ItemKind::Error); break;
      }
    }
  };
  // The Error step makes run return BadFormat once it reaches it, after earlier steps have read
  // the text: "2000-01" with "%Y-%K" matches the year and '-' first.
  const auto bad = [&] { add(ItemKind::Error); };

  const char* f = format_.data();
  const char* const fend = f + format_.size();
  while (f != fend) {
    if (*f == '%') {
      ++f;
      if (f == fend) return bad();
      char specifier = *f++;
      bool pad = false;
      if (specifier == '-' || specifier == '0' || specifier == '_' || specifier == '#') {
        const bool alternate = specifier == '#';
        pad = !alternate;
        if (f == fend) return bad();
        specifier = *f++;
        if (alternate) {
          if (specifier != 'z') return bad();
          fixed(Fix::TimezoneOffsetPermissive);
          continue;
        }
      }
      const std::optional<Num> specified = numeric_specifier(specifier);
      const bool is_num = specified.has_value();
      const Num n = specified.value_or(Num{});
      if (is_num) {
        const char* next = f;
        while (next != fend && (*next == ' ' || *next == '\t' || *next == '\n')) ++next;
        // The same look-ahead as TextParser::run, fixed at compile time.
        numeric(n, next == fend || *next != '%');
        continue;
      }
      if (pad) return bad();
      switch (specifier) {
        case 'A': fixed(Fix::LongWeekdayName); break;
        case 'B': fixed(Fix::LongMonthName); break;
        case 'D':
        case 'x': items(kDateSlash); break;
        case 'F': items(kDateIso); break;
        case 'P':
        case 'p': fixed(Fix::AmPm); break;
        case 'R': items(kHourMinute); break;
        case 'T':
        case 'X': items(kTime); break;
        case 'Z': fixed(Fix::TimezoneName); break;
        case 'a': fixed(Fix::ShortWeekdayName); break;
        case 'b':
        case 'h': fixed(Fix::ShortMonthName); break;
        case 'c': items(kDateTime); break;
        case 'n':
        case 't': space(); break;
        case 'r': items(kTime12); break;
        case 'v': items(kDayMonthYear); break;
        case 'z': fixed(Fix::TimezoneOffset); break;
        case '+': fixed(Fix::Rfc3339); break;
        case '%': literal("%"); break;
        case ':': {
          const std::string_view rest(f, static_cast<size_t>(fend - f));
          if (rest.starts_with("::z")) {
            f += 3;
          } else if (rest.starts_with(":z")) {
            f += 2;
          } else if (rest.starts_with("z")) {
            f += 1;
          } else {
            return bad();
          }
          fixed(Fix::TimezoneOffset);
          break;
        }
        case '.':
        case '3':
        case '6':
        case '9': {
          if (f == fend) return bad();
          char width = specifier;
          if (specifier == '.') {
            width = *f++;
            if (width == 'f') {
              fixed(Fix::DotNanosecond);
              break;
            }
            if (width != '3' && width != '6' && width != '9') return bad();
            if (f == fend) return bad();
          }
          if (*f++ != 'f') return bad();
          if (specifier == '.') {
            fixed(Fix::DotNanosecond);
          } else {
            fixed(width == '3' ? Fix::Nanosecond3NoDot : width == '6' ? Fix::Nanosecond6NoDot : Fix::Nanosecond9NoDot);
          }
          break;
        }
        default: return bad();
      }
    } else if (size_t n = whitespace_len(f, fend)) {
      f += n;
      while (size_t m = whitespace_len(f, fend)) f += m;
      // Any run of format whitespace becomes a single Space step, since the skip takes a run of
      // any length.
      space();
    } else {
      const char* start = f;
      while (f != fend && *f != '%' && whitespace_len(f, fend) == 0) ++f;
      literal(std::string_view(start, static_cast<size_t>(f - start)));
    }
  }
}

namespace {

// The fields of the plain shape, as bits of a mask.
enum PlainField : uint8_t { kPYear, kPMonth, kPDay, kPHour, kPMinute, kPSecond, kPFraction, kPOffset, kPNone };

// Maps a step to its plain field. kPNone means the step has none, and only literals and spaces are
// allowed to have none.
PlainField plain_field(uint8_t op, uint8_t code) {
  if (op == static_cast<uint8_t>(ItemKind::Numeric)) {
    switch (static_cast<Num>(code)) {
      case Num::Year: return kPYear;
      case Num::Month: return kPMonth;
      case Num::Day: return kPDay;
      case Num::Hour: return kPHour;
      case Num::Minute: return kPMinute;
      case Num::Second: return kPSecond;
      default: return kPNone;
    }
  }
  if (op == static_cast<uint8_t>(ItemKind::Fixed)) {
    switch (static_cast<Fix>(code)) {
      case Fix::DotNanosecond: return kPFraction;
      case Fix::TimezoneOffset: return kPOffset;
      default: return kPNone;
    }
  }
  return kPNone;
}

}  // namespace

// Gives up unless every step is a literal, a space or one plain field, with no field twice. Fields
// are assigned to steps only once that holds. The date must be all of year, month and day or none
// of them, a time needs hour and minute, and a fraction needs seconds. "%Y-%m" fails the date
// rule, and a format holding only an offset leaves plain_ at 0.
void FormatProgram::find_plain_shape() {
  unsigned seen = 0;
  for (const Step& step : steps_) {
    if (step.op == static_cast<uint8_t>(ItemKind::Literal) || step.op == static_cast<uint8_t>(ItemKind::Space))
      continue;
    const PlainField field = plain_field(step.op, step.code);
    if (field == kPNone || (seen >> field & 1)) return;
    seen |= 1u << field;
  }
  for (Step& step : steps_) step.field = plain_field(step.op, step.code);
  const auto has = [&](PlainField f) { return (seen >> f & 1) != 0; };
  // The time mask covers hour, minute, second and fraction. The offset lies outside both masks.
  const unsigned date = seen & 0b111, time = seen & 0b1111000;
  if ((date != 0 && date != 0b111) || (time != 0 && (!has(kPHour) || !has(kPMinute))) ||
      (has(kPFraction) && !has(kPSecond)))
    return;
  plain_ = (date != 0 ? kPlainDate : 0) | (time != 0 ? kPlainTime : 0);
  if (plain_ != 0) find_layout();
}

// Builds a template of fixed positions: each number at its exact width (year 4, others 2), each
// Space a single ' ', and a fraction only as the last step. "%Y-%m-%d" gives "0000-00-00", size
// 10, with the year at 0, the month at 5 and the day at 8. An offset step, or a text of any other
// width, has to go through read_steps.
void FormatProgram::find_layout() {
  Layout layout;
  std::string bytes;
  std::string literal;  // 1 where bytes holds a literal byte
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    switch (static_cast<ItemKind>(step.op)) {
      case ItemKind::Literal:
        bytes.append(literals_, step.offset, step.size);
        literal.append(step.size, 1);
        break;
      case ItemKind::Space:
        // One space, then never whitespace (literals start with none), is
        // exactly what the skip takes.
        bytes += ' ';
        literal += '\1';
        break;
      case ItemKind::Numeric: {
        const uint8_t width = step.field == kPYear ? 4 : 2;
        // A year of any length stops at four digits only before a non-digit.
        if (step.width == 0 && i + 1 < steps_.size()) {
          const Step& next = steps_[i + 1];
          if (next.op == static_cast<uint8_t>(ItemKind::Numeric) ||
              (next.op == static_cast<uint8_t>(ItemKind::Literal) && is_digit(literals_[next.offset])))
            return;
        }
        layout.position[step.field] = static_cast<uint8_t>(bytes.size());
        layout.width[step.field] = width;
        bytes.append(width, '0');
        literal.append(width, 0);
        break;
      }
      case ItemKind::Fixed:
        if (step.field != kPFraction || i + 1 != steps_.size()) return;
        layout.fraction = true;
        break;
      case ItemKind::Error: return;
    }
  }
  // Four 8-byte chunks hold at most 32 bytes, the size of read_layout's values.
  if (bytes.empty() || bytes.size() > 32) return;
  layout.size = static_cast<uint8_t>(bytes.size());
  for (size_t chunk = 0; chunk < 4; ++chunk) {
    for (size_t b = 0; b < 8; ++b) {
      const size_t at = chunk * 8 + b;
      // Bytes past the end are loaded as zeros and compared as such.
      const bool is_literal = at >= bytes.size() || literal[at] != 0;
      if (!is_literal) continue;
      const uint64_t value = at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0;
      layout.literal_mask[chunk] |= uint64_t{0xFF} << (8 * b);
      layout.literal_bytes[chunk] |= value << (8 * b);
    }
  }
  layout_ = layout;
}

// The text must be exactly the layout's size, or that size plus '.' and 1 to 9 digits when the
// layout ends in a fraction. Literal bytes must match exactly. The rest, with the literal
// positions replaced by '0', go through eight_digits, and subtracting '0' from each byte leaves
// each digit's value in its position.
bool FormatProgram::read_layout(std::string_view text, int64_t* fields) const {
  const size_t n = layout_.size;
  if (n == 0 || text.size() < n) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  uint64_t nano = 0;
  if (text.size() > n) {
    // Example: "2023-12-24 18:30:15.5" against a layout of 19 bytes leaves 1 digit, so the
    // fraction is 5 * 100000000 ns.
    const size_t digits = text.size() - n - 1;
    if (!layout_.fraction || p[n] != '.' || digits == 0 || digits > 9 ||
        !plank::detail::digits_value(p + n + 1, digits, nano))
      return false;
    nano *= kNanoScale[digits];
  }
  constexpr uint64_t kZeros = 0x3030303030303030ULL;
  uint8_t values[32];
  for (size_t chunk = 0; chunk * 8 < n; ++chunk) {
    const size_t rest = n - chunk * 8;
    uint64_t w = 0;
    if (rest >= 8) {
      std::memcpy(&w, p + chunk * 8, 8);
    } else if (n >= 8) {
      // The last bytes, loaded from the end and shifted down.
      std::memcpy(&w, p + n - 8, 8);
      w >>= 8 * (8 - rest);
    } else {
      // Fewer than 8 bytes in total are gathered one at a time, so nothing past the text is read.
      for (size_t b = 0; b < rest; ++b) w |= uint64_t{p[b]} << (8 * b);
    }
    const uint64_t mask = layout_.literal_mask[chunk];
    if ((w & mask) != layout_.literal_bytes[chunk]) return false;
    const uint64_t digits = (w & ~mask) | (kZeros & mask);
    if (!plank::detail::eight_digits(digits)) return false;
    const uint64_t v = digits - kZeros;
    std::memcpy(values + chunk * 8, &v, 8);
  }
  // Fields the layout lacks have width 0 and keep the caller's zero.
  for (size_t f = 0; f < 6; ++f) {
    const uint8_t* d = values + layout_.position[f];
    if (layout_.width[f] == 2) {
      fields[f] = d[0] * 10 + d[1];
    } else if (layout_.width[f] == 4) {
      fields[f] = d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3];
    }
  }
  fields[kPFraction] = static_cast<int64_t>(nano);
  return true;
}

// A plain walk of the steps: literals match exactly, and numbers take no sign or leading
// whitespace. Any doubt returns false, so no errors are reported here.
bool FormatProgram::read_steps(std::string_view text, int64_t* v) const {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (const Step& step : steps_) {
    switch (static_cast<ItemKind>(step.op)) {
      case ItemKind::Literal: {
        const char* literal = literals_.data() + step.offset;
        if (static_cast<size_t>(end - p) < step.size ||
            (step.size == 1 ? *p != *literal : std::memcmp(p, literal, step.size) != 0))
          return false;
        p += step.size;
        break;
      }
      case ItemKind::Space: p = skip_whitespace(p, end); break;
      case ItemKind::Numeric: {
        // Digits only, no sign or whitespace first. A year of any length
        // stops at ten digits here, which are out of range anyway.
        const size_t available = static_cast<size_t>(end - p);
        const size_t max = step.width == 0 ? 10 : step.width;
        const size_t limit = max < available ? max : available;
        int64_t n = 0;
        size_t i = 0;
        for (; i < limit; ++i) {
          const unsigned d = static_cast<unsigned char>(p[i]) - '0';
          if (d > 9) break;
          n = n * 10 + d;
        }
        if (i == 0 || i == 10) return false;
        p += i;
        v[step.field] = n;
        break;
      }
      case ItemKind::Fixed:
        if (step.field == kPFraction) {
          if (p != end && *p == '.') {
            ++p;
            const size_t available = static_cast<size_t>(end - p);
            const size_t limit = available < 9 ? available : 9;
            int64_t n = 0;
            size_t i = 0;
            for (; i < limit; ++i) {
              const unsigned d = static_cast<unsigned char>(p[i]) - '0';
              if (d > 9) break;
              n = n * 10 + d;
            }
            if (i == 0) return false;
            p += i;
            // Like scan_fraction: scaled by the number of digits read, with further digits
            // skipped.
            v[kPFraction] = n * kNanoScale[i];
            while (p != end && is_digit(*p)) ++p;
          }
        } else {  // [+-]hh[:]mm
          // At least "+hhmm" must remain, so the read at p after the hours stays in bounds. At
          // most one colon is taken, and the minutes run 00 to 59.
          if (end - p < 5 || (*p != '+' && *p != '-')) return false;
          const bool negative = *p == '-';
          if (!is_digit(p[1]) || !is_digit(p[2])) return false;
          const int hours = (p[1] - '0') * 10 + (p[2] - '0');
          p += 3;
          if (*p == ':') ++p;
          if (end - p < 2 || p[0] < '0' || p[0] > '5' || !is_digit(p[1])) return false;
          const int seconds = hours * 3600 + ((p[0] - '0') * 10 + (p[1] - '0')) * 60;
          p += 2;
          v[kPOffset] = negative ? -seconds : seconds;
        }
        break;
      case ItemKind::Error: return false;
    }
  }
  // Text left over fails, as it does in run.
  return p == end;
}

// v starts at zero, so fields the format lacks read as 0, such as the seconds of "%H:%M". The date
// is range-checked here, including the length of February. A fraction of at most 999999999 fits in
// uint32_t.
bool FormatProgram::read_plain(std::string_view text, Plain& out) const {
  if (plain_ == 0) return false;
  int64_t v[kPNone] = {};
  // The layout refuses texts of another width, such as "2000-1-5". read_steps then tries the same
  // text.
  if (!read_layout(text, v) && !read_steps(text, v)) return false;
  if (plain_ & kPlainDate) {
    const int64_t year = v[kPYear], month = v[kPMonth], day = v[kPDay];
    if (!year_in_range(year) || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    out.date = CivilDate{static_cast<int32_t>(year), static_cast<uint8_t>(month), static_cast<uint8_t>(day)};
  }
  // A leap second (60) is left to run().
  if (v[kPHour] > 23 || v[kPMinute] > 59 || v[kPSecond] > 59) return false;
  out.time = CivilTime{static_cast<uint8_t>(v[kPHour]), static_cast<uint8_t>(v[kPMinute]),
                       static_cast<uint8_t>(v[kPSecond]), static_cast<uint32_t>(v[kPFraction])};
  out.offset = static_cast<int32_t>(v[kPOffset]);
  return true;
}

// Replays the compiled steps through TextParser's matchers, so it succeeds or fails as
// TextParser::run does for the same format. The long-year choice was fixed at compile time.
Errc FormatProgram::run(Parsed& parsed, std::string_view text) const {
  TextParser parser(parsed, text);
  for (const Step& step : steps_) {
    switch (static_cast<ItemKind>(step.op)) {
      case ItemKind::Literal: PLANK_TRY(parser.literal({literals_.data() + step.offset, step.size})); break;
      case ItemKind::Space: parser.skip_space(); break;
      case ItemKind::Numeric:
        PLANK_TRY(parser.numeric(static_cast<Num>(step.code), step.width == 0 ? SIZE_MAX : step.width, step.sign));
        break;
      case ItemKind::Fixed: PLANK_TRY(parser.fixed(static_cast<Fix>(step.code))); break;
      case ItemKind::Error: return Errc::BadFormat;
    }
  }
  return parser.at_end() ? Errc::Ok : Errc::TooLong;
}

std::expected<CivilDate, Errc> to_date(const Parsed& parsed) {
  auto d = resolve_date(parsed);
  if (!d) return std::unexpected(d.error());
  return CivilDate{static_cast<int32_t>(d->year), static_cast<uint8_t>(d->month), static_cast<uint8_t>(d->day)};
}

// Both halves of the hour are needed, so a 12-hour hour without AM or PM is not enough. A leap
// second is kept as 59 s plus 10^9 ns: 23:59:60.999999 gives second 59 and 1999999000 ns.
std::expected<CivilTime, Errc> to_time(const Parsed& p) {
  if (!p.has(Parsed::kHourDiv12) || !p.has(Parsed::kHourMod12) || !p.has(Parsed::kMinute))
    return std::unexpected(Errc::NotEnough);
  // The setters keep every field in range; hour_div_12 is 0 or 1.
  CivilTime t{};
  t.hour = static_cast<uint8_t>(p.get(Parsed::kHourDiv12) * 12 + p.get(Parsed::kHourMod12));
  t.minute = static_cast<uint8_t>(p.get(Parsed::kMinute));
  // Seconds may be left out; a fraction without seconds may not.
  const int64_t second = p.has(Parsed::kSecond) ? p.get(Parsed::kSecond) : 0;
  uint32_t nano = 0;
  if (second == 60) {
    t.second = 59;
    nano = 1000000000;
  } else {
    t.second = static_cast<uint8_t>(second);
  }
  if (p.has(Parsed::kNanosecond)) {
    if (!p.has(Parsed::kSecond)) return std::unexpected(Errc::NotEnough);
    nano += static_cast<uint32_t>(p.get(Parsed::kNanosecond));
  }
  t.nanosecond = nano;
  return t;
}

// When both parts resolve, a seconds count that was also read must agree with them. Without a
// count, the date's error is reported before the time's. With a count, out-of-range and impossible
// errors still win. The fields that were missing are rebuilt from the count, and everything is
// resolved again so the fields read are checked against it.
std::expected<CivilDateTime, Errc> to_datetime(const Parsed& parsed) {
  const auto date = to_date(parsed);
  const auto time = to_time(parsed);
  if (date && time) {
    if (parsed.has(Parsed::kTimestamp)) {
      const int64_t ts = days_from_civil(date->year, date->month, date->day) * 86400 + time->hour * 3600 +
                         time->minute * 60 + time->second;
      const int64_t given = parsed.get(Parsed::kTimestamp);
      // A leap second may be written as the next second's count.
      if (given != ts && !(time->nanosecond >= 1000000000 && given == ts + 1)) return std::unexpected(Errc::Impossible);
    }
    return CivilDateTime{*date, *time};
  }
  if (!parsed.has(Parsed::kTimestamp)) return std::unexpected(!date ? date.error() : time.error());

  // Rebuild the missing fields from the seconds count, keeping what was read.
  if ((!date && date.error() == Errc::OutOfRange) || (!time && time.error() == Errc::OutOfRange))
    return std::unexpected(Errc::OutOfRange);
  if ((!date && date.error() == Errc::Impossible) || (!time && time.error() == Errc::Impossible))
    return std::unexpected(Errc::Impossible);
  int64_t ts = parsed.get(Parsed::kTimestamp);
  // Example: "-1000000000" gives day floor(-11574.07) = -11575 and secs -1000000000 + 11575*86400
  // = 80000, which is 22:13:20.
  Day day = Day::of_days(floor_div(ts, 86400));
  if (!year_in_range(day.year)) return std::unexpected(Errc::OutOfRange);
  int64_t secs = ts - day.days * 86400;
  Parsed filled = parsed;
  // When 60 seconds were read, the count must point at second 59 or at the second just after the
  // leap second. The second is not overwritten, because it is already set.
  if (filled.has(Parsed::kSecond) && filled.get(Parsed::kSecond) == 60) {
    const int64_t sec = secs % 60;
    if (sec == 0) {
      // The count names the second after the leap second.
      --ts;
      day = Day::of_days(floor_div(ts, 86400));
      if (!year_in_range(day.year)) return std::unexpected(Errc::OutOfRange);
      secs = ts - day.days * 86400;
    } else if (sec != 59) {
      return std::unexpected(Errc::Impossible);
    }
  } else if (Errc e = set_number(filled, Num::Second, secs % 60); e != Errc::Ok) {
    return std::unexpected(e);
  }
  // Year, ordinal, hour and minute are written through set_number, and to_date then checks any
  // month, day or weekday that was read against the rebuilt day.
  for (auto [n, v] : {std::pair{Num::Year, day.year}, std::pair{Num::Ordinal, day.ordinal()},
                      std::pair{Num::Hour, secs / 3600}, std::pair{Num::Minute, secs / 60 % 60}}) {
    if (Errc e = set_number(filled, n, v); e != Errc::Ok) return std::unexpected(e);
  }
  const auto d2 = to_date(filled);
  if (!d2) return std::unexpected(d2.error());
  const auto t2 = to_time(filled);
  if (!t2) return std::unexpected(t2.error());
  return CivilDateTime{*d2, *t2};
}

#undef PLANK_TRY

}  // namespace plank::datetime
