// Field conversion: the bytes of one CSV field and its column description
// give a Value, NULL, or a ParseError.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "error/chain.h"
#include "types/arena.h"
#include "types/pg_type.h"
#include "types/type_error.h"
#include "types/value.h"

namespace plank {

class ParseError final : public ErrorBase {
 public:
  enum class Kind { UnexpectedNull, ParseFieldValue };

  // "Unexpected NULL. Column name: '{column_name}'"
  static ParseError unexpected_null(std::string column_name);
  // "Failed parsing of field {field}", caused by `source`.
  static ParseError parse_field_value(std::string field, TypeError source);

  Kind kind() const { return kind_; }
  // The column's name; for ParseFieldValue this is the `field` member.
  const std::string& column_name() const { return name_; }
  // ParseFieldValue only; nullptr for UnexpectedNull.
  const TypeError* source() const { return source_.get(); }

  std::string message() const override;
  const ErrorBase* cause() const override { return source_.get(); }

 private:
  ParseError(Kind kind, std::string name, std::unique_ptr<TypeError> source)
      : kind_(kind), name_(std::move(name)), source_(std::move(source)) {}

  Kind kind_;
  std::string name_;
  std::unique_ptr<TypeError> source_;
};

// Converts one field by its column's type. `bytes` is the field's content as
// the reader delivered it and `quoted` whether it was quoted. An empty field
// is NULL (an error in a not-null column), except a quoted empty field of a
// varchar or text column, which is the empty text.
//
// Texts and byte strings borrow `bytes` (the value must not outlive the
// record); padded char(n) texts and numeric bodies live in `arena`. Nothing
// is allocated on the heap unless the field fails (or the arena grows).
// Thread-safe: a pure function of its arguments.
std::expected<OptValue, ParseError> convert_field(std::span<const uint8_t> bytes, bool quoted, const Column& column,
                                                  Arena& arena);

// convert_field() without building its result: stores the value, or nullopt
// for NULL, into `out` and returns true; or returns false, leaving `out`
// unspecified, and convert_field() on the same arguments tells why. For loops
// that convert many fields and rarely fail.
bool convert_field_into(std::span<const uint8_t> bytes, bool quoted, const Column& column, Arena& arena, OptValue& out);

// The fields of one record as flat arrays (the layout of a CSV record batch):
// field j is bytes[bounds[j], bounds[j + 1]) and quoted[j] != 0 when it was
// quoted.
struct FieldArrays {
  const uint8_t* bytes;
  const size_t* bounds;
  const uint8_t* quoted;
};

// convert_field_into() of field j with columns[j] into values[j], for every
// column in order; stops at the first field that fails and returns its index,
// or columns.size() when all converted. REQUIRES: values.size() >= columns.size()
// and the record has at least columns.size() fields.
size_t convert_row(FieldArrays fields, std::span<const Column> columns, Arena& arena, std::span<OptValue> values);

// The value kind that a column type produces (the kind of the same name).
ValueKind value_kind_of(PgTypeKind kind);

// The reason given when a varchar(n) or char(n) text has more than n
// characters: "Too many chars. Maximal: n. Detected: m."
std::string too_many_chars_text(uint64_t maximal, uint64_t detected);

}  // namespace plank
