// The row check (one record against the table) and the validate command.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "config/config.h"
#include "data_source/csv/dialect.h"
#include "data_source/csv/record_error.h"
#include "data_source/csv/source.h"
#include "error/error.h"
#include "types/arena.h"
#include "types/convert.h"

namespace plank {

inline constexpr std::string_view kCsvLogTarget = "plank::data_source::csv";

// "Total errors in csv file: '{num_errors}'"
class ValidateSummary final : public ErrorBase {
 public:
  explicit ValidateSummary(uint32_t num_errors) : num_errors_(num_errors) {}
  std::string message() const override { return "Total errors in csv file: '" + std::to_string(num_errors_) + "'"; }

 private:
  uint32_t num_errors_;
};

// Appends every problem of `record` to `errors`: a field-count mismatch
// (expected = fields, detected = columns), then one ParseField (column from 1)
// for every field that does not convert. A summarised field is judged by
// summary_error(). Columns j with `lob_columns[j]` set are large-object
// columns, converted as the load converts them (bytes, no UTF-8 check). The
// values are thrown away; `arena` is scratch for them and is reset here.
void check_row(const csv::RecordView& record, std::span<const Column> columns, Arena& arena,
               std::vector<RecordError>& errors, uint64_t max_field = csv::kMaxFieldBytes,
               std::span<const bool> lob_columns = {});

// Why a summarised field cannot be a value of `column`, judged from its
// summary as the field conversion would judge its bytes: longer than
// `max_field` (the server's limit) for any type; for texts, invalid UTF-8 or,
// for varchar(n) and char(n), more than n characters; bytea always converts;
// every other type is never that long. The value shown is the field's first
// bytes. (A summarised field is never empty, so never NULL.)
std::optional<ParseError> summary_error(const csv::FieldSummary& field, const Column& column,
                                        uint64_t max_field = csv::kMaxFieldBytes, bool lob_column = false);

// Reads every record of the data source (standard input without a path) and
// logs every problem at target plank::data_source::csv; ValidationError with
// the count when there was any.
std::expected<void, Error> validate(const Config& config, const std::optional<std::filesystem::path>& data);

}  // namespace plank
