/*
 * Converts the raw bytes of one text field, together with whether the field was quoted, into a
 * typed Value for a column. It works either one field at a time (convert_field, which returns a
 * ParseError) or for a whole row (convert_row, which returns the index of the first field that
 * failed). Both use convert_into, which writes straight into the caller's OptValue and returns
 * only a bool. When a field fails, field_error runs the same checks again to build the error. Text
 * and bytea values point into the input bytes, while padded char(n) texts and numeric bodies are
 * allocated from the caller's Arena, so a value stays valid only as long as its source does.
 */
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

// A NULL in a NOT NULL column has no cause attached.
ParseError ParseError::unexpected_null(std::string column_name) {
  return ParseError(Kind::UnexpectedNull, std::move(column_name), nullptr);
}

ParseError ParseError::parse_field_value(std::string field, TypeError source) {
  // Wraps the type's error as the owned cause, with the field's name as context.
  return ParseError(Kind::ParseFieldValue, std::move(field), std::make_unique<TypeError>(std::move(source)));
}

std::string ParseError::message() const {
  switch (kind_) {
    case Kind::UnexpectedNull: return "Unexpected NULL. Column name: '" + name_ + "'";
    case Kind::ParseFieldValue: return "Failed parsing of field " + name_;
  }
  return {};
}

// Maps each column type to the value kind of the same name. A kind outside the listed enumerators
// maps to Text.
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

