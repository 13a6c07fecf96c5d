/*
 * Turns blocks of CSV records into heap rows on pages for the table, its TOAST table and its
 * large-object table. `run` takes each block from the channel and sends every record either down
 * the encoder's fast path (`process_split`) or the general path (`process`). The general path
 * converts fields into the reused `values_` and `arena_` and stores large objects first. It then
 * inserts the tuple into `main_`, or moves values out of line as TOAST chunks on `toast_` when the
 * page refuses it. After the channel closes, the three sinks are finished in turn, and the
 * destructor adds the stored-row count to the shared counter.
 */
#include "page_generator/worker.h"

#include <algorithm>

#include "compress/row.h"
#include "config/config.h"
#include "data_source/csv/record_error.h"
#include "page_generator/lob.h"
#include "page_generator/page_sink.h"
#include "tuple/display.h"
#include "tuple/row_encoder.h"
#include "tuple/tuple.h"
#include "types/arena.h"
#include "types/convert.h"
#include "varlena/varlena.h"

namespace plank {

namespace {

// Each chunk tuple has three columns, filled in `write_chunks`: value id, sequence number, data
// slice.
constexpr uint16_t kToastNatts = 3;

class Worker {
 public:
  // Only the main table gets the user page reserve; TOAST and large-object pages are filled with
  // no reserve.
  Worker(WorkerChannels channels, const WorkerContext& context)
      : channels_(std::move(channels)),
        context_(context),
        natts_(static_cast<uint16_t>(context.columns.size())),
        main_(channels_.main_pages, context.reserve),
        toast_(channels_.toast_pages, 0),
        lob_(channels_.lob_pages, 0),
        has_lob_columns_(std::find(context.lob_flags.begin(), context.lob_flags.end(), true) !=
                         context.lob_flags.end()),
        values_(context.columns.size()),
        splitter_(context.dialect),
        encoder_(context.columns) {}

  // Runs on every exit from `run_worker`, error returns included, so rows stored before a failure
  // are still counted.
  ~Worker() {
    if (context_.rows_stored) context_.rows_stored->fetch_add(rows_stored_, std::memory_order_relaxed);
  }

  std::expected<void, LoaderError> run() {
    // `receive` yields nothing once the channel is closed and drained, which ends the loop.
    while (std::optional<csv::Block> block = channels_.blocks.receive()) {
      const csv::RecordBatch& records = block->records();
      // Records the reader already split come first, then any raw bytes the block carries, which
      // are split here.
      for (size_t i = 0; i < records.size(); ++i) {
        auto done = process(records.record(i));
        if (!done) return done;
      }
      if (!block->bytes().empty()) {
        splitter_.reset(*block);
        while (splitter_.next()) {
          auto done = process_split();
          if (!done) return done;
        }
      }
      // The emptied block goes back to the pool for the reader to refill; with no pool it is
      // simply dropped.
      block->clear();
      if (context_.pool) context_.pool->enqueue(std::move(*block));
    }
    // Reached only when every row succeeded; an early error return never calls `finish` on any
    // sink.
    for (PageSink* sink : {&main_, &toast_, &lob_})
      if (auto r = sink->finish(); !r) return r;
    return {};
  }

 private:
  // The record the splitter is on: straight into the page when the encoder
  // takes it, else through the general path as a record of its own.
  std::expected<void, LoaderError> process_split() {
    const std::span<const csv::FieldRef> fields = splitter_.fields();
    // The fast path needs no large-object columns, exactly one field per column, and the encoder
    // accepting every field.
    if (!has_lob_columns_ && splitter_.field_count() == natts_ && encoder_.encode(fields)) {
      const EncodedRow row = encoder_.row();
      auto added = main_.add([&](RawPage& page) { return page.add_encoded(row); });
      if (!added) return std::unexpected(std::move(added.error()).to_loader_error(kRowInsert));
      ++rows_stored_;
      return {};
    }
    if (splitter_.field_count() != natts_) {
      return std::unexpected(LoaderError(
          LoaderError::Kind::ParseRow,
          std::make_unique<RecordError>(RecordError::tuple_length_mismatch(natts_, splitter_.field_count()))));
    }
    // Copies the record into `single_` so the general path gets the `RecordView` it expects;
    // `single_` is reused for each such record.
    splitter_.copy_record(single_);
    return process(single_.record(0));
  }

