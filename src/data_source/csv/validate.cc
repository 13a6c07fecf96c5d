#include "data_source/csv/validate.h"

#include <algorithm>

#include "data_source/csv/block.h"
#include "tuple/row_encoder.h"
#include "types/utf8.h"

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

// Whether every field converts (the values are thrown away): the one-pass
// check of a row that is most likely fine.
bool converts(std::span<const FieldText> fields, std::span<const Column> columns, Arena& arena, OptValue& value) {
  bool ok = true;
  for (size_t j = 0; j < columns.size() && ok; ++j)
    ok = convert_field_into(fields[j].bytes(), fields[j].quoted, columns[j], arena, value);
  arena.reset();
  return ok;
}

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

  Arena arena;
  std::vector<RecordError> errors;
  OptValue value;
  // A table of integers, floats and texts is checked fastest by encoding its
  // rows as the load does; other kinds by converting them (no bytes written).
  RowEncoder encoder(columns);
  const bool encode = encoder.all_native();
  uint64_t num_errors = 0;
  uint64_t records = 0;
  log::Progress progress("validate", data ? log::regular_file_size(data->c_str()) : std::nullopt);
  // Every problem of one record, reported in input order.
  // `field_count`: the record's own count when it had more fields than were
  // kept (more than any table has), which the mismatch must report.
  auto check = [&](const csv::RecordView& record, std::optional<size_t> field_count = std::nullopt) {
    errors.clear();
    if (auto bad = csv::utf8_error(record, lob_columns)) {
      progress.finish();
      log_error(*bad);
      ++num_errors;
      return;
    }
    check_row(record, columns, arena, errors, csv::kMaxFieldBytes, lob_columns);
    if (field_count && !errors.empty())
      errors.front() = RecordError::tuple_length_mismatch(*field_count, columns.size());
    if (!errors.empty()) progress.finish();
    for (const RecordError& e : errors) log_error(e);
    num_errors += errors.size();
  };
  // Records come a block at a time, split as the load splits them. Most are
  // fine: valid UTF-8, and every field converts. Only a record that is not
  // (or has large-object columns) is checked again, reporting every problem.
  csv::Block block;
  csv::FieldSplitter splitter(to_dialect(*settings));
  csv::RecordBatch single;
  for (bool more = true; more;) {
    auto read = reader->read_block(block);
    more = read && *read;
    const csv::RecordBatch& long_records = block.records();
    for (size_t i = 0; i < long_records.size(); ++i) {
      check(long_records.record(i));
      progress.update_step(reader->bytes_consumed(), ++records);
    }
    if (!block.bytes().empty()) {
      splitter.reset(block);
      // Fields are cut at ASCII bytes and lose only ASCII bytes (quotes,
      // escapes): when the whole block is valid UTF-8, so is every field.
      const bool valid_block = utf8::is_valid_utf8(block.bytes());
      while (splitter.next()) {
        const std::span<const FieldText> fields = splitter.fields();
        const bool fine =
            !has_lob_columns && splitter.field_count() == columns.size() &&
            (valid_block || std::all_of(fields.begin(), fields.end(),
                                        [](const FieldText& f) { return utf8::is_valid_utf8(f.bytes()); })) &&
            (encode ? encoder.encode(fields) : converts(fields, columns, arena, value));
        if (!fine) {
          splitter.copy_record(single);
          check(single.record(0),
                splitter.field_count() != fields.size() ? std::optional<size_t>(splitter.field_count()) : std::nullopt);
        }
        ++records;
      }
      progress.update_step(reader->bytes_consumed(), records);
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