// Views the same bytes as characters, with no copy.
std::string_view as_string_view(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Failures build their strings here, away from the success path.

ParseError value_error(std::span<const uint8_t> bytes, const Column& column, ErrorPtr source) {
  // The field is shown through lossy_string, so even invalid UTF-8 gives a readable message.
  return ParseError::parse_field_value(
      column.name, TypeError::parse_value(utf8::lossy_string(bytes), column.type, std::move(source)));
}

ParseError value_error(std::span<const uint8_t> bytes, const Column& column, std::string message) {
  return value_error(bytes, column, make_error<MessageError>(std::move(message)));
}

bool text_is(std::span<const uint8_t> bytes, std::string_view word) {
  // Reads word.size() bytes of `bytes`. convert_bool calls it only after switching on a matching
  // length. Only all-lowercase or all-uppercase spellings match, so "True" is refused.
  return std::memcmp(bytes.data(), word.data(), word.size()) == 0;
}

// The converters below store straight into the caller's Value and return
// whether the field converted; a failure's error is rebuilt afterwards by
// field_error(), away from this path. Building a Value or a result object
// elsewhere and copying it in costs more than the parse of a short integer.

bool set_bool(Value& value, bool b) {
  value.kind = ValueKind::Bool;
  value.boolean = b;
  return true;
}

bool convert_bool(std::span<const uint8_t> bytes, Value& value) {
  // Letters and digits at both ends need no trimming (the usual case).
  auto plain = [](uint8_t b) { return b > ' ' && b < 0x80; };
  // `bytes` is never empty here, because convert_into turns an empty Bool field into NULL first.
  // Trimming runs only when the first or last byte is a space, a control byte or non-ASCII: " t "
  // becomes "t".
  const std::span<const uint8_t> t = plain(bytes.front()) && plain(bytes.back()) ? bytes : utf8::trim_whitespace(bytes);
  switch (t.size()) {
    case 1:
      switch (t[0]) {
        case 't':
        case 'T':
        case '1':
        case 'y':
        case 'Y': return set_bool(value, true);
        case 'f':
        case 'F':
        case '0':
        case 'n':
        case 'N': return set_bool(value, false);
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
  return false;
}

template <typename T, auto Member>
[[gnu::always_inline]] inline bool convert_int(std::span<const uint8_t> bytes, Value& value, ValueKind kind) {
  // The kind and the parsed number are stored even when parsing fails. Only the return value tells
  // whether the field converted.
  const IntParseResult<T> r = parse_int<T>(bytes);
  value.kind = kind;
  value.*Member = r.value;
  return r.errc == IntParseErrc::Ok;
}

template <typename T, auto Member>
bool convert_float(std::span<const uint8_t> bytes, Value& value, ValueKind kind) {
  // A failed parse leaves value untouched.
  const std::optional<T> v = parse_float<T>(bytes);
  if (!v) [[unlikely]]
    return false;
  value.kind = kind;
  value.*Member = *v;
  return true;
}

bool set_bytes(Value& value, ValueKind kind, std::span<const uint8_t> content) {
  // The view must not be null even for empty content: consumers memcpy it.
  static constexpr uint8_t kEmpty[1] = {0};
  value.kind = kind;
  value.data = content.data() ? content.data() : kEmpty;
  value.size = static_cast<uint32_t>(content.size());
  return true;
}

bool convert_text(std::span<const uint8_t> bytes, Value& value, ValueKind kind) {
  if (!utf8::is_valid_utf8(bytes)) [[unlikely]]
    return false;
  return set_bytes(value, kind, bytes);
}

bool convert_varchar_n(std::span<const uint8_t> bytes, const Column& column, Value& value) {
  if (!utf8::is_valid_utf8(bytes)) [[unlikely]]
    return false;
  // A text of at most n bytes cannot have more than n characters.
  if (bytes.size() > column.type.length && utf8::count_chars(bytes) > column.type.length) return false;
  return set_bytes(value, ValueKind::VarcharN, bytes);
}

bool convert_char_n(std::span<const uint8_t> bytes, const Column& column, Arena& arena, Value& value) {
  if (!utf8::is_valid_utf8(bytes)) [[unlikely]]
    return false;
  const size_t chars = utf8::count_chars(bytes);
  const size_t n = column.type.length;
  if (chars > n) return false;
  // Exactly n characters: the value borrows the input bytes with no copy.
  if (chars == n) return set_bytes(value, ValueKind::CharN, bytes);
  // Short texts are padded with spaces up to n characters in the arena. With n = 3, "ä" (2 bytes,
  // 1 character) becomes 2 + 2 = 4 bytes.
  const size_t padded = bytes.size() + (n - chars);
  uint8_t* out = arena.allocate(padded);
  std::memcpy(out, bytes.data(), bytes.size());
  std::memset(out + bytes.size(), ' ', padded - bytes.size());
  return set_bytes(value, ValueKind::CharN, {out, padded});
}

bool convert_uuid(std::span<const uint8_t> bytes, Value& value) {
  // The kind is set before parsing. parse_uuid fills value.uuid and reports success.
  value.kind = ValueKind::UUID;
  return parse_uuid(bytes, value.uuid);
}

bool convert_numeric(std::span<const uint8_t> bytes, const Column& column, Arena& arena, Value& value, ValueKind kind) {
  // The numeric body is built in the arena, and the value points at it.
  auto body = numeric::parse_numeric_body(as_string_view(bytes), column.type, arena);
  if (!body) [[unlikely]]
    return false;
  return set_bytes(value, kind, *body);
}

bool convert_datetime(std::span<const uint8_t> bytes, const Column& column, Value& value) {
  return datetime::parse_datetime_into(as_string_view(bytes), column.type, value);
}

bool is_null(std::span<const uint8_t> bytes, bool quoted, PgTypeKind kind) {
  // An empty field is NULL unless it is quoted and the column is varchar or text. So "" gives an
  // empty text, but for xml, varchar(n), char(n) or bytea it gives NULL.
  return bytes.empty() && !(quoted && (kind == PgTypeKind::Varchar || kind == PgTypeKind::Text));
}

// Why convert_field_into() refused the field: the same checks again, this time
// keeping the reason. REQUIRES: the conversion failed.
[[gnu::cold, gnu::noinline]] ParseError field_error(std::span<const uint8_t> bytes, bool quoted, const Column& column) {
  const PgTypeKind kind = column.type.kind;
  // Repeats the NULL test of convert_into, so an empty field in a NOT NULL column is reported as
  // an unexpected NULL, not as a parse failure.
  if (is_null(bytes, quoted, kind)) return ParseError::unexpected_null(column.name);
  std::string why;
  switch (kind) {
    case PgTypeKind::Bool:
      return ParseError::parse_field_value(column.name,
                                           TypeError::unsupported_bool_identifier(utf8::lossy_string(bytes)));
    // The integer is parsed again at the width convert_into used, only to recover the error code.
    case PgTypeKind::SmallInt: why = int_parse_message(parse_int<int16_t>(bytes).errc); break;
    case PgTypeKind::Integer: why = int_parse_message(parse_int<int32_t>(bytes).errc); break;
    case PgTypeKind::BigInt: why = int_parse_message(parse_int<int64_t>(bytes).errc); break;
    case PgTypeKind::SmallSerial: why = int_parse_message(parse_int<uint16_t>(bytes).errc); break;
    case PgTypeKind::Serial:
    // Serial and oid both parse as unsigned 32-bit values.
    case PgTypeKind::Oid: why = int_parse_message(parse_int<uint32_t>(bytes).errc); break;
    case PgTypeKind::BigSerial: why = int_parse_message(parse_int<uint64_t>(bytes).errc); break;
    case PgTypeKind::Real:
    case PgTypeKind::DoublePrecision: why = "invalid float literal"; break;
    case PgTypeKind::Varchar:
    case PgTypeKind::Text:
    case PgTypeKind::Xml:
    case PgTypeKind::VarcharN:
    case PgTypeKind::CharN:
      // Failure was either invalid UTF-8, reported at the first bad byte, or too many characters
      // for varchar(n) or char(n).
      if (const size_t valid = utf8::valid_up_to(bytes); valid != bytes.size()) {
        why = "invalid UTF-8 near byte index " + std::to_string(valid);
      } else {
        why = too_many_chars_text(column.type.length, utf8::count_chars(bytes));
      }
      break;
    case PgTypeKind::UUID: why = uuid_error(bytes).message(); break;
    case PgTypeKind::Numeric:
    case PgTypeKind::NumericPS: {
      // A local arena, because the body is parsed only for its error and then thrown away.
      Arena scratch;
      auto body = numeric::parse_numeric_body(as_string_view(bytes), column.type, scratch);
      // The numeric parser's own error becomes the cause.
      if (!body) return value_error(bytes, column, std::move(body.error()));
      break;
    }
    case PgTypeKind::Date:
    case PgTypeKind::Time:
    case PgTypeKind::TimeTz:
    case PgTypeKind::Timestamp: {
      // parse_datetime is used instead of parse_datetime_into because it returns the reason for
      // the failure.
      auto parsed = datetime::parse_datetime(as_string_view(bytes), column.type);
      if (!parsed) return value_error(bytes, column, std::move(parsed.error()));
      break;
    }
    // set_bytes always succeeds, so a bytea field fails only as a NULL, which is returned above.
    case PgTypeKind::Bytea: break;
  }
  return value_error(bytes, column, std::move(why));
}

}  // namespace

namespace {

// Shared by the single-field and the whole-row entry points, and inlined into
// both: a call per field costs as much as converting a short integer.
[[gnu::always_inline]] inline bool convert_into(std::span<const uint8_t> bytes, bool quoted, const Column& column,
                                                Arena& arena, OptValue& out) {
  const PgTypeKind kind = column.type.kind;
  // A non-empty field skips is_null entirely.
  if (bytes.empty() && is_null(bytes, quoted, kind)) {
    // Not cold: nullable columns are often mostly NULL.
    out.reset();
    return !column.not_null;
  }
  // Builds a fresh Value in the slot that the converters fill in place.
  Value& value = out.emplace();
  switch (kind) {
    case PgTypeKind::Bool: return convert_bool(bytes, value);
    case PgTypeKind::SmallInt: return convert_int<int16_t, &Value::i16>(bytes, value, ValueKind::SmallInt);
    case PgTypeKind::Integer: return convert_int<int32_t, &Value::i32>(bytes, value, ValueKind::Integer);
    case PgTypeKind::BigInt: return convert_int<int64_t, &Value::i64>(bytes, value, ValueKind::BigInt);
    case PgTypeKind::SmallSerial: return convert_int<uint16_t, &Value::u16>(bytes, value, ValueKind::SmallSerial);
    case PgTypeKind::Serial: return convert_int<uint32_t, &Value::u32>(bytes, value, ValueKind::Serial);
    case PgTypeKind::BigSerial: return convert_int<uint64_t, &Value::u64>(bytes, value, ValueKind::BigSerial);
    case PgTypeKind::Oid: return convert_int<uint32_t, &Value::u32>(bytes, value, ValueKind::Oid);
    case PgTypeKind::Real: return convert_float<float, &Value::f32>(bytes, value, ValueKind::Real);
    case PgTypeKind::DoublePrecision:
      return convert_float<double, &Value::f64>(bytes, value, ValueKind::DoublePrecision);
    case PgTypeKind::Varchar: return convert_text(bytes, value, ValueKind::Varchar);
    case PgTypeKind::Text: return convert_text(bytes, value, ValueKind::Text);
    case PgTypeKind::Xml: return convert_text(bytes, value, ValueKind::Xml);
    case PgTypeKind::VarcharN: return convert_varchar_n(bytes, column, value);
    case PgTypeKind::CharN: return convert_char_n(bytes, column, arena, value);
    case PgTypeKind::Bytea: return set_bytes(value, ValueKind::Bytea, bytes);
    case PgTypeKind::UUID: return convert_uuid(bytes, value);
    case PgTypeKind::Numeric: return convert_numeric(bytes, column, arena, value, ValueKind::Numeric);
    case PgTypeKind::NumericPS: return convert_numeric(bytes, column, arena, value, ValueKind::NumericPS);
    case PgTypeKind::Date:
    case PgTypeKind::Time:
    case PgTypeKind::TimeTz:
    case PgTypeKind::Timestamp: return convert_datetime(bytes, column, value);
  }
  return false;
}

}  // namespace

// For example, (3, 5) gives "Too many chars. Maximal: 3. Detected: 5."
std::string too_many_chars_text(uint64_t maximal, uint64_t detected) {
  return "Too many chars. Maximal: " + std::to_string(maximal) + ". Detected: " + std::to_string(detected) + ".";
}

bool convert_field_into(std::span<const uint8_t> bytes, bool quoted, const Column& column, Arena& arena,
                        OptValue& out) {
  // Uses the same inlined path as convert_row, without building an error.
  return convert_into(bytes, quoted, column, arena, out);
}

size_t convert_row(FieldArrays fields, std::span<const Column> columns, Arena& arena, std::span<OptValue> values) {
  const size_t n = columns.size();
  // fields.bounds holds n + 1 offsets into fields.bytes, and field j spans bounds[j] to bounds[j +
  // 1]. With bounds {0, 3, 3, 7}, field 1 is empty.
  for (size_t j = 0; j < n; ++j) {
    const size_t begin = fields.bounds[j];
    const std::span<const uint8_t> bytes(fields.bytes + begin, fields.bounds[j + 1] - begin);
    // Stops at the first field that fails and returns its index. Earlier slots are filled, and
    // values[j] may hold a partly set value. Returns n when every field converted.
    if (!convert_into(bytes, fields.quoted[j] != 0, columns[j], arena, values[j])) [[unlikely]]
      return j;
  }
  return n;
}

std::expected<OptValue, ParseError> convert_field(std::span<const uint8_t> bytes, bool quoted, const Column& column,
                                                  Arena& arena) {
  // One result object for every path, so it is built in the caller's slot.
  std::expected<OptValue, ParseError> result(std::in_place);
  if (!convert_into(bytes, quoted, column, arena, *result)) [[unlikely]]
    result = std::unexpected(field_error(bytes, quoted, column));
  return result;
}

}  // namespace plank
