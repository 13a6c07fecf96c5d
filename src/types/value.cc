#include "types/value.h"

#include <charconv>

namespace plank {

bool is_variable_width(ValueKind kind) {
  switch (kind) {
    case ValueKind::Varchar:
    case ValueKind::VarcharN:
    case ValueKind::CharN:
    case ValueKind::Text:
    case ValueKind::Xml:
    case ValueKind::Bytea:
    case ValueKind::Numeric:
    case ValueKind::NumericPS:
    case ValueKind::ByteaCompressed:
      return true;
    default:
      return false;
  }
}

uint32_t fixed_width(ValueKind kind) {
  switch (kind) {
    case ValueKind::Bool: return 1;
    case ValueKind::SmallInt:
    case ValueKind::SmallSerial: return 2;
    case ValueKind::Integer:
    case ValueKind::Serial:
    case ValueKind::Oid:
    case ValueKind::Real:
    case ValueKind::Date: return 4;
    case ValueKind::BigInt:
    case ValueKind::BigSerial:
    case ValueKind::DoublePrecision:
    case ValueKind::Timestamp:
    case ValueKind::Time: return 8;
    case ValueKind::TimeTz: return 12;
    case ValueKind::UUID: return 16;
    default: return 0;
  }
}

uint32_t fixed_bytes(const Value& value, uint8_t* out) {
  // x86-64 is little-endian, like the server's on-disk integers.
  switch (value.kind) {
    case ValueKind::Bool: out[0] = value.boolean ? 1 : 0; return 1;
    case ValueKind::TimeTz:
      std::memcpy(out, &value.timetz.time, 8);
      std::memcpy(out + 8, &value.timetz.zone, 4);
      return 12;
    case ValueKind::UUID: std::memcpy(out, value.uuid, 16); return 16;
    default: {
      uint32_t width = fixed_width(value.kind);
      std::memcpy(out, &value.u64, width);
      return width;
    }
  }
}

std::string_view dump_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Bool: return "bool";
    case ValueKind::Varchar: return "varchar";
    case ValueKind::SmallInt: return "smallint";
    case ValueKind::Integer: return "integer";
    case ValueKind::BigInt: return "bigint";
    case ValueKind::SmallSerial: return "smallserial";
    case ValueKind::Serial: return "serial";
    case ValueKind::BigSerial: return "bigserial";
    case ValueKind::Oid: return "oid";
    case ValueKind::Real: return "real";
    case ValueKind::DoublePrecision: return "doubleprecision";
    case ValueKind::Numeric: return "numeric";
    case ValueKind::NumericPS: return "numeric_ps";
    case ValueKind::VarcharN: return "varcharN";
    case ValueKind::CharN: return "charN";
    case ValueKind::Text: return "text";
    case ValueKind::Xml: return "xml";
    case ValueKind::Date: return "date";
    case ValueKind::Timestamp: return "timestamp";
    case ValueKind::Time: return "time";
    case ValueKind::TimeTz: return "time with time zone";
    case ValueKind::UUID: return "uuid";
    case ValueKind::Bytea: return "bytea";
    case ValueKind::ByteaCompressed: return "bytea (compressed)";
  }
  return {};
}

std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Bool: return "Bool";
    case ValueKind::Varchar: return "Varchar";
    case ValueKind::SmallInt: return "SmallInt";
    case ValueKind::Integer: return "Integer";
    case ValueKind::BigInt: return "BigInt";
    case ValueKind::SmallSerial: return "SmallSerial";
    case ValueKind::Serial: return "Serial";
    case ValueKind::BigSerial: return "BigSerial";
    case ValueKind::Oid: return "Oid";
    case ValueKind::Real: return "Real";
    case ValueKind::DoublePrecision: return "DoublePrecision";
    case ValueKind::Numeric: return "Numeric";
    case ValueKind::NumericPS: return "NumericPS";
    case ValueKind::VarcharN: return "VarcharN";
    case ValueKind::CharN: return "CharN";
    case ValueKind::Text: return "Text";
    case ValueKind::Xml: return "Xml";
    case ValueKind::Date: return "Date";
    case ValueKind::Timestamp: return "Timestamp";
    case ValueKind::Time: return "Time";
    case ValueKind::TimeTz: return "TimeTz";
    case ValueKind::UUID: return "UUID";
    case ValueKind::Bytea: return "Bytea";
    case ValueKind::ByteaCompressed: return "ByteaCompressed";
  }
  return {};
}

namespace {

template <typename T>
void append_number(std::string& out, T v) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, end);
}

void append_byte_list(std::string& out, std::span<const uint8_t> bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    append_number(out, static_cast<unsigned>(bytes[i]));
  }
  out += ']';
}

}  // namespace

std::string debug_form(const Value& value) {
  std::string out(kind_name(value.kind));
  out += '(';
  switch (value.kind) {
    case ValueKind::Bool: out += value.boolean ? "true" : "false"; break;
    case ValueKind::SmallInt: append_number(out, value.i16); break;
    case ValueKind::Integer:
    case ValueKind::Date: append_number(out, value.i32); break;
    case ValueKind::BigInt:
    case ValueKind::Timestamp:
    case ValueKind::Time: append_number(out, value.i64); break;
    case ValueKind::SmallSerial: append_number(out, value.u16); break;
    case ValueKind::Serial:
    case ValueKind::Oid: append_number(out, value.u32); break;
    case ValueKind::BigSerial: append_number(out, value.u64); break;
    case ValueKind::Real: append_number(out, value.f32); break;
    case ValueKind::DoublePrecision: append_number(out, value.f64); break;
    case ValueKind::TimeTz:
      append_number(out, value.timetz.time);
      out += ", ";
      append_number(out, value.timetz.zone);
      break;
    case ValueKind::UUID: append_byte_list(out, {value.uuid, 16}); break;
    case ValueKind::Varchar:
    case ValueKind::VarcharN:
    case ValueKind::CharN:
    case ValueKind::Text:
    case ValueKind::Xml:
      out += '"';
      out += value.text();
      out += '"';
      break;
    case ValueKind::Numeric:
    case ValueKind::NumericPS:
    case ValueKind::Bytea:
    case ValueKind::ByteaCompressed: append_byte_list(out, value.content()); break;
  }
  out += ')';
  return out;
}

}  // namespace plank
