// Column types as the configuration declares them, and the column description.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace plank {

namespace datetime {
class FormatProgram;
}

// The strftime-style format of a date or time column. Every assignment
// compiles it into the program the column's fields are read with, shared by
// the copies; formats compare by their text.
class ColumnFormat {
 public:
  ColumnFormat() = default;
  explicit ColumnFormat(std::string_view text) { *this = text; }
  ColumnFormat& operator=(std::string_view text);

  const std::string& text() const;
  operator const std::string&() const { return text(); }
  std::string::const_iterator begin() const { return text().begin(); }
  std::string::const_iterator end() const { return text().end(); }
  // Null when no format was given.
  const datetime::FormatProgram* program() const { return program_.get(); }

  friend bool operator==(const ColumnFormat& a, const ColumnFormat& b) { return a.text() == b.text(); }
  friend bool operator==(const ColumnFormat& a, std::string_view b) { return a.text() == b; }

 private:
  std::shared_ptr<const datetime::FormatProgram> program_;
};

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
  ColumnFormat format;     // Date, Timestamp, Time, TimeTz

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
  static PgType formatted(PgTypeKind kind, std::string_view format) {
    PgType t = of(kind);
    t.format = format;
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
