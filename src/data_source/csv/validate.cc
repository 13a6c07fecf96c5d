#include "data_source/csv/validate.h"

#include <algorithm>
#include <memory>

#include "log/log.h"
#include "log/progress.h"
#include "types/lob_field.h"
#include "types/utf8.h"

namespace plank {

namespace {

// A summarised field in messages: its first bytes, without a character that
// the cut split, and an ellipsis.
std::string shown(const csv::FieldSummary& s) {
  std::span<const uint8_t> head = s.first_bytes();
  if (!s.invalid_utf8 || *s.invalid_utf8 >= head.size()) head = head.first(utf8::valid_up_to(head));
  return utf8::lossy_string(head) + "...";
}

}  // namespace

std::optional<ParseError> summary_error(const csv::FieldSummary& field, const Column& column, uint64_t max_field,
                                        bool lob_column) {
  auto failure = [&](std::string why) {
    return ParseError::parse_field_value(
        column.name, TypeError::parse_value(shown(field), column.type, make_error<MessageError>(std::move(why))));
  };
  const std::string bytes = std::to_string(field.bytes);
  if (field.bytes > max_field) {
    return failure("Too large field: " + bytes + " bytes, the largest value the server stores is " +
                   std::to_string(max_field) + " bytes");
  }
  // The checks of the field conversion that a long field can fail.
  switch (column.type.kind) {
    case PgTypeKind::Bytea: return std::nullopt;
    case PgTypeKind::Varchar:
    case PgTypeKind::Text:
    case PgTypeKind::Xml:
    case PgTypeKind::VarcharN:
    case PgTypeKind::CharN:
      // A large object's content is bytes: only its declared length counts.
      if (field.invalid_utf8 && !lob_column)
        return failure("invalid UTF-8 near byte index " + std::to_string(*field.invalid_utf8));
      if ((column.type.kind == PgTypeKind::VarcharN || column.type.kind == PgTypeKind::CharN) &&
          field.chars > column.type.length) {
        return failure(too_many_chars_text(column.type.length, field.chars));
      }
      return std::nullopt;
    default:
      // Numbers, dates, times, uuids and booleans are short texts.
      return failure("Too long for " + column.type.sql_name() + ": " + bytes + " bytes");
  }
}

void check_row(const csv::RecordView& record, std::span<const Column> columns, Arena& arena,
               std::vector<RecordError>& errors, uint64_t max_field, std::span<const bool> lob_columns) {
  const size_t fields = record.field_count();
  if (fields != columns.size()) errors.push_back(RecordError::tuple_length_mismatch(fields, columns.size()));
  // (A record whose fields were not all kept has more than a table can have.)
  const size_t n = std::min({fields, record.kept_fields(), columns.size()});
  const std::span<const csv::FieldSummary> summaries = record.summaries();
  size_t next = 0;  // in field order
  for (size_t i = 0; i < n; ++i) {
    const bool lob = i < lob_columns.size() && lob_columns[i];
    if (next < summaries.size() && summaries[next].field == i) {
      if (auto error = summary_error(summaries[next], columns[i], max_field, lob))
        errors.push_back(RecordError::parse_field(record.line(), i + 1, std::move(*error)));
      ++next;
      continue;
    }
    auto value = lob ? convert_lob_field(record.field(i), record.quoted(i), columns[i], arena)
                     : convert_field(record.field(i), record.quoted(i), columns[i], arena);
    if (!value) errors.push_back(RecordError::parse_field(record.line(), i + 1, std::move(value.error())));
  }
  arena.reset();
}

namespace {

// Records are read this many at a time, or fewer when they hold this many
// bytes already.
constexpr size_t kValidateBatch = 64;
constexpr size_t kValidateBatchBytes = size_t{8} << 20;

void log_error(const ErrorBase& error) {
  if (log::enabled(log::Level::Error, kCsvLogTarget)) log::write(log::Level::Error, kCsvLogTarget, error_report(error));
}

}  // namespace

std::expected<void, Error> validate(const Config& config, const std::optional<std::filesystem::path>& data) {
  const std::vector<Column>& columns = config.table.fields;
  auto settings = csv_dialect(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Text mode: every field is checked, and then none of a long field's bytes
  // are needed, so the reader summarises fields longer than 32 MiB.
  auto reader = csv::CsvReader::open(data, to_dialect(*settings), csv::CsvReader::kReadBufferSize, csv::Limits::text());
  if (!reader) return std::unexpected(Error::open_table_file(std::move(reader.error())));

  // Large-object columns hold bytes: no UTF-8 check, the load's conversion.
  // (std::vector<bool> has no span.)
  const std::unique_ptr<bool[]> lob_flags = std::make_unique<bool[]>(columns.size());
  bool has_lob_columns = false;
  for (size_t j = 0; j < columns.size(); ++j) {
    lob_flags[j] = is_lob_column(config.output, columns[j].name);
    has_lob_columns = has_lob_columns || lob_flags[j];
  }
  const std::span<const bool> lob_columns(lob_flags.get(), columns.size());

  csv::RecordBatch batch;
  Arena arena;
  std::vector<RecordError> errors;
  std::vector<OptValue> values(columns.size());
  uint64_t num_errors = 0;
  uint64_t records = 0;
  log::Progress progress("validate", data ? log::regular_file_size(data->c_str()) : std::nullopt);
  // Records are read a batch at a time (one tokenizer call for many) and
  // checked one after the other, in input order.
  for (bool more = true; more;) {
    batch.clear();
    auto read = reader->read_batch(batch, kValidateBatch, kValidateBatchBytes);
    more = read && *read;
    for (size_t i = 0; i < batch.size(); ++i) {
      const csv::RecordView record = batch.record(i);
      errors.clear();
      if (auto bad = csv::utf8_error(record, lob_columns)) {
        progress.finish();
        log_error(*bad);
        ++num_errors;
        continue;
      }
      // Most records are fine: convert them in one pass, and go field by
      // field (reporting every bad one) only for a record that fails.
      if (!has_lob_columns && record.field_count() == columns.size() && record.kept_fields() == columns.size() &&
          !record.has_summaries() &&
          convert_row({record.bytes(), record.bounds(), record.quoted_flags()}, columns, arena, values) ==
              columns.size()) {
        arena.reset();
      } else {
        check_row(record, columns, arena, errors, csv::kMaxFieldBytes, lob_columns);
        progress.finish();
        for (const RecordError& e : errors) log_error(e);
        num_errors += errors.size();
      }
      progress.update(reader->bytes_consumed(), ++records);
    }
    // A failed read (or a quoted field open at the end) ends the input after
    // the records read before it.
    if (!read) {
      progress.finish();
      log_error(read.error());
      ++num_errors;
    }
  }
  progress.finish();
  if (const uint64_t comments = reader->comment_lines(); comments != 0 && settings->comment) {
    log::write(log::Level::Info, kCsvLogTarget,
               "Skipped " + std::to_string(comments) + (comments == 1 ? " comment line" : " comment lines") +
                   " (lines starting with '" + std::string(1, *settings->comment) + "').");
  }
  if (num_errors == 0) {
    log::write(log::Level::Info, kCsvLogTarget, "CSV file is valid.");
    return {};
  }
  // The count is 32 bits wide; a file with more bad records reports the maximum.
  uint32_t reported = num_errors > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(num_errors);
  return std::unexpected(Error::validation_error(make_error<ValidateSummary>(reported)));
}

}  // namespace plank
