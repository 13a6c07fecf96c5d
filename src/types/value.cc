/*
 * Copies a fixed-width value's stored bytes out of its union and renders any value as a debug
 * string such as Integer(5). Both rely on the kind table in value.h: fixed_width gives the byte
 * count to copy, and kind_name gives the debug prefix.
 */
#include "types/value.h"

#include <charconv>
#include <cstddef>

namespace plank {

// The fixed-width kinds keep their little-endian stored bytes at the start of
// the union (x86-64 is little-endian, like the server's on-disk integers).
static_assert(offsetof(TimeTzValue, zone) == 8, "TimeTz stores the time, then the zone");

uint32_t fixed_bytes(const Value& value, uint8_t* out) {
  const uint32_t width = fixed_width(value.kind);
  // Every union member starts at its first byte, so copying width bytes from u64 takes the active
  // member's bytes in host order. That is 1 for Bool, 12 for TimeTz (time then zone, per the
  // static_assert) and 16 for UUID.
  std::memcpy(out, &value.u64, width);
  return width;
}

namespace {

template <typename T>
void append_number(std::string& out, T v) {
  char buffer[64];
  // For float and double, to_chars without a format gives the shortest text that reads back to the
  // same value.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, end);
}

// Prints each byte in decimal, such as [1, 255]; empty content gives [].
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
      // Text kinds are quoted as raw bytes with no escaping.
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
