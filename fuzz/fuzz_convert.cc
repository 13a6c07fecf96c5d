// Field conversion for every column type: a fuzzed column (type, precision,
// scale, length, date/time format, not-null flag), quoted flag and field
// bytes. A converted value must have its column's kind, texts must be valid
// UTF-8 within their length, numeric bodies must be well formed, and the
// value must go into a tuple that decodes back to it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "page_check.h"
#include "types/convert.h"
#include "types/utf8.h"

namespace plank::fuzz {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "conversion check failed: %s\n", what.c_str());
  std::abort();
}

uint16_t word(std::span<const uint8_t> b, size_t i) { return static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8); }

// The server's numeric body (numeric.c): header, weight, base-10000 digits
// without leading or trailing zeros, nothing beyond the display scale.
void check_numeric(std::span<const uint8_t> body, const PgType& type) {
  if (body.size() < 2 || body.size() % 2) fail("numeric body size");
  const uint16_t head = word(body, 0);
  if (head == 0xC000) {
    if (body.size() != 2) fail("NaN with digits");
    return;
  }
  int dscale, weight;
  size_t first;
  if ((head & 0xC000) == 0x8000) {
    dscale = (head >> 7) & 0x3F;
    weight = (head & 0x40) ? static_cast<int>(head & 0x3F) - 64 : head & 0x3F;
    first = 1;
  } else if ((head & 0xC000) == 0x0000 || (head & 0xC000) == 0x4000) {
    if (body.size() < 4) fail("long numeric without weight");
    dscale = head & 0x3FFF;
    weight = static_cast<int16_t>(word(body, 1));
    first = 2;
  } else {
    fail("numeric header");
  }
  const size_t n = body.size() / 2 - first;
  for (size_t i = 0; i < n; ++i)
    if (word(body, first + i) > 9999) fail("numeric digit above 9999");
  if (n > 0 && (word(body, first) == 0 || word(body, first + n - 1) == 0))
    fail("numeric leading or trailing zero digit");
  if (n == 0) return;
  const int last_power = weight - static_cast<int>(n) + 1;  // of 10000
  if (last_power < 0) {
    const int excess = -last_power * 4 - dscale;  // decimal places beyond the scale
    if (excess >= 4) fail("numeric digit beyond the display scale");
    int mod = 1;
    for (int i = 0; i < excess; ++i) mod *= 10;
    if (excess > 0 && word(body, first + n - 1) % mod != 0) fail("numeric digits beyond the display scale");
  }
  if (type.kind == PgTypeKind::NumericPS && dscale != static_cast<int>(type.scale)) fail("numeric scale");
}

PgType make_type(FuzzInput& in) {
  const auto kind = static_cast<PgTypeKind>(in.byte() % 23);
  PgType t = PgType::of(kind);
  switch (kind) {
    case PgTypeKind::NumericPS:
      t.precision = in.byte() % 40;
      t.scale = in.byte() % 45;
      if (t.precision == 39) t.precision = 1000 + in.u16();
      break;
    case PgTypeKind::VarcharN:
    case PgTypeKind::CharN: t.length = 1 + in.byte() % 40; break;
    case PgTypeKind::Date:
    case PgTypeKind::Timestamp:
    case PgTypeKind::Time:
    case PgTypeKind::TimeTz: t.format = std::string(in.until(0)); break;
    default: break;
  }
  return t;
}

bool is_text(ValueKind kind) {
  return kind == ValueKind::Varchar || kind == ValueKind::VarcharN || kind == ValueKind::CharN ||
         kind == ValueKind::Text || kind == ValueKind::Xml;
}

size_t utf8_chars(std::span<const uint8_t> s) {
  size_t n = 0;
  for (uint8_t b : s) n += (b & 0xC0) != 0x80;
  return n;
}

}  // namespace
}  // namespace plank::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plank;
  using namespace plank::fuzz;
  FuzzInput in(data, size);
  const uint8_t flags = in.byte();
  Column column{"c", make_type(in), static_cast<bool>(flags & 1)};
  const bool quoted = flags & 2;
  // The field in its own allocation, so reads past it are caught.
  auto rest = in.rest();
  std::vector<uint8_t> field(rest.begin(), rest.end());
  Arena arena(flags & 4 ? 16 : 64 * 1024);

  auto converted = convert_field(field, quoted, column, arena);
  if (!converted) {
    const std::string report = error_report(converted.error());
    if (report.rfind("Unexpected NULL. Column name: 'c'", 0) != 0 && report.rfind("Failed parsing of field ", 0) != 0)
      fail("error report: " + report);
    if (field.empty() != (converted.error().kind() == ParseError::Kind::UnexpectedNull)) fail("NULL error kind");
    return 0;
  }
  if (!*converted) {
    if (!field.empty() || column.not_null) fail("NULL from a non-empty field or in a not-null column");
    return 0;
  }
  const Value& v = **converted;
  if (v.kind != value_kind_of(column.type.kind)) fail("value kind");
  if (is_variable_width(v.kind)) {
    if (v.size >= (1u << 30)) fail("value size");
    std::vector<uint8_t> copy(v.content().begin(), v.content().end());  // reads every byte
    if (is_text(v.kind) && !utf8::is_valid_utf8(copy)) fail("text that is not UTF-8");
    if (v.kind == ValueKind::VarcharN && utf8_chars(copy) > column.type.length) fail("varchar(n) too long");
    if (v.kind == ValueKind::CharN && utf8_chars(copy) != column.type.length) fail("char(n) not padded to n");
    if (v.kind == ValueKind::Numeric || v.kind == ValueKind::NumericPS) check_numeric(copy, column.type);
  }

  // Into a tuple and back, as the worker stores it.
  const std::vector<OptValue> row{v};
  const Tuple tuple(row);
  std::vector<uint8_t> bytes(tuple.length());
  if (!tuple.write(bytes, 1)) fail("tuple write");
  if (std::string e = check_tuple(bytes, row, nullptr); !e.empty()) fail("tuple: " + e);

  // A pure function: the same field converts the same way again.
  Arena again_arena;
  auto again = convert_field(field, quoted, column, again_arena);
  if (!again || !*again || (*again)->kind != v.kind) fail("a second conversion differs");
  const Value& w = **again;
  if (is_variable_width(v.kind)) {
    if (w.size != v.size || (v.size > 0 && std::memcmp(w.data, v.data, v.size) != 0))
      fail("a second conversion differs");
  } else {
    uint8_t a[16] = {}, b[16] = {};
    if (fixed_bytes(v, a) != fixed_bytes(w, b) || std::memcmp(a, b, 16) != 0) fail("a second conversion differs");
  }
  return 0;
}
