/*
 * Formats tuples as text for error messages. display() and operator<< build on append_display,
 * which writes one line per column: NULL, or the field number, the kind and a byte list built by
 * append_value. Numeric kinds pass through numeric_digits first, so only their digits are listed.
 */
#include "tuple/display.h"

#include <charconv>
#include <cstring>

namespace plank {

namespace {

constexpr size_t kDumpedBytes = 20;

void append_number(std::string& out, uint64_t n) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, end);
}

// The digits of a numeric body: skip the short form's one header word (also
// NaN's only word) or the long form's two.
std::span<const uint8_t> numeric_digits(std::span<const uint8_t> body) {
  if (body.size() < 2) return {};
  uint16_t first;
  std::memcpy(&first, body.data(), 2);
  // The 0x8000 bit of the first little-endian word selects the 2-byte header. For example, bytes
  // 0x00 0xC0 read as 0xC000, which has the bit, and with nothing after the header the digit list
  // is empty.
  size_t header = (first & 0x8000) ? 2 : 4;
  return body.size() > header ? body.subspan(header) : std::span<const uint8_t>{};
}

void append_value(std::string& out, const Value& value) {
  uint8_t fixed[16];
  std::span<const uint8_t> bytes;
  if (value.kind == ValueKind::Numeric || value.kind == ValueKind::NumericPS)
    bytes = numeric_digits(value.content());
  else if (is_variable_width(value.kind))
    bytes = value.content();
  else
    bytes = {fixed, fixed_bytes(value, fixed)};

  out += dump_name(value.kind);
  out += ", ";
  append_number(out, bytes.size());
  out += " bytes: [";
  // Past 20 bytes, every listed byte keeps its trailing comma before the ellipsis.
  if (bytes.size() > kDumpedBytes) {
    for (size_t i = 0; i < kDumpedBytes; ++i) {
      append_number(out, bytes[i]);
      out += ", ";
    }
    out += "... ]";
    return;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    append_number(out, bytes[i]);
  }
  out += ']';
}

}  // namespace

void append_display(std::string& out, std::span<const OptValue> values) {
  out += "{\n";
  for (size_t i = 0; i < values.size(); ++i) {
    // A NULL line carries no field number, but the numbering of later fields still counts it.
    if (!values[i]) {
      out += "\tNULL\n";
      continue;
    }
    out += "\t field #";
    append_number(out, i);
    out += ", ";
    append_value(out, *values[i]);
    out += '\n';
  }
  out += "}\n";
}

std::string display(const Tuple& tuple) {
  std::string out;
  append_display(out, tuple.values());
  return out;
}

std::ostream& operator<<(std::ostream& os, const Tuple& tuple) { return os << display(tuple); }

}  // namespace plank
