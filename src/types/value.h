// A converted field: one of 24 kinds. NULL is not a kind; a field's value is a
// std::optional<Value> and NULL is its absence.
//
// Fixed-width kinds hold their number inline. Variable-width kinds hold a view
// of their content (text bytes, binary bytes, numeric body, compressed payload)
// without any variable-length header. The view borrows: it points into the
// record it was read from or into the Arena of the row, so a Value never
// allocates and must not outlive either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plank {

enum class ValueKind : uint8_t {
  Bool,
  Varchar,
  SmallInt,
  Integer,
  BigInt,
  SmallSerial,
  Serial,
  BigSerial,
  Oid,
  Real,
  DoublePrecision,
  Numeric,
  NumericPS,
  VarcharN,
  CharN,
  Text,
  Xml,
  Date,
  Timestamp,
  Time,
  TimeTz,
  UUID,
  Bytea,
  ByteaCompressed,
};

inline constexpr size_t kValueKindCount = static_cast<size_t>(ValueKind::ByteaCompressed) + 1;

// What the rest of the code needs to know about a kind, one row per kind in
// ValueKind order: a new kind is one enum entry and one row here (plus its
// conversion and debug form).
struct KindTraits {
  ValueKind kind;
  std::string_view name;       // in debug forms: "Integer", "ByteaCompressed", ...
  std::string_view dump_name;  // in tuple dumps: "bool", "varcharN", "bytea (compressed)", ...
  // Fixed-width kinds: the stored bytes and the server's alignment for them.
  // Variable-width kinds: width 0; the alignment of the 4-byte header forms
  // (a short header needs none).
  uint8_t width;
  uint8_t align;
  bool variable;
  // The content is already a compressed payload: it keeps the 4-byte
  // compressed header and never goes out of line.
  bool compressed;
};

inline constexpr KindTraits kKindTraits[] = {
    {ValueKind::Bool, "Bool", "bool", 1, 1, false, false},
    {ValueKind::Varchar, "Varchar", "varchar", 0, 4, true, false},
    {ValueKind::SmallInt, "SmallInt", "smallint", 2, 2, false, false},
    {ValueKind::Integer, "Integer", "integer", 4, 4, false, false},
    {ValueKind::BigInt, "BigInt", "bigint", 8, 8, false, false},
    {ValueKind::SmallSerial, "SmallSerial", "smallserial", 2, 2, false, false},
    {ValueKind::Serial, "Serial", "serial", 4, 4, false, false},
    {ValueKind::BigSerial, "BigSerial", "bigserial", 8, 8, false, false},
    {ValueKind::Oid, "Oid", "oid", 4, 4, false, false},
    {ValueKind::Real, "Real", "real", 4, 4, false, false},
    {ValueKind::DoublePrecision, "DoublePrecision", "doubleprecision", 8, 8, false, false},
    {ValueKind::Numeric, "Numeric", "numeric", 0, 4, true, false},
    {ValueKind::NumericPS, "NumericPS", "numeric_ps", 0, 4, true, false},
    {ValueKind::VarcharN, "VarcharN", "varcharN", 0, 4, true, false},
    {ValueKind::CharN, "CharN", "charN", 0, 4, true, false},
    {ValueKind::Text, "Text", "text", 0, 4, true, false},
    {ValueKind::Xml, "Xml", "xml", 0, 4, true, false},
    {ValueKind::Date, "Date", "date", 4, 4, false, false},
    {ValueKind::Timestamp, "Timestamp", "timestamp", 8, 8, false, false},
    {ValueKind::Time, "Time", "time", 8, 8, false, false},
    {ValueKind::TimeTz, "TimeTz", "time with time zone", 12, 8, false, false},
    {ValueKind::UUID, "UUID", "uuid", 16, 1, false, false},
    {ValueKind::Bytea, "Bytea", "bytea", 0, 4, true, false},
    {ValueKind::ByteaCompressed, "ByteaCompressed", "bytea (compressed)", 0, 4, true, true},
};

static_assert(std::size(kKindTraits) == kValueKindCount, "one row per kind");
static_assert(
    [] {
      for (size_t i = 0; i < kValueKindCount; ++i) {
        const KindTraits& t = kKindTraits[i];
        if (static_cast<size_t>(t.kind) != i || t.variable != (t.width == 0) || (t.compressed && !t.variable))
          return false;
      }
      return true;
    }(),
    "rows in ValueKind order; width 0 exactly for variable-width kinds");

constexpr const KindTraits& kind_traits(ValueKind kind) { return kKindTraits[static_cast<size_t>(kind)]; }