  std::expected<void, LoaderError> process(const csv::RecordView& record) {
    const auto& columns = context_.columns;
    if (record.field_count() != columns.size()) {
      return std::unexpected(LoaderError(
          LoaderError::Kind::ParseRow,
          std::make_unique<RecordError>(RecordError::tuple_length_mismatch(columns.size(), record.field_count()))));
    }
    // A skipped oversize record is not an error: success is returned and `rows_stored_` is left
    // unchanged.
    if (record.oversize()) [[unlikely]] {
      skip_oversize_record(record, *record.oversize());
      return {};
    }
    // Every value converted for the previous row lives in the arena, so none may be read after
    // this reset.
    arena_.reset();
    if (!has_lob_columns_) {
      // `convert_row` returns the index of the first failing column, or `columns.size()` when all
      // convert; with 3 columns failing at column 1, it returns 1.
      const size_t failed =
          convert_row({record.bytes(), record.bounds(), record.quoted_flags()}, columns, arena_, values_);
      if (failed != columns.size()) [[unlikely]] {
        // The index alone carries no reason, so the failed field is converted again to get its
        // `ParseError`.
        auto why = convert_field(record.field(failed), record.quoted(failed), columns[failed], arena_);
        return parse_failure(record, failed, std::move(why.error()));
      }
    } else {
      for (size_t i = 0; i < columns.size(); ++i) {
        if (context_.lob_flags[i]) {
          auto value = convert_lob_field(record.field(i), record.quoted(i), columns[i], arena_);
          if (!value) return parse_failure(record, i, std::move(value.error()));
          values_[i] = *value;
        } else if (!convert_field_into(record.field(i), record.quoted(i), columns[i], arena_, values_[i])) {
          // `convert_field_into` only reports failure; the second conversion supplies the error
          // text.
          auto why = convert_field(record.field(i), record.quoted(i), columns[i], arena_);
          return parse_failure(record, i, std::move(why.error()));
        }
      }
    }
    if (has_lob_columns_) {
      auto stored = store_large_objects();
      if (!stored) return stored;
    }
    const Tuple tuple(values_);
    // The row's values hold no compressed kind (conversion never makes one and
    // large-object columns hold oids by now), so no value's full size is above
    // the whole data area: a row within the limit needs no closer look.
    if (varlena::exceeds_value_limit(tuple.data_length()) && too_large_field()) return {};
    auto inserted = insert_row(tuple);
    if (inserted) ++rows_stored_;
    return inserted;
  }

  // The error carries the record's source line and the zero-based column index.
  [[gnu::cold]] std::unexpected<LoaderError> parse_failure(const csv::RecordView& record, size_t column,
                                                           ParseError error) {
    return std::unexpected(
        LoaderError(LoaderError::Kind::ParseRow,
                    std::make_unique<RecordError>(RecordError::parse_field(record.line(), column, std::move(error)))));
  }

  std::expected<void, LoaderError> store_large_objects() {
    // A writer is built per row but borrows `lob_values_` and `lob_scratch_`, so their buffers
    // persist across rows.
    LobWriter writer{context_, lob_, lob_values_, &lob_scratch_};
    return writer.store_row(values_);
  }

  // A value over the server's size limit cannot be read back once stored:
  // the row is skipped with a delayed message naming the first such field.
  bool too_large_field() {
    for (size_t i = 0; i < values_.size(); ++i) {
      // NULL columns have no size and cannot be too large.
      if (!values_[i]) continue;
      const Value& v = *values_[i];
      auto full = varlena::full_size(v);
      if (!full || varlena::exceeds_value_limit(*full)) {
        // When the full size cannot be computed, the message reports `kMaxValueSize + 1`, just
        // over the limit.
        push_too_large(i, dump_name(v.kind), full.value_or(varlena::kMaxValueSize + 1));
        return true;
      }
    }
    return false;
  }

  // The reader kept only the length of a field whose value would be over the
  // size limit: the row is skipped as for a too-large value, before
  // conversion. The dump shows the other fields as far as they convert; a
  // field not kept (or that does not convert) shows as NULL.
  [[gnu::cold]] void skip_oversize_record(const csv::RecordView& record, const csv::OversizeField& oversize) {
    const auto& columns = context_.columns;
    arena_.reset();
    for (size_t i = 0; i < columns.size(); ++i) {
      values_[i].reset();
      // A field is shown only if it is not the oversize one, lies within the kept fields, and is
      // not a summary.
      const bool kept = i != oversize.field && i < record.kept_fields() && !record.summary(i);
      if (kept && !convert_field_into(record.field(i), record.quoted(i), columns[i], arena_, values_[i]))
        values_[i].reset();
    }
    const std::string_view kind =
        oversize.field < columns.size() ? dump_name(value_kind_of(columns[oversize.field].type.kind)) : "unknown";
    push_too_large(oversize.field, kind, oversize.bytes);
  }

  // "Too large field #{i} ({kind}, {size} bytes) of a tuple {dump of values_}".
  [[gnu::cold]] void push_too_large(size_t field, std::string_view kind, uint64_t size) {
    std::string message = "Too large field #" + std::to_string(field) + " (" + std::string(kind) + ", " +
                          std::to_string(size) + " bytes) of a tuple ";
    append_display(message, values_);
    // Requires `context_.messages` to be set.
    context_.messages->push(std::move(message));
  }

