#include "data_source/csv/validate.h"

#include "log/log.h"
#include "log/progress.h"

namespace plank {

std::string LoadError::message() const {
  switch (kind_) {
    case Kind::TupleLengthMismatch:
      return "Source (\"" + std::to_string(expected_) + "\") and tuple (\"" + std::to_string(detected_) +
             "\") lengths mismatch.";
    case Kind::ParseField:
      return "Line " + std::to_string(column_) + ", row " + std::to_string(line_.value_or(0));
  }
  return {};
}

void load_row(const csv::RecordView& record, std::span<const Column> columns, Arena& arena,
              std::vector<LoadError>& errors) {
  const size_t fields = record.field_count();
  if (fields != columns.size()) errors.push_back(LoadError::tuple_length_mismatch(fields, columns.size()));
  const size_t n = std::min(fields, columns.size());
  for (size_t i = 0; i < n; ++i) {
    auto value = convert_field(record.field(i), record.quoted(i), columns[i], arena);
    if (!value) errors.push_back(LoadError::parse_field(record.line(), i + 1, std::move(value.error())));
  }
  arena.reset();
}

csv::Dialect to_dialect(const CsvDataSource& settings) {
  return csv::Dialect{settings.delimiter, settings.double_quote, settings.escape, settings.comment};
}

namespace {

constexpr size_t kValidateBatch = 64;

void log_error(const ErrorBase& error) {
  if (log::enabled(log::Level::Error, kCsvLogTarget))
    log::write(log::Level::Error, kCsvLogTarget, error_report(error));
}

}  // namespace

std::expected<void, Error> validate(const Config& config, const std::optional<std::filesystem::path>& data) {
  const std::vector<Column>& columns = config.table.fields;
  auto settings = csv_dialect(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto reader = csv::CsvReader::open(data, to_dialect(*settings));
  if (!reader) return std::unexpected(Error::open_table_file(std::move(reader.error())));

  csv::RecordBatch batch;
  Arena arena;
  std::vector<LoadError> errors;
  std::vector<OptValue> values(columns.size());
  uint64_t num_errors = 0;
  uint64_t records = 0;
  log::Progress progress("validate", data ? log::regular_file_size(data->c_str()) : std::nullopt);
  // Records are read a batch at a time (one tokenizer call for many) and
  // checked one after the other, in input order.
  for (bool more = true; more;) {
    batch.clear();
    auto read = reader->read_raw_up_to(batch, kValidateBatch);
    more = read && batch.size() == kValidateBatch;
    for (size_t i = 0; i < batch.size(); ++i) {
      const csv::RecordView record = batch.record(i);
      errors.clear();
      if (auto bad = csv::utf8_error(record)) {
        progress.finish();
        log_error(*bad);
        ++num_errors;
        continue;
      }
      // Most records are fine: convert them in one pass, and go field by
      // field (reporting every bad one) only for a record that fails.
      if (record.field_count() == columns.size() &&
          convert_row({record.bytes(), record.bounds(), record.quoted_flags()}, columns, arena, values) ==
              columns.size()) {
        arena.reset();
      } else {
        load_row(record, columns, arena, errors);
        progress.finish();
        for (const LoadError& e : errors) log_error(e);
        num_errors += errors.size();
      }
      progress.update(reader->bytes_consumed(), ++records);
    }
    // A failed read ends the input after the records read before it.
    if (!read) {
      progress.finish();
      log_error(read.error());
      ++num_errors;
    }
  }
  progress.finish();
  if (num_errors == 0) {
    log::write(log::Level::Info, kCsvLogTarget, "CSV file is valid.");
    return {};
  }
  // The count is 32 bits wide; a file with more bad records reports the maximum.
  uint32_t reported = num_errors > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(num_errors);
  return std::unexpected(Error::validation_error(make_error<ValidateSummary>(reported)));
}

}  // namespace plank