// Varchar, VarcharN, CharN, Text, Xml, Bytea, Numeric, NumericPS, ByteaCompressed.
constexpr bool is_variable_width(ValueKind kind) { return kind_traits(kind).variable; }

// Width in bytes of a fixed-width kind (Bool 1, ..., TimeTz 12, UUID 16); 0 otherwise.
constexpr uint32_t fixed_width(ValueKind kind) { return kind_traits(kind).width; }

// The kind's name in tuple dumps: "bool", "varcharN", "bytea (compressed)", ...
constexpr std::string_view dump_name(ValueKind kind) { return kind_traits(kind).dump_name; }

// The kind's name in debug forms: "Integer", "ByteaCompressed", ...
constexpr std::string_view kind_name(ValueKind kind) { return kind_traits(kind).name; }

struct TimeTzValue {
  int64_t time;  // microseconds since midnight
  int32_t zone;  // seconds west of UTC
};

struct Value {
  ValueKind kind = ValueKind::Bool;
  union {
    bool boolean;
    int16_t i16;   // SmallInt
    uint16_t u16;  // SmallSerial
    int32_t i32;   // Integer, Date
    uint32_t u32;  // Serial, Oid
    int64_t i64;   // BigInt, Timestamp, Time
    uint64_t u64;  // BigSerial
    float f32;
    double f64;
    TimeTzValue timetz;
    uint8_t uuid[16];
  };
  // Variable-width kinds only: the content, see the file comment.
  const uint8_t* data = nullptr;
  uint32_t size = 0;

  Value() : u64(0) {}

  static Value boolean_of(bool v) {
    Value x;
    x.kind = ValueKind::Bool;
    x.boolean = v;
    return x;
  }
  static Value small_int(int16_t v) {
    Value x;
    x.kind = ValueKind::SmallInt;
    x.i16 = v;
    return x;
  }
  static Value integer(int32_t v) {
    Value x;
    x.kind = ValueKind::Integer;
    x.i32 = v;
    return x;
  }
  static Value big_int(int64_t v) {
    Value x;
    x.kind = ValueKind::BigInt;
    x.i64 = v;
    return x;
  }
  static Value small_serial(uint16_t v) {
    Value x;
    x.kind = ValueKind::SmallSerial;
    x.u16 = v;
    return x;
  }
  static Value serial(uint32_t v) {
    Value x;
    x.kind = ValueKind::Serial;
    x.u32 = v;
    return x;
  }
  static Value big_serial(uint64_t v) {
    Value x;
    x.kind = ValueKind::BigSerial;
    x.u64 = v;
    return x;
  }
  static Value oid(uint32_t v) {
    Value x;
    x.kind = ValueKind::Oid;
    x.u32 = v;
    return x;
  }
  static Value real(float v) {
    Value x;
    x.kind = ValueKind::Real;
    x.f32 = v;
    return x;
  }
  static Value double_precision(double v) {
    Value x;
    x.kind = ValueKind::DoublePrecision;
    x.f64 = v;
    return x;
  }
  static Value date(int32_t days) {
    Value x;
    x.kind = ValueKind::Date;
    x.i32 = days;
    return x;
  }
  static Value timestamp(int64_t us) {
    Value x;
    x.kind = ValueKind::Timestamp;
    x.i64 = us;
    return x;
  }
  static Value time(int64_t us) {
    Value x;
    x.kind = ValueKind::Time;
    x.i64 = us;
    return x;
  }
  static Value time_tz(int64_t us, int32_t zone) {
    Value x;
    x.kind = ValueKind::TimeTz;
    x.timetz = {us, zone};
    return x;
  }
  static Value uuid_of(const uint8_t (&bytes)[16]) {
    Value x;
    x.kind = ValueKind::UUID;
    std::memcpy(x.uuid, bytes, 16);
    return x;
  }
  // Any variable-width kind over borrowed content.
  static Value bytes_of(ValueKind kind, std::span<const uint8_t> content) {
    Value x;
    x.kind = kind;
    x.data = content.data();
    x.size = static_cast<uint32_t>(content.size());
    return x;
  }
  static Value text_of(ValueKind kind, std::string_view content) {
    return bytes_of(kind, {reinterpret_cast<const uint8_t*>(content.data()), content.size()});
  }

  std::span<const uint8_t> content() const { return {data, size}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

using OptValue = std::optional<Value>;

// Writes the little-endian stored bytes of a fixed-width value into `out`
// (at least 16 bytes) and returns their count. REQUIRES: !is_variable_width.
uint32_t fixed_bytes(const Value& value, uint8_t* out);

// Debug form: Integer(5), Bool(true), Date(-10957), Text("abc").
std::string debug_form(const Value& value);

}  // namespace plank
