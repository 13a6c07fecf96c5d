#include "types/datetime/datetime.h"

#include <cstring>
#include <memory>

#include "types/int_parse.h"

namespace plank::datetime {

std::string TimestampError::message() const {
  switch (kind_) {
    case Kind::JulianDayOverflow: return "Overflow in Julian-day routines";
    case Kind::TimestampMajorOverflow: return "Timestamp major overflow";
    case Kind::JustBarelyOverflow: return "Just-barely overflow";
    case Kind::JustOutOfRangeTimestamp: return "Just-out-of-range timestamp";
  }
  return {};
}

ErrorPtr Failure::to_error() const {
  if (source == Source::Timestamp) return std::make_unique<TimestampError>(timestamp);
  return std::make_unique<DateTimeParseError>(parse);
}

int64_t date2j(int64_t year, int64_t month, int64_t day) {
  if (month > 2) {
    month += 1;
    year += 4800;
  } else {
    month += 13;
    year += 4799;
  }
  const int64_t century = year / 100;
  return year * 365 - 32167 + year / 4 - century + century / 4 + 7834 * month / 256 + day;
}

int64_t time_usecs(const CivilTime& t) {
  return ((t.hour * 60 + t.minute) * 60 + int64_t{t.second}) * 1000000 + t.nanosecond / 1000;
}

std::expected<int64_t, TimestampError::Kind> to_timestamp(const CivilDate& date, int64_t time) {
  using K = TimestampError::Kind;
  // The Julian-day routines start at 24 November 4714 BC; only the lower end
  // is reachable with the years a text can name.
  if (!(date.year > -4713 || (date.year == -4713 && date.month >= 11))) return std::unexpected(K::JulianDayOverflow);
  const int64_t days = date2j(date.year, date.month, date.day) - kPostgresEpochJdate;
  int64_t result = 0;
  if (__builtin_mul_overflow(days, kUsecsPerDay, &result)) return std::unexpected(K::TimestampMajorOverflow);
  if (__builtin_add_overflow(result, time, &result) || (days > 0 && result < 0))
    return std::unexpected(K::JustBarelyOverflow);
  if (result < kMinTimestamp || result >= kEndTimestamp) return std::unexpected(K::JustOutOfRangeTimestamp);
  return result;
}

namespace {

// The default formats (FormatProgram::kIsoDate, kIsoTimestamp) are read far
// more often than any other. Texts in their plain shape (four-digit year,
// two-digit fields, one space, a fraction of up to nine digits) are read here
// directly; everything else, including every text that fails, goes to the
// general parser, which then decides.

inline bool two_digits(const char* p, int& out) {
  const unsigned a = static_cast<unsigned char>(p[0]) - '0', b = static_cast<unsigned char>(p[1]) - '0';
  out = static_cast<int>(a * 10 + b);
  return a <= 9 && b <= 9;
}

// Eight bytes at p that hold digits except where `separators` (a word with
// the separator characters in their bytes and zero bytes elsewhere) says; on
// success `values` has each digit's value in its byte. One test for the lot.
template <uint64_t kSeparators>
[[gnu::always_inline]] inline bool digit_word(const char* p, uint64_t& values) {
  constexpr uint64_t separators = kSeparators;
  constexpr uint64_t mask = [] {
    uint64_t m = 0;
    for (int i = 0; i < 8; ++i) m |= (kSeparators >> (8 * i) & 0xFF) != 0 ? uint64_t{0xFF} << (8 * i) : 0;
    return m;
  }();
  uint64_t w;
  std::memcpy(&w, p, 8);
  if ((w & mask) != separators) return false;
  constexpr uint64_t kZeros = 0x3030303030303030ULL;
  w = (w & ~mask) | (kZeros & mask);
  if (!plank::detail::eight_digits(w)) return false;
  values = w - kZeros;
  return true;
}

inline int byte_at(uint64_t w, int i) { return static_cast<int>(w >> (8 * i) & 0xFF); }

// "YYYY-MM-DD" naming a real date.
bool plain_date(const char* p, CivilDate& out) {
  uint64_t v;
  int d;
  if (!digit_word<0x2D00002D00000000ULL>(p, v) || !two_digits(p + 8, d)) return false;  // "YYYY-MM-", "DD"
  const int year = byte_at(v, 0) * 1000 + byte_at(v, 1) * 100 + byte_at(v, 2) * 10 + byte_at(v, 3);
  const int m = byte_at(v, 5) * 10 + byte_at(v, 6);
  static constexpr int8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (d > kDays[m - 1] + (m == 2 && leap)) return false;
  out = CivilDate{year, static_cast<uint8_t>(m), static_cast<uint8_t>(d)};
  return true;
}

constexpr int64_t kNanoScale[10] = {0, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};

// "YYYY-MM-DD HH:MM:SS" with an optional "." and 1..9 digits; microseconds of
// the day in `time`. A leap second (60) is left to the general parser.
bool plain_timestamp(std::string_view text, CivilDate& date, int64_t& time) {
  if (text.size() < 19 || text.size() == 20 || text.size() > 29) return false;
  const char* p = text.data();
  uint64_t v;
  if (!plain_date(p, date) || p[10] != ' ' || !digit_word<0x00003A00003A0000ULL>(p + 11, v))
    return false;  // "HH:MM:SS"
  const int h = byte_at(v, 0) * 10 + byte_at(v, 1);
  const int mi = byte_at(v, 3) * 10 + byte_at(v, 4);
  const int sec = byte_at(v, 6) * 10 + byte_at(v, 7);
  if (h > 23 || mi > 59 || sec > 59) return false;
  uint64_t nano = 0;
  if (text.size() > 19) {
    const size_t digits = text.size() - 20;
    if (p[19] != '.' || !plank::detail::digits_value(reinterpret_cast<const uint8_t*>(p + 20), digits, nano))
      return false;
    nano *= kNanoScale[digits];
  }
  time = ((int64_t{h} * 60 + mi) * 60 + sec) * 1000000 + static_cast<int64_t>(nano / 1000);
  return true;
}

// The server's first day, 24 November 4714 BC (Julian day 0): its date
// input rejects anything earlier, as out of range like the years after its
// last day.
bool before_first_server_day(const CivilDate& d) {
  return d.year < -4713 || (d.year == -4713 && (d.month < 11 || (d.month == 11 && d.day < 24)));
}

// The server rejects a UTC offset of 16 hours or more in every date and time
// input, even where the offset is then ignored.
constexpr int64_t kMaxOffsetSeconds = 16 * 3600 - 1;

// The parser, then the checks on the fields read that the server adds.
Errc read_fields(Parsed& parsed, std::string_view text, const FormatProgram& format) {
  if (Errc e = format.run(parsed, text); e != Errc::Ok) return e;
  if (parsed.has(Parsed::kOffset) &&
      (parsed.get(Parsed::kOffset) > kMaxOffsetSeconds || parsed.get(Parsed::kOffset) < -kMaxOffsetSeconds))
    return Errc::OutOfRange;
  return Errc::Ok;
}

// The format's plain reading of the text, when it has one and the offset is
// one the server takes.
bool read_plain(const FormatProgram& format, std::string_view text, FormatProgram::Plain& out) {
  return format.read_plain(text, out) && out.offset <= kMaxOffsetSeconds && out.offset >= -kMaxOffsetSeconds;
}

// A type built without a format reads fields with the empty format.
const FormatProgram& program_of(const PgType& type) {
  static const FormatProgram kEmpty("");
  const FormatProgram* program = type.format.program();
  return program != nullptr ? *program : kEmpty;
}

}  // namespace

std::expected<int32_t, Failure> parse_date(std::string_view text, const FormatProgram& format) {
  if (CivilDate date; text.size() == 10 && format.is_iso_date() && plain_date(text.data(), date))
    return static_cast<int32_t>(date2j(date.year, date.month, date.day) - kPostgresEpochJdate);
  if (text == "infinity") return INT32_MAX;
  if (text == "-infinity") return INT32_MIN;
  if (text == "epoch") return kDateEpoch1970;
  CivilDate date;
  if (FormatProgram::Plain plain; format.reads_plain_date() && read_plain(format, text, plain)) {
    date = plain.date;
  } else {
    Parsed parsed;
    if (Errc e = read_fields(parsed, text, format); e != Errc::Ok) return std::unexpected(Failure::of(e));
    const auto read = to_date(parsed);
    if (!read) return std::unexpected(Failure::of(read.error()));
    date = *read;
  }
  if (before_first_server_day(date)) return std::unexpected(Failure::of(Errc::OutOfRange));
  return static_cast<int32_t>(date2j(date.year, date.month, date.day) - kPostgresEpochJdate);
}

std::expected<int64_t, Failure> parse_time(std::string_view text, const FormatProgram& format) {
  if (FormatProgram::Plain plain; format.reads_plain_time() && read_plain(format, text, plain))
    return time_usecs(plain.time);
  Parsed parsed;
  if (Errc e = read_fields(parsed, text, format); e != Errc::Ok) return std::unexpected(Failure::of(e));
  const auto time = to_time(parsed);
  if (!time) return std::unexpected(Failure::of(time.error()));
  return time_usecs(*time);
}

std::expected<TimeTzValue, Failure> parse_time_tz(std::string_view text, const FormatProgram& format) {
  // The server keeps the zone as seconds west of UTC.
  if (FormatProgram::Plain plain; format.reads_plain_time() && read_plain(format, text, plain))
    return TimeTzValue{time_usecs(plain.time), -plain.offset};
  Parsed parsed;
  if (Errc e = read_fields(parsed, text, format); e != Errc::Ok) return std::unexpected(Failure::of(e));
  const auto time = to_time(parsed);
  if (!time) return std::unexpected(Failure::of(time.error()));
  const int64_t east = parsed.has(Parsed::kOffset) ? parsed.get(Parsed::kOffset) : 0;
  return TimeTzValue{time_usecs(*time), static_cast<int32_t>(-east)};
}

std::expected<int64_t, Failure> parse_timestamp(std::string_view text, const FormatProgram& format) {
  int64_t time = 0;
  if (CivilDate date; format.is_iso_timestamp() && plain_timestamp(text, date, time)) {
    // Four-digit years are always within range; the checks stay the server's.
    const auto ts = to_timestamp(date, time);
    if (!ts) return std::unexpected(Failure::of(ts.error()));
    return *ts;
  }
  if (text == "infinity") return INT64_MAX;
  if (text == "-infinity") return INT64_MIN;
  if (text == "epoch") return kTimestampEpoch1970;
  if (FormatProgram::Plain plain;
      format.reads_plain_date() && format.reads_plain_time() && read_plain(format, text, plain)) {
    const auto ts = to_timestamp(plain.date, time_usecs(plain.time));
    if (!ts) return std::unexpected(Failure::of(ts.error()));
    return *ts;
  }
  Parsed parsed;
  if (Errc e = read_fields(parsed, text, format); e != Errc::Ok) return std::unexpected(Failure::of(e));
  // An offset read by the format does not shift the value (the column has no zone).
  const auto dt = to_datetime(parsed);
  if (!dt) return std::unexpected(Failure::of(dt.error()));
  const auto ts = to_timestamp(dt->date, time_usecs(dt->time));
  if (!ts) return std::unexpected(Failure::of(ts.error()));
  return *ts;
}

bool parse_datetime_into(std::string_view text, const PgType& type, Value& out) {
  const FormatProgram& format = program_of(type);
  switch (type.kind) {
    case PgTypeKind::Date: {
      auto r = parse_date(text, format);
      if (!r) return false;
      out.kind = ValueKind::Date;
      out.i32 = *r;
      return true;
    }
    case PgTypeKind::Time: {
      auto r = parse_time(text, format);
      if (!r) return false;
      out.kind = ValueKind::Time;
      out.i64 = *r;
      return true;
    }
    case PgTypeKind::TimeTz: {
      auto r = parse_time_tz(text, format);
      if (!r) return false;
      out.kind = ValueKind::TimeTz;
      out.timetz = *r;
      return true;
    }
    case PgTypeKind::Timestamp: {
      auto r = parse_timestamp(text, format);
      if (!r) return false;
      out.kind = ValueKind::Timestamp;
      out.i64 = *r;
      return true;
    }
    default: return false;
  }
}

std::expected<Value, ErrorPtr> parse_datetime(std::string_view text, const PgType& type) {
  const FormatProgram& format = program_of(type);
  switch (type.kind) {
    case PgTypeKind::Date: {
      auto r = parse_date(text, format);
      if (!r) return std::unexpected(r.error().to_error());
      return Value::date(*r);
    }
    case PgTypeKind::Time: {
      auto r = parse_time(text, format);
      if (!r) return std::unexpected(r.error().to_error());
      return Value::time(*r);
    }
    case PgTypeKind::TimeTz: {
      auto r = parse_time_tz(text, format);
      if (!r) return std::unexpected(r.error().to_error());
      return Value::time_tz(r->time, r->zone);
    }
    case PgTypeKind::Timestamp: {
      auto r = parse_timestamp(text, format);
      if (!r) return std::unexpected(r.error().to_error());
      return Value::timestamp(*r);
    }
    default: break;
  }
  return std::unexpected(make_error<MessageError>("not a date or time column: " + type.sql_name()));
}

}  // namespace plank::datetime
