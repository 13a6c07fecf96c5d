// The row check (one record against the table) and the validate command.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "config/config.h"
#include "data_source/csv/source.h"
#include "error/error.h"
#include "types/arena.h"
#include "types/convert.h"

namespace plank {

inline constexpr std::string_view kCsvLogTarget = "plank::data_source::csv";

// What can be wrong with one record.
class LoadError final : public ErrorBase {
 public:
  enum class Kind { TupleLengthMismatch, ParseField };

  static LoadError tuple_length_mismatch(uint64_t expected, uint64_t detected) {
    LoadError e(Kind::TupleLengthMismatch);
    e.expected_ = expected;
    e.detected_ = detected;
    return e;
  }
  // `column` as the caller counts it; an absent line prints as 0.
  static LoadError parse_field(std::optional<uint64_t> line, uint64_t column, ParseError source) {
    LoadError e(Kind::ParseField);
    e.line_ = line;
    e.column_ = column;
    e.source_ = std::make_unique<ParseError>(std::move(source));
    return e;
  }

  Kind kind() const { return kind_; }
  std::string message() const override;
  const ErrorBase* cause() const override { return source_.get(); }

 private:
  explicit LoadError(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint64_t expected_ = 0, detected_ = 0;
  std::optional<uint64_t> line_;
  uint64_t column_ = 0;
  std::unique_ptr<ParseError> source_;
};

// "Total errors in csv file: '{num_errors}'"
class ValidateSummary final : public ErrorBase {
 public:
  explicit ValidateSummary(uint32_t num_errors) : num_errors_(num_errors) {}
  std::string message() const override {
    return "Total errors in csv file: '" + std::to_string(num_errors_) + "'";
  }

 private:
  uint32_t num_errors_;
};

// Appends every problem of `record` to `errors`: a field-count mismatch
// (expected = fields, detected = columns), then one ParseField (column from 1)
// for every field that does not convert. A summarised field is judged by
// summary_error(). Columns j with `lob_columns[j]` set are large-object
// columns, converted as the load converts them (bytes, no UTF-8 check). The
// values are thrown away; `arena` is scratch for them and is reset here.
void load_row(const csv::RecordView& record, std::span<const Column> columns, Arena& arena,
              std::vector<LoadError>& errors, uint64_t max_field = csv::kMaxFieldBytes,
              std::span<const bool> lob_columns = {});

// Why a summarised field cannot be a value of `column`, judged from its
// summary as the field conversion would judge its bytes: longer than
// `max_field` (the server's limit) for any type; for texts, invalid UTF-8 or,
// for varchar(n) and char(n), more than n characters; bytea always converts;
// every other type is never that long. The value shown is the field's first
// bytes. (A summarised field is never empty, so never NULL.)
std::optional<ParseError> summary_error(const csv::FieldSummary& field, const Column& column,
                                        uint64_t max_field = csv::kMaxFieldBytes, bool lob_column = false);

csv::Dialect to_dialect(const CsvDataSource& settings);

// Reads every record of the data source (standard input without a path) and
// logs every problem at target plank::data_source::csv; ValidationError with
// the count when there was any.
std::expected<void, Error> validate(const Config& config, const std::optional<std::filesystem::path>& data);

}  // namespace plank
