// The load's fast path from CSV fields to tuple bytes.
//
// A RowEncoder is built once per table: every column gets an operation chosen
// from its type, so a row costs one pass over its fields that parses each one
// and stores it at its aligned place in the data area, with no Value, Tuple or
// per-row allocation in between. It handles the rows that are the bulk of a
// load: every value converts and the row fits a page inline. For anything
// else (a field that does not convert, NULL in a NOT NULL column, a row that
// needs TOAST) encode() says no and the caller takes the general path, which
// reports the error or stores the row as it always has; both paths write the
// same bytes for the rows the encoder takes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tuple/tuple.h"
#include "types/arena.h"
#include "types/field_text.h"
#include "types/pg_type.h"

namespace plank {

class RowEncoder {
 public:
  explicit RowEncoder(std::span<const Column> columns);

  // Encodes one row; false when it must take the general path (see above).
  // REQUIRES: fields.size() == the number of columns.
  bool encode(std::span<const FieldText> fields);
  // Test hook: the word-at-a-time path for every number.
  void use_wide_digits(bool on) { wide_digits_ = on && wide_digits_; }
  // Whether every column has an operation of its own (no column goes
  // through the general converter): then encoding is the cheapest way to
  // check a row, too.
  bool all_native() const;
  // The tuple of the last successful encode(); valid until the next call.
  EncodedRow row() const { return row_; }

 private:
  enum class Op : uint8_t {
    Int16,
    Int32,
    Int64,
    UInt16,
    UInt32,
    UInt64,
    Float32,
    Float64,
    Text,
    VarcharN,
    Bytes,
    Other
  };
  struct Program {
    Op op;
    bool not_null;
    bool text_null;   // a quoted empty field is the empty text, not NULL
    uint32_t length;  // varchar(n)
  };

  // Declines the row, clearing what it marked.
  bool fail(bool nulls);
  bool encode_other(const FieldText& field, const Column& column, uint8_t* data, uint32_t& offset, bool& var_width);

  std::span<const Column> columns_;
  std::vector<Program> program_;
  // The tuple: header room of max_hoff_ bytes, then the data area. A row
  // whose tuple would not fit one page goes the general way.
  std::vector<uint8_t> buffer_;
  uint32_t max_hoff_;
  // Bit i set when column i is NULL, 64 columns a word; all clear between rows.
  std::vector<uint64_t> nulls_;
  Arena arena_;
  bool arena_used_ = false;
  bool wide_digits_ = false;  // long numbers with SSE4.1 (chosen at run time)
  EncodedRow row_{nullptr, 0};
};

}  // namespace plank
