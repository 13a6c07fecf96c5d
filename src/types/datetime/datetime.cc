#include "types/datetime/datetime.h"

#include <memory>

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

std::expected<int32_t, Failure> parse_date(std::string_view text, std::string_view format) {
  if (text == "infinity") return INT32_MAX;
  if (text == "-infinity") return INT32_MIN;
  if (text == "epoch") return kDateEpoch1970;
  Parsed parsed;
  if (Errc e = parse(parsed, text, format); e != Errc::Ok) return std::unexpected(Failure::of(e));
  const auto date = to_date(parsed);
  if (!date) return std::unexpected(Failure::of(date.error()));
  return static_cast<int32_t>(date2j(date->year, date->month, date->day) - kPostgresEpochJdate);
}

std::expected<int64_t, Failure> parse_time(std::string_view text, std::string_view format) {
  Parsed parsed;
  if (Errc e = parse(parsed, text, format); e != Errc::Ok) return std::unexpected(Failure::of(e));
  const auto time = to_time(parsed);
  if (!time) return std::unexpected(Failure::of(time.error()));
  return time_usecs(*time);
}

std::expected<TimeTzValue, Failure> parse_time_tz(std::string_view text, std::string_view format) {
  Parsed parsed;
  if (Errc e = parse(parsed, text, format); e != Errc::Ok) return std::unexpected(Failure::of(e));
  const auto time = to_time(parsed);
  if (!time) return std::unexpected(Failure::of(time.error()));
  // The server keeps the zone as seconds west of UTC.
  const int64_t east = parsed.has(Parsed::kOffset) ? parsed.get(Parsed::kOffset) : 0;
  return TimeTzValue{time_usecs(*time), static_cast<int32_t>(-east)};
}

std::expected<int64_t, Failure> parse_timestamp(std::string_view text, std::string_view format) {
  if (text == "infinity") return INT64_MAX;
  if (text == "-infinity") return INT64_MIN;
  if (text == "epoch") return kTimestampEpoch1970;
  Parsed parsed;
  if (Errc e = parse(parsed, text, format); e != Errc::Ok) return std::unexpected(Failure::of(e));
  // An offset read by the format does not shift the value (the column has no zone).
  const auto dt = to_datetime(parsed);
  if (!dt) return std::unexpected(Failure::of(dt.error()));
  const auto ts = to_timestamp(dt->date, time_usecs(dt->time));
  if (!ts) return std::unexpected(Failure::of(ts.error()));
  return *ts;
}

std::expected<Value, ErrorPtr> parse_datetime(std::string_view text, const PgType& type) {
  const std::string_view format = type.format;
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
