#include "types/convert.h"

#include <cstring>
#include <string_view>

#include "types/datetime/datetime.h"
#include "types/float_parse.h"
#include "types/int_parse.h"
#include "types/numeric/numeric.h"
#include "types/utf8.h"
#include "types/uuid_parse.h"

namespace plank {

ParseError ParseError::unexpected_null(std::string column_name) {
  return ParseError(Kind::UnexpectedNull, std::move(column_name), nullptr);
}

ParseError ParseError::parse_field_value(std::string field, TypeError source) {
  return ParseError(Kind::ParseFieldValue, std::move(field), std::make_unique<TypeError>(std::move(source)));
}

std::string ParseError::message() const {
  switch (kind_) {
    case Kind::UnexpectedNull: return "Unexpected NULL. Column name: '" + name_ + "'";
    case Kind::ParseFieldValue: return "Failed parsing of field " + name_;
  }
  return {};
}

ValueKind value_kind_of(PgTypeKind kind) {
  switch (kind) {
    case PgTypeKind::Bool: return ValueKind::Bool;
    case PgTypeKind::Integer: return ValueKind::Integer;
    case PgTypeKind::Varchar: return ValueKind::Varchar;
    case PgTypeKind::SmallInt: return ValueKind::SmallInt;
    case PgTypeKind::BigInt: return ValueKind::BigInt;
    case PgTypeKind::Real: return ValueKind::Real;
    case PgTypeKind::DoublePrecision: return ValueKind::DoublePrecision;
    case PgTypeKind::Numeric: return ValueKind::Numeric;
    case PgTypeKind::NumericPS: return ValueKind::NumericPS;
    case PgTypeKind::Oid: return ValueKind::Oid;
    case PgTypeKind::SmallSerial: return ValueKind::SmallSerial;
    case PgTypeKind::Serial: return ValueKind::Serial;
    case PgTypeKind::BigSerial: return ValueKind::BigSerial;
    case PgTypeKind::VarcharN: return ValueKind::VarcharN;
    case PgTypeKind::CharN: return ValueKind::CharN;
    case PgTypeKind::Text: return ValueKind::Text;
    case PgTypeKind::Date: return ValueKind::Date;
    case PgTypeKind::Timestamp: return ValueKind::Timestamp;
    case PgTypeKind::Time: return ValueKind::Time;
    case PgTypeKind::TimeTz: return ValueKind::TimeTz;
    case PgTypeKind::UUID: return ValueKind::UUID;
    case PgTypeKind::Bytea: return ValueKind::Bytea;
    case PgTypeKind::Xml: return ValueKind::Xml;
  }
  return ValueKind::Text;
}

namespace {

using Result = std::expected<OptValue, ParseError>;

std::string_view as_string_view(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Failures build their strings here, away from the success path.

[[gnu::cold, gnu::noinline]] std::unexpected<ParseError> value_error(std::span<const uint8_t> bytes,
                                                                      const Column& column, ErrorPtr source) {
  return std::unexpected(ParseError::parse_field_value(
      column.name, TypeError::parse_value(utf8::lossy_string(bytes), column.type, std::move(source))));
}

[[gnu::cold, gnu::noinline]] std::unexpected<ParseError> value_error(std::span<const uint8_t> bytes,
                                                                      const Column& column,
                                                                      std::string message) {
  return value_error(bytes, column, make_error<MessageError>(std::move(message)));
}

[[gnu::cold, gnu::noinline]] std::unexpected<ParseError> invalid_utf8_error(std::span<const uint8_t> bytes,
                                                                             const Column& column, size_t index) {
  return value_error(bytes, column, "invalid UTF-8 near byte index " + std::to_string(index));
}

[[gnu::cold, gnu::noinline]] std::unexpected<ParseError> length_error(std::span<const uint8_t> bytes,
                                                                       const Column& column, size_t detected) {
  return value_error(bytes, column,
                     "Too many chars. Maximal: " + std::to_string(column.type.length) +
                         ". Detected: " + std::to_string(detected) + ".");
}

[[gnu::cold, gnu::noinline]] std::unexpected<ParseError> bool_error(std::span<const uint8_t> bytes,
                                                                     const Column& column) {
  return std::unexpected(
      ParseError::parse_field_value(column.name, TypeError::unsupported_bool_identifier(utf8::lossy_string(bytes))));
}

[[gnu::cold, gnu::noinline]] std::unexpected<ParseError> uuid_failure(std::span<const uint8_t> bytes,
                                                                       const Column& column) {
  return value_error(bytes, column, uuid_error(bytes).message());
}

// Not cold: nullable columns are often mostly NULL.
void null_field(const Column& column, Result& result) {
  if (column.not_null) {
    result = std::unexpected(ParseError::unexpected_null(column.name));
  } else {
    result->reset();
  }
}

bool text_is(std::span<const uint8_t> bytes, std::string_view word) {
  return std::memcmp(bytes.data(), word.data(), word.size()) == 0;
}

// The converters below write straight into the caller's result: `value` is
// the Value inside `result`, or they replace `result` by an error. Building a
// Value elsewhere and copying it in costs more than the parse of a short
// integer (the copy reloads freshly stored bytes with wider loads).

void set_bool(Value& value, bool b) {
  value.kind = ValueKind::Bool;
  value.boolean = b;
}

void convert_bool(std::span<const uint8_t> bytes, const Column& column, Result& result, Value& value) {
  // Letters and digits at both ends need no trimming (the usual case).
  auto plain = [](uint8_t b) { return b > ' ' && b < 0x80; };
  const std::span<const uint8_t> t =
      plain(bytes.front()) && plain(bytes.back()) ? bytes : utf8::trim_whitespace(bytes);
  switch (t.size()) {
    case 1:
      switch (t[0]) {
        case 't': case 'T': case '1': case 'y': case 'Y': return set_bool(value, true);
        case 'f': case 'F': case '0': case 'n': case 'N': return set_bool(value, false);
      }
      break;
    case 2:
      if (text_is(t, "on") || text_is(t, "ON")) return set_bool(value, true);
      if (text_is(t, "no") || text_is(t, "NO")) return set_bool(value, false);
      break;
    case 3:
      if (text_is(t, "yes") || text_is(t, "YES")) return set_bool(value, true);
      if (text_is(t, "off") || text_is(t, "OFF")) return set_bool(value, false);
      break;
    case 4:
      if (text_is(t, "true") || text_is(t, "TRUE")) return set_bool(value, true);
      break;
    case 5:
      if (text_is(t, "false") || text_is(t, "FALSE")) return set_bool(value, false);
      break;
  }
  result = bool_error(bytes, column);
}

template <typename T, auto Member>
void convert_int(std::span<const uint8_t> bytes, const Column& column, Result& result, Value& value, ValueKind kind) {
  const IntParseResult<T> r = parse_int<T>(bytes);
  if (r.errc != IntParseErrc::Ok) [[unlikely]] {
    result = value_error(bytes, column, std::string(int_parse_message(r.errc)));
    return;
  }
  value.kind = kind;
  value.*Member = r.value;
}

template <typename T, auto Member>
void convert_float(std::span<const uint8_t> bytes, const Column& column, Result& result, Value& value,
                   ValueKind kind) {
  const std::optional<T> v = parse_float<T>(bytes);
  if (!v) [[unlikely]] {
    result = value_error(bytes, column, "invalid float literal");
    return;
  }
  value.kind = kind;
  value.*Member = *v;
}

void set_bytes(Value& value, ValueKind kind, std::span<const uint8_t> content) {
  // The view must not be null even for empty content: consumers memcpy it.
  static constexpr uint8_t kEmpty[1] = {0};
  value.kind = kind;
  value.data = content.data() ? content.data() : kEmpty;
  value.size = static_cast<uint32_t>(content.size());
}

void convert_text(std::span<const uint8_t> bytes, const Column& column, Result& result, Value& value,
                  ValueKind kind) {
  if (const size_t valid = utf8::valid_up_to(bytes); valid != bytes.size()) [[unlikely]] {
    result = invalid_utf8_error(bytes, column, valid);
    return;
  }
  set_bytes(value, kind, bytes);
}

void convert_varchar_n(std::span<const uint8_t> bytes, const Column& column, Result& result, Value& value) {
  if (const size_t valid = utf8::valid_up_to(bytes); valid != bytes.size()) [[unlikely]] {
    result = invalid_utf8_error(bytes, column, valid);
    return;
  }
  // A text of at most n bytes cannot have more than n characters.
  if (bytes.size() > column.type.length) {
    const size_t chars = utf8::count_chars(bytes);
    if (chars > column.type.length) {
      result = length_error(bytes, column, chars);
      return;
    }
  }
  set_bytes(value, ValueKind::VarcharN, bytes);
}

void convert_char_n(std::span<const uint8_t> bytes, const Column& column, Arena& arena, Result& result,
                    Value& value) {
  if (const size_t valid = utf8::valid_up_to(bytes); valid != bytes.size()) [[unlikely]] {
    result = invalid_utf8_error(bytes, column, valid);
    return;
  }
  const size_t chars = utf8::count_chars(bytes);
  const size_t n = column.type.length;
  if (chars > n) {
    result = length_error(bytes, column, chars);
    return;
  }
  if (chars == n) return set_bytes(value, ValueKind::CharN, bytes);
  const size_t padded = bytes.size() + (n - chars);
  uint8_t* out = arena.allocate(padded);
  std::memcpy(out, bytes.data(), bytes.size());
  std::memset(out + bytes.size(), ' ', padded - bytes.size());
  set_bytes(value, ValueKind::CharN, {out, padded});
}

void convert_uuid(std::span<const uint8_t> bytes, const Column& column, Result& result, Value& value) {
  if (!parse_uuid(bytes, value.uuid)) [[unlikely]] {
    result = uuid_failure(bytes, column);
    return;
  }
  value.kind = ValueKind::UUID;
}

void convert_numeric(std::span<const uint8_t> bytes, const Column& column, Arena& arena, Result& result,
                     Value& value, ValueKind kind) {
  auto body = numeric::parse_numeric_body(as_string_view(bytes), column.type, arena);
  if (!body) [[unlikely]] {
    result = value_error(bytes, column, std::move(body.error()));
    return;
  }
  set_bytes(value, kind, *body);
}

void convert_datetime(std::span<const uint8_t> bytes, const Column& column, Result& result, Value& value) {
  auto parsed = datetime::parse_datetime(as_string_view(bytes), column.type);
  if (!parsed) [[unlikely]] {
    result = value_error(bytes, column, std::move(parsed.error()));
    return;
  }
  value = *parsed;
}

}  // namespace

Result convert_field(std::span<const uint8_t> bytes, bool quoted, const Column& column, Arena& arena) {
  // One result object for every path, so it is built in the caller's slot.
  Result result(std::in_place, std::in_place);
  Value& value = **result;
  const PgTypeKind kind = column.type.kind;
  if (bytes.empty()) {
    const bool empty_text = quoted && (kind == PgTypeKind::Varchar || kind == PgTypeKind::Text);
    if (!empty_text) {
      null_field(column, result);
      return result;
    }
  }
  switch (kind) {
    case PgTypeKind::Bool: convert_bool(bytes, column, result, value); break;
    case PgTypeKind::SmallInt:
      convert_int<int16_t, &Value::i16>(bytes, column, result, value, ValueKind::SmallInt);
      break;
    case PgTypeKind::Integer:
      convert_int<int32_t, &Value::i32>(bytes, column, result, value, ValueKind::Integer);
      break;
    case PgTypeKind::BigInt:
      convert_int<int64_t, &Value::i64>(bytes, column, result, value, ValueKind::BigInt);
      break;
    case PgTypeKind::SmallSerial:
      convert_int<uint16_t, &Value::u16>(bytes, column, result, value, ValueKind::SmallSerial);
      break;
    case PgTypeKind::Serial:
      convert_int<uint32_t, &Value::u32>(bytes, column, result, value, ValueKind::Serial);
      break;
    case PgTypeKind::BigSerial:
      convert_int<uint64_t, &Value::u64>(bytes, column, result, value, ValueKind::BigSerial);
      break;
    case PgTypeKind::Oid:
      convert_int<uint32_t, &Value::u32>(bytes, column, result, value, ValueKind::Oid);
      break;
    case PgTypeKind::Real: convert_float<float, &Value::f32>(bytes, column, result, value, ValueKind::Real); break;
    case PgTypeKind::DoublePrecision:
      convert_float<double, &Value::f64>(bytes, column, result, value, ValueKind::DoublePrecision);
      break;
    case PgTypeKind::Varchar: convert_text(bytes, column, result, value, ValueKind::Varchar); break;
    case PgTypeKind::Text: convert_text(bytes, column, result, value, ValueKind::Text); break;
    case PgTypeKind::Xml: convert_text(bytes, column, result, value, ValueKind::Xml); break;
    case PgTypeKind::VarcharN: convert_varchar_n(bytes, column, result, value); break;
    case PgTypeKind::CharN: convert_char_n(bytes, column, arena, result, value); break;
    case PgTypeKind::Bytea: set_bytes(value, ValueKind::Bytea, bytes); break;
    case PgTypeKind::UUID: convert_uuid(bytes, column, result, value); break;
    case PgTypeKind::Numeric: convert_numeric(bytes, column, arena, result, value, ValueKind::Numeric); break;
    case PgTypeKind::NumericPS: convert_numeric(bytes, column, arena, result, value, ValueKind::NumericPS); break;
    case PgTypeKind::Date:
    case PgTypeKind::Time:
    case PgTypeKind::TimeTz:
    case PgTypeKind::Timestamp: convert_datetime(bytes, column, result, value); break;
  }
  return result;
}

}  // namespace plank
