/*
 * Defines the out-of-line parts of ColumnFormat and PgType. Assigning a format compiles it into a
 * FormatProgram that copies share. text() reads the format back from that program. sql_name()
 * spells each type the way the table script and value errors print it.
 */
#include "types/pg_type.h"

#include "types/datetime/format_parse.h"

namespace plank {

ColumnFormat& ColumnFormat::operator=(std::string_view text) {
  // A fresh program replaces this object's pointer; copies made earlier keep sharing the previous
  // program.
  program_ = std::make_shared<const datetime::FormatProgram>(text);
  return *this;
}

const std::string& ColumnFormat::text() const {
  // A static empty string, so a reference can still be returned when no format was given.
  static const std::string kNone;
  return program_ ? program_->format() : kNone;
}

std::string PgType::sql_name() const {
  switch (kind) {
    case PgTypeKind::Bool: return "bool";
    case PgTypeKind::Integer: return "integer";
    case PgTypeKind::Varchar: return "varchar";
    case PgTypeKind::SmallInt: return "smallint";
    case PgTypeKind::BigInt: return "bigint";
    case PgTypeKind::Real: return "real";
    case PgTypeKind::DoublePrecision: return "double precision";
    case PgTypeKind::Numeric: return "numeric";
    case PgTypeKind::NumericPS:
      // A scale of 0 is left out, so numeric(5,0) prints as "numeric(5)".
      if (scale == 0) return "numeric(" + std::to_string(precision) + ")";
      return "numeric(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
    case PgTypeKind::Oid: return "oid";
    case PgTypeKind::SmallSerial: return "smallserial";
    case PgTypeKind::Serial: return "serial";
    case PgTypeKind::BigSerial: return "bigserial";
    case PgTypeKind::VarcharN: return "varchar(" + std::to_string(length) + ")";
    case PgTypeKind::CharN: return length == 1 ? "char" : "char(" + std::to_string(length) + ")";
    case PgTypeKind::Text: return "text";
    case PgTypeKind::Date: return "date";
    case PgTypeKind::Timestamp: return "timestamp";
    case PgTypeKind::Time: return "time";
    case PgTypeKind::TimeTz: return "time with time zone";
    case PgTypeKind::UUID: return "uuid";
    case PgTypeKind::Bytea: return "bytea";
    case PgTypeKind::Xml: return "xml";
  }
  // Reached only for a value outside the enumerators, which gets an empty name.
  return {};
}

}  // namespace plank
