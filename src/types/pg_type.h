// Column types as the configuration declares them, and the column description.
#pragma once

#include <cstdint>
#include <string>

namespace plank {

enum class PgTypeKind : uint8_t {
  Bool,
  Integer,
  Varchar,
  SmallInt,
  BigInt,
  Real,
  DoublePrecision,
  Numeric,
  NumericPS,
  Oid,
  SmallSerial,
  Serial,
  BigSerial,
  VarcharN,
  CharN,
  Text,
  Date,
  Timestamp,
  Time,
  TimeTz,
  UUID,
  Bytea,
  Xml,
};

struct PgType {
  PgTypeKind kind = PgTypeKind::Text;
  uint32_t precision = 0;  // NumericPS
  uint32_t scale = 0;      // NumericPS
  uint32_t length = 0;     // VarcharN, CharN: at least 1
  std::string format;      // Date, Timestamp, Time, TimeTz: strftime-style

  static PgType of(PgTypeKind kind) {
    PgType t;
    t.kind = kind;
    return t;
  }
  static PgType numeric(uint32_t precision, uint32_t scale) {
    PgType t = of(PgTypeKind::NumericPS);
    t.precision = precision;
    t.scale = scale;
    return t;
  }
  static PgType sized(PgTypeKind kind, uint32_t length) {
    PgType t = of(kind);
    t.length = length;
    return t;
  }
  static PgType formatted(PgTypeKind kind, std::string format) {
    PgType t = of(kind);
    t.format = std::move(format);
    return t;
  }

  // The name the table script and value errors print: "integer", "numeric(10,2)",
  // "char" for char(1), ... The format of date and time types is never part of it.
  std::string sql_name() const;

  bool operator==(const PgType&) const = default;
};

// One entry of table.fields, in file order.
struct Column {
  std::string name;
  PgType type;
  bool not_null = true;

  bool operator==(const Column&) const = default;
};

}  // namespace plank