  std::string dump(const Tuple& tuple) const { return display(tuple); }

  std::expected<void, LoaderError> insert_row(const Tuple& tuple) {
    auto added = main_.add([&](RawPage& page) { return page.add_tuple(tuple, natts_); });
    if (added) return {};
    // Only a TOAST-required refusal that was not already retried goes to the TOAST path; any other
    // failure is returned with a dump of the tuple.
    if (const PageError* refused = added.error().refusal();
        refused && refused->kind() == PageError::Kind::ToastRequired && !added.error().retried)
      return insert_with_toast(tuple);
    return std::unexpected(std::move(added.error()).to_loader_error(kRowInsert, dump(tuple)));
  }

  std::expected<void, LoaderError> insert_with_toast(const Tuple& tuple) {
    const uint64_t threshold = context_.toast_min_chunk;
    // One identifier is reserved per candidate; the row's identifiers are consecutive from
    // `first_id`.
    uint32_t count = count_toast_candidates(values_, threshold);
    uint32_t first_id = context_.toast_ids->reserve(count);
    if (!context_.toast_oid) return std::unexpected(LoaderError(LoaderError::Kind::ToastRequired, nullptr));
    ToastPointers pointers{first_id, *context_.toast_oid, threshold};
    if (context_.compress_external) pointers.compressed = compressor_.compress_external(values_, threshold);

    // The pointing row is added to the main page before any of its chunks are written.
    auto added = main_.add([&](RawPage& page) { return page.add_tuple(tuple, natts_, pointers); });
    if (!added) return std::unexpected(std::move(added.error()).to_loader_error(kToastRowInsert, dump(tuple)));
    return write_chunks(pointers);
  }

  std::expected<void, LoaderError> write_chunks(const ToastPointers& pointers) {
    constexpr uint64_t max_chunk = kToastMaxChunkSize;
    uint32_t value_id = pointers.first_value_id;
    // Identifiers go out in column order, one per value above the threshold, starting at
    // `first_value_id`. This mirrors the count taken in `insert_with_toast`.
    for (size_t i = 0; i < values_.size(); ++i) {
      const OptValue& v = values_[i];
      if (!v || !is_toast_candidate(*v, context_.toast_min_chunk)) continue;
      std::span<const uint8_t> data = external_data(pointers, i, *v);
      int32_t seq = 0;
      // With a chunk size of 1996, a 9000-byte value gives sequences 0 to 4: four chunks of 1996
      // bytes and a last one of 1016. An empty value makes no chunk.
      for (size_t offset = 0; offset < data.size(); offset += max_chunk, ++seq) {
        size_t piece = std::min<uint64_t>(max_chunk, data.size() - offset);
        // `chunk_values_` is overwritten for each chunk and turned into a tuple in `add_chunk`.
        chunk_values_[0] = Value::oid(value_id);
        chunk_values_[1] = Value::integer(seq);
        chunk_values_[2] = Value::bytes_of(ValueKind::Bytea, data.subspan(offset, piece));
        if (auto r = add_chunk(); !r) return r;
      }
      ++value_id;
    }
    return {};
  }

  std::expected<void, LoaderError> add_chunk() {
    const Tuple chunk(chunk_values_);
    auto added = toast_.add([&](RawPage& page) { return page.add_tuple(chunk, kToastNatts); });
    if (!added) return std::unexpected(std::move(added.error()).to_loader_error(kChunkInsert));
    return {};
  }

  WorkerChannels channels_;
  // A reference: the context must outlive the worker, including its destructor.
  const WorkerContext& context_;
  const uint16_t natts_;
  PageSink main_;
  PageSink toast_;
  PageSink lob_;
  const bool has_lob_columns_;
  Arena arena_;
  std::vector<OptValue> values_;  // one per column, overwritten by every row
  // The row buffer for one TOAST chunk, reused across chunks.
  OptValue chunk_values_[3];
  OptValue lob_values_[3];
  LobScratch lob_scratch_;
  compress::RowCompressor compressor_;
  // Rows stored by this worker, published to `context_.rows_stored` on destruction.
  uint64_t rows_stored_ = 0;
  csv::FieldSplitter splitter_;
  RowEncoder encoder_;
  csv::RecordBatch single_;  // one record for the general path
};

}  // namespace

// The worker is destroyed before the result is returned, so the row count is published by then.
std::expected<void, LoaderError> run_worker(WorkerChannels channels, const WorkerContext& context) {
  Worker worker(std::move(channels), context);
  return worker.run();
}

}  // namespace plank
