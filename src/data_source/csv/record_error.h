// What can be wrong with one record as a row of the table: its field count,
// or a field that does not convert. Shared by validate and the load.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error/chain.h"
#include "types/convert.h"

namespace plank {

// What can be wrong with one record.
class RecordError final : public ErrorBase {
 public:
  enum class Kind { TupleLengthMismatch, ParseField };

  static RecordError tuple_length_mismatch(uint64_t expected, uint64_t detected) {
    RecordError e(Kind::TupleLengthMismatch);
    e.expected_ = expected;
    e.detected_ = detected;
    return e;
  }
  // `column` as the caller counts it; an absent line prints as 0.
  static RecordError parse_field(std::optional<uint64_t> line, uint64_t column, ParseError source) {
    RecordError e(Kind::ParseField);
    e.line_ = line;
    e.column_ = column;
    e.source_ = std::make_unique<ParseError>(std::move(source));
    return e;
  }

  Kind kind() const { return kind_; }
  std::string message() const override;
  const ErrorBase* cause() const override { return source_.get(); }

 private:
  explicit RecordError(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint64_t expected_ = 0, detected_ = 0;
  std::optional<uint64_t> line_;
  uint64_t column_ = 0;
  std::unique_ptr<ParseError> source_;
};

}  // namespace plank
