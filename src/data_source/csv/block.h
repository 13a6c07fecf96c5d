// The load's two-stage tokenizer.
//
// Stage one, on the reading thread (CsvReader::read_block): the input is cut
// into blocks of whole records, about a target size each, by a scan that only
// follows the quoting state far enough to know where records end. Nothing is
// unquoted or copied field by field; a block is the input's bytes as read.
//
// Stage two, on the workers (FieldSplitter): a block is split into records
// and fields. A field that holds no quote or escape to remove is returned in
// place, as a pointer into the block; only the others are unescaped, into
// the splitter's own buffer.
//
// Together the two stages yield exactly the records that CsvReader::read_raw
// yields for the same input and dialect: the same fields and quoted flags,
// the same line, byte and ordinal, the same header, comment and empty-line
// handling, the same UnterminatedQuote and Io errors.
//
// A record too long for a block (longer than Block::kMaxRecordBytes) is not
// cut into a block: the reader tokenizes it as read_raw does, into the
// block's `records` batch (with its limits: summaries, oversize marks,
// fields beyond the cap counted only), so memory stays bounded as there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "data_source/csv/source.h"
#include "types/field_text.h"

namespace plank::csv {

class Block {
 public:
  // The size the load asks read_block() for.
  static constexpr size_t kDefaultTarget = kBlockTarget;
  // A record longer than this is tokenized by the reader instead.
  static constexpr size_t kMaxRecordBytes = kMaxBlockRecordBytes;
  // Readable bytes after the end of the data, for scanners that read whole
  // vectors.
  static constexpr size_t kSlack = 64;

  Block() = default;
  Block(Block&&) noexcept = default;
  Block& operator=(Block&&) noexcept = default;

  // Raw whole records: the input's bytes [start().byte, start().byte + size()),
  // beginning where the previous record's terminator ended (so empty and
  // comment lines before the first record are part of it) and ending after
  // the last record's terminator (or at the end of the input).
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  // The position of bytes()[0]: its input offset, its line, and the ordinal
  // of the first record that starts in the block.
  Position start() const { return start_; }
  // Records the reader tokenized itself (a record too long for a block).
  // A block holds either raw bytes or records, never both.
  const RecordBatch& records() const { return records_; }

  // A block of records built elsewhere (tests, other producers).
  static Block of_records(RecordBatch records) {
    Block block;
    block.records_ = std::move(records);
    return block;
  }

  bool empty() const { return size_ == 0 && records_.empty(); }
  // Keeps the buffers' capacity (up to a usual working size).
  void clear();

 private:
  friend class CsvReader;
  // Capacity beyond which clear() frees the bytes (a block that held a long
  // record).
  static constexpr size_t kKeptCapacity = 4 * kDefaultTarget;
  void append(const uint8_t* bytes, size_t n);
  void grow(size_t n);

  std::unique_ptr<uint8_t[]> data_;  // capacity_ + kSlack bytes
  size_t size_ = 0;
  size_t capacity_ = 0;
  Position start_;
  RecordBatch records_;
};

// One field of a split record: `size` bytes at `data`, inside the block or
// the splitter's buffer, valid until the splitter's next call; `quoted` as
// RecordView::quoted(). (A block field is shorter than
// Block::kMaxRecordBytes, so its size fits 32 bits.)
using FieldRef = FieldText;

// Splits the raw records of one block. Reusable: reset() starts on another
// block and keeps the buffers.
class FieldSplitter {
 public:
  explicit FieldSplitter(const Dialect& dialect);

  // REQUIRES: block.records() is empty (a raw block). The block must outlive
  // the calls to next().
  void reset(const Block& block);

  // The next record of the block, false after the last. fields() then holds
  // its first min(field_count(), kMaxKeptFields) fields.
  bool next() {
    if (next_ == nrecords_) [[unlikely]]
      return next_batch();
    current_ = next_++;
    return true;
  }
  std::span<const FieldRef> fields() const {
    return {fields_.get() + records_[current_].first, records_[current_].kept};
  }
  size_t field_count() const { return records_[current_].count; }
  // The record's byte, line and ordinal.
  Position position() const { return {records_[current_].byte, records_[current_].line, batch_ordinal_ + current_}; }
  // The current record as the only record of `into` (cleared first), for
  // code that takes RecordViews: its kept fields (fields()).
  void copy_record(RecordBatch& into) const;

 private:
  // The splitter works ahead: fill() splits records up to a batch's worth of
  // them or of their fields, which next() then hands out one by one, so the
  // scan runs on over many short records without returning.
  struct Split;
  // A record's ordinal is the batch's first plus its index.
  struct Rec {
    uint32_t first;  // index in fields_
    uint32_t kept;
    uint64_t count;
    uint64_t byte;
    uint64_t line;
  };
  // A batch ends after the record during which its fields came within a
  // chunk's worth of kBatchFields: the vector loop, which emits up to a
  // chunk's fields and records between two checks, need not check each.
  static constexpr size_t kBatchFields = 1024;
  // A record begun below kBatchFields adds at most kMaxKeptFields.
  static constexpr size_t kFieldCapacity = kBatchFields + kMaxKeptFields;
  // Every record keeps at least one field.
  static constexpr size_t kBatchRecords = kFieldCapacity;
  // Unescaped bytes kept across blocks up to this capacity.
  static constexpr size_t kKeptUnescaped = 4 * Block::kDefaultTarget;

  bool next_batch();
  bool fill();
  // Room for every unescaped byte of the rest of the block.
  void grow_unescaped(size_t n);

  Dialect dialect_;
  // The dialect's special characters are distinct enough for the vector
  // loop (no delimiter that is a quote or a line end).
  bool plain_ = false;
  int kernel_ = 0;
  const uint8_t* data_ = nullptr;
  const uint8_t* end_ = nullptr;
  const uint8_t* p_ = nullptr;  // where fill() goes on, at a record boundary
  uint64_t base_ = 0;           // the input offset of data_[0]
  uint64_t line_ = 0;
  uint64_t ordinal_ = 0;
  uint64_t batch_ordinal_ = 0;  // of the batch's first record
  std::unique_ptr<FieldRef[]> fields_;
  std::unique_ptr<Rec[]> records_;
  size_t nrecords_ = 0;
  size_t next_ = 0;
  size_t current_ = 0;
  std::unique_ptr<uint8_t[]> unescaped_;
  size_t unescaped_cap_ = 0;
  size_t unescaped_size_ = 0;
};

namespace detail {

// The instruction sets that read_block() and FieldSplitter choose from at run
// time (the build targets plain x86-64); tests force each in turn.
enum class Kernel { Auto, Scalar, Sse2, Avx2 };
// Forces `kernel` on the next read_block() calls and FieldSplitter::reset()s;
// false, with nothing changed, when this processor lacks it.
bool force_kernel(Kernel kernel);

}  // namespace detail

}  // namespace plank::csv
