// The CSV source: opening the data file (or standard input) and tokenising it
// into records.
//
// Records are stored in a RecordBatch: many records back to back in a few flat
// arrays, so the load can move a whole chunk of records between threads and
// validate can reuse one batch for the whole run. The reader copies every
// field's bytes exactly once, from its read buffer into the batch, with quoting
// and escapes already removed.
//
// Positions: `line` counts LF bytes from 1 (the header is on line 1 unless
// comment or empty lines precede it); `byte` is the offset of the record's
// first byte from the start of the input, a byte order mark included (a file
// starting with a BOM has its first record at byte 3); `ordinal` counts
// records: the first data record is record 1 whether or not a header comes
// before it (the header is record 0).
//
// Memory: the reader holds at most about Limits::keep_field bytes of one
// field (plus a read buffer) and Limits::max_fields fields of one record
// (plus a read buffer's worth). A longer field is summarised instead
// (FieldSummary: length, UTF-8 validity, character count) and its bytes in
// the batch are empty; further fields are only counted. So a record that
// never ends (a lost closing quote, /dev/zero) costs bounded memory, and the
// record still tells why it cannot be a row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "error/chain.h"

namespace plank::csv {

// The configurable part of the dialect. The quote character is always '"',
// records end at CR, LF or CR LF, and escapes are always on.
struct Dialect {
  char delimiter = ';';
  // Inside quotes, "" stands for one quote character.
  bool double_quote = false;
  // Inside quotes, drops itself and makes the next byte literal.
  char escape = '\\';
  // A record starting with this byte is skipped up to the end of its line
  // (a comment line); nullopt reads such lines as data.
  std::optional<char> comment = '#';
  // Whether the first record is a header, read and dropped.
  bool header = true;
};

// The longest field the server can store; a longer one can never be a value.
inline constexpr uint64_t kMaxFieldBytes = (uint64_t{1} << 30) - 1;
// A table has at most 1600 columns: a record with more fields cannot be a row
// whatever its fields hold, so the reader keeps no more than one beyond that.
inline constexpr size_t kMaxKeptFields = 1601;
// validate needs none of a long field's bytes once they are checked, so in
// text mode fields are summarised from this length on.
inline constexpr uint64_t kTextKeepBytes = uint64_t{32} << 20;

// How much of a record the reader keeps. Tests use small values; the program
// uses the defaults (the load) or text() (validate).
struct Limits {
  // A field longer than this marks its record oversize().
  uint64_t max_field = kMaxFieldBytes;
  // A field longer than this is summarised instead of kept (at most
  // max_field, so that every oversize field is summarised).
  uint64_t keep_field = kMaxFieldBytes;
  // Fields of a record after the first this many are counted, not kept.
  size_t max_fields = kMaxKeptFields;

  static Limits text() { return Limits{kMaxFieldBytes, kTextKeepBytes, kMaxKeptFields}; }
};

struct Position {
  uint64_t byte = 0;
  uint64_t line = 0;
  uint64_t record = 0;  // ordinal
};

// A field longer than any value the server can store (its stored form would
// exceed 2^30 - 1 bytes). The reader keeps its length, not its bytes: the
// record's copy of the field is empty (it is summarised, see FieldSummary).
struct OversizeField {
  size_t field = 0;    // index within the record, from 0
  uint64_t bytes = 0;  // the field's full length
};

// What the reader keeps of a field longer than Limits::keep_field: its
// length, whether it is valid UTF-8 (judged over the whole field, as the
// text-mode check judges a kept one), its character count and its first
// bytes (for messages). The field's bytes in the batch are empty.
struct FieldSummary {
  static constexpr size_t kHeadBytes = 32;

  size_t field = 0;    // index within the record, from 0
  uint64_t bytes = 0;  // the field's full length
  // Bytes that are not UTF-8 continuation bytes: the characters of valid text.
  uint64_t chars = 0;
  // Byte index of the first invalid or truncated UTF-8 sequence.
  std::optional<uint64_t> invalid_utf8;
  uint8_t head[kHeadBytes] = {};
  size_t head_size = 0;

  std::span<const uint8_t> first_bytes() const { return {head, head_size}; }
};

class RecordBatch;
class Block;

// The load's block sizes (see block.h): the size it asks read_block() for, and
// the longest record a block holds.
inline constexpr size_t kBlockTarget = size_t{1} << 20;
inline constexpr size_t kMaxBlockRecordBytes = size_t{16} << 20;

namespace detail {

// A growable array of a trivially copyable type. The tokenizer fills it
// through a cursor of its own and then sets the size: a std::vector's end
// would be reloaded after every byte it stores (byte stores may alias
// anything) and cost more than the field being recorded.
template <typename T>
class PodArray {
 public:
  PodArray() = default;
  PodArray(PodArray&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)), cap_(std::exchange(other.cap_, 0)) {}
  PodArray& operator=(PodArray&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  const T& operator[](size_t i) const { return data_[i]; }
  const T& back() const { return data_[size_ - 1]; }
  T& back() { return data_[size_ - 1]; }
  void push_back(T v) {
    if (size_ == cap_) grow(size_ + 1);
    data_[size_++] = v;
  }
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  bool has_room(size_t more) const { return cap_ - size_ >= more; }
  // REQUIRES: !empty()
  void pop_back() { --size_; }
  // REQUIRES: n <= capacity, and the elements below n are written.
  void set_size(size_t n) { size_ = n; }
  void clear() { size_ = 0; }
  size_t capacity() const { return cap_; }
  // Frees the memory; the array is empty.
  void release() {
    data_.reset();
    size_ = cap_ = 0;
  }

 private:
  void grow(size_t n) {
    const size_t cap = std::max({n, cap_ * 2, size_t{64}});
    auto data = std::make_unique_for_overwrite<T[]>(cap);
    if (size_ != 0) std::memcpy(data.get(), data_.get(), size_ * sizeof(T));
    data_ = std::move(data);
    cap_ = cap;
  }

  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace detail

// One record of a batch. Valid until the batch is cleared, appended to, moved
// or destroyed.
class RecordView {
 public:
  // All fields of the record, kept or only counted.
  size_t field_count() const { return count_; }
  // The fields whose bytes the batch holds: all of them, or the first
  // Limits::max_fields of a record that has more.
  size_t kept_fields() const { return kept_; }
  // REQUIRES: j < kept_fields(). A summarised field is empty here.
  std::span<const uint8_t> field(size_t j) const;
  // The field as text; meaningful for records read with read_text().
  std::string_view text(size_t j) const;
  // Whether field j entered a quoted section ("" is quoted, an empty field
  // between two delimiters is not).
  bool quoted(size_t j) const;
  // The same as flat arrays, for loops over all fields: field j is
  // bytes()[bounds()[j], bounds()[j + 1]) and quoted_flags()[j] is 1 or 0.
  const uint8_t* bytes() const;
  const size_t* bounds() const;
  const uint8_t* quoted_flags() const;
  uint64_t line() const { return line_; }
  uint64_t byte() const { return byte_; }
  uint64_t ordinal() const { return ordinal_; }
  Position position() const { return {byte_, line_, ordinal_}; }
  // The record's first field that was too long to keep, if any.
  const std::optional<OversizeField>& oversize() const { return oversize_; }
  // The summaries of the record's summarised kept fields, by field index.
  std::span<const FieldSummary> summaries() const;
  bool has_summaries() const { return !summaries().empty(); }
  // Field j's summary, or nullptr when the batch holds its bytes.
  const FieldSummary* summary(size_t j) const;

 private:
  friend class RecordBatch;
  std::span<const FieldSummary> find_summaries() const;
  RecordView(const RecordBatch* batch, size_t first, size_t kept, size_t count, uint64_t byte, uint64_t line,
             uint64_t ordinal, std::optional<OversizeField> oversize)
      : batch_(batch),
        first_(first),
        kept_(kept),
        count_(count),
        byte_(byte),
        line_(line),
        ordinal_(ordinal),
        oversize_(oversize) {}

  const RecordBatch* batch_;
  size_t first_;
  size_t kept_;
  size_t count_;
  uint64_t byte_;
  uint64_t line_;
  uint64_t ordinal_;
  std::optional<OversizeField> oversize_;
};

// Records stored contiguously: one byte buffer holding every field's bytes,
// the end offset and quoted flag of every field, and one small entry per
// record. clear() keeps the capacity of a usual working size, so a batch that
// is reused allocates nothing once it has grown to it; a batch that grew far
// beyond (a huge record) gives that memory back. Move-only.
class RecordBatch {
 public:
  RecordBatch();
  // A moved-from batch is empty and usable.
  RecordBatch(RecordBatch&& other) noexcept;
  RecordBatch& operator=(RecordBatch&& other) noexcept;
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // REQUIRES: i < size()
  RecordView record(size_t i) const {
    const Record& r = records_[i];
    const size_t kept = r.dropped != 0 ? r.kept_prefix : std::min(r.field_count, max_fields_);
    return RecordView(this, r.first_field, kept, r.field_count + r.dropped, r.byte, r.line, r.ordinal, r.oversize);
  }
  RecordView back() const { return record(size() - 1); }

  void clear();
  void reserve(size_t records, size_t fields, size_t bytes);
  // Field bytes held by the records.
  size_t byte_size() const { return nbytes_; }
  size_t byte_capacity() const { return byte_cap_; }
  size_t field_total() const { return quoted_.size(); }

  // Building records by hand (tests, other producers):
  //   begin_record(pos); add_field(...)...; end_record();
  // REQUIRES: records are built one at a time.
  void begin_record(Position position);
  void add_field(std::span<const uint8_t> bytes, bool quoted);
  void add_field(std::string_view text, bool quoted) {
    add_field(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), quoted);
  }
  void end_record();
  // REQUIRES: !empty()
  void pop_back();

 private:
  friend class RecordView;
  friend class CsvReader;

  struct Record {
    size_t first_field;
    size_t field_count;  // fields in the arrays
    uint64_t byte;
    uint64_t line;
    uint64_t ordinal;
    std::optional<OversizeField> oversize;
    // Fields counted but not kept. When there are any, only the first
    // `kept_prefix` fields in the arrays are the record's first fields:
    // those after them followed the dropped ones.
    size_t dropped = 0;
    size_t kept_prefix = 0;
  };

  // Capacity beyond which clear() frees the field bytes.
  static constexpr size_t kKeptByteCapacity = size_t{64} << 20;
  // The same for the per-field arrays (entries).
  static constexpr size_t kKeptFieldCapacity = size_t{1} << 20;

  // Room for `n` more field bytes plus kSlack bytes that may be overwritten
  // by the reader's block copies (two 16-byte stores past a field's start).
  void reserve_more_bytes(size_t n) {
    if (byte_cap_ - nbytes_ < n + kSlack) grow_bytes(n + kSlack);
  }
  void grow_bytes(size_t n);
  // Room for what `input` more bytes of input can add: as many bytes and
  // fields, plus the field that the end of the input closes.
  void make_room(size_t input) {
    if (byte_cap_ - nbytes_ < input + kSlack || !bounds_.has_room(input + 1) || !quoted_.has_room(input + 1))
      grow_room(input);
  }
  void grow_room(size_t input);
  // Appends the end offset and quoted flag of a field whose bytes are in place.
  void add_bound(size_t end, bool quoted);
  // Drops the fields of a record begun but not ended.
  void discard_open_record();
  // Adds the summary of field `global` (counting over the whole batch).
  void add_summary(size_t global, const FieldSummary& summary);
  // Drops the summaries of fields `global` and later.
  void drop_summaries_from(size_t global);

  static constexpr size_t kSlack = 32;

  struct FreeBytes {
    void operator()(uint8_t* p) const;
  };
  // Grown with realloc: a buffer of hundreds of megabytes moves by remapping
  // its pages instead of being copied while both copies are resident.
  std::unique_ptr<uint8_t[], FreeBytes> bytes_;
  size_t nbytes_ = 0;  // includes the bytes of the open field
  size_t byte_cap_ = 0;
  // bounds_[k] .. bounds_[k + 1] are the bytes of field k; bounds_[0] == 0.
  // Empty until the first record, so that neither a new nor a moved-from
  // batch allocates.
  detail::PodArray<size_t> bounds_;
  detail::PodArray<uint8_t> quoted_;
  detail::PodArray<Record> records_;
  Record open_{};
  // Summaries of summarised fields, in field order; summary_fields_[i] is
  // the batch-wide index of the field of summaries_[i].
  std::vector<size_t> summary_fields_;
  std::vector<FieldSummary> summaries_;
  // The reader's Limits::max_fields: a record may hold more fields than that
  // in the arrays until the reader drops them, but shows no more.
  size_t max_fields_ = SIZE_MAX;
};

inline std::span<const uint8_t> RecordView::field(size_t j) const {
  const size_t k = first_ + j;
  const size_t begin = batch_->bounds_[k];
  return {batch_->bytes_.get() + begin, batch_->bounds_[k + 1] - begin};
}

inline std::string_view RecordView::text(size_t j) const {
  auto f = field(j);
  return {reinterpret_cast<const char*>(f.data()), f.size()};
}

inline bool RecordView::quoted(size_t j) const { return batch_->quoted_[first_ + j] != 0; }
inline std::span<const FieldSummary> RecordView::summaries() const {
  if (batch_->summary_fields_.empty()) return {};  // nearly always
  return find_summaries();
}
inline const uint8_t* RecordView::bytes() const { return batch_->bytes_.get(); }
inline const size_t* RecordView::bounds() const { return batch_->bounds_.data() + first_; }
inline const uint8_t* RecordView::quoted_flags() const { return batch_->quoted_.data() + first_; }

// What reading a record can fail with: the read(2) of the input (the cause is
// the OsError), a quoted field still open at the end of the input, or, in
// text mode, a record that is not valid UTF-8.
class ReadError final : public ErrorBase {
 public:
  enum class Kind { Io, InvalidUtf8, UnterminatedQuote };

  static ReadError io(int os_code) { return ReadError(Kind::Io, os_code); }
  // `position` is that of the record holding the open quoted field.
  static ReadError unterminated_quote(Position position) {
    ReadError e(Kind::UnterminatedQuote, 0);
    e.position_ = position;
    return e;
  }
  // `field` counts from 0; `index` is the first invalid byte within the field.
  static ReadError invalid_utf8(std::optional<Position> position, uint64_t field, uint64_t index) {
    ReadError e(Kind::InvalidUtf8, 0);
    e.position_ = position;
    e.field_ = field;
    e.index_ = index;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::optional<Position>& position() const { return position_; }
  uint64_t field() const { return field_; }
  uint64_t index() const { return index_; }

  std::string message() const override;
  const ErrorBase* cause() const override { return kind_ == Kind::Io ? &os_ : nullptr; }

 private:
  ReadError(Kind kind, int os_code) : kind_(kind), os_(os_code) {}

  Kind kind_;
  OsError os_;
  std::optional<Position> position_;
  uint64_t field_ = 0;
  uint64_t index_ = 0;
};

// Text mode's check of a record: its InvalidUtf8 error (first bad field and
// byte) when a kept field is not valid UTF-8, summarised fields included.
// Fields j with `skip[j]` set are not checked (they hold bytes, not text).
std::optional<ReadError> utf8_error(const RecordView& record, std::span<const bool> skip = {});

namespace detail {

// Builds a FieldSummary from a field's bytes handed over piece by piece; a
// UTF-8 sequence may be split between two pieces.
class FieldSummarizer {
 public:
  void reset() { *this = FieldSummarizer(); }
  void add(const uint8_t* p, size_t n);
  FieldSummary finish(size_t field);

 private:
  FieldSummary summary_;
  // The start of a sequence that the last piece cut off, and its offset.
  uint8_t pending_[4] = {};
  size_t npending_ = 0;
  uint64_t pending_at_ = 0;
};

}  // namespace detail

// Reads the data records of one CSV input. With a header (the default) the
// first record is read and dropped before the first data record. Move-only;
// owns the file descriptor unless it reads standard input.
class CsvReader {
 public:
  static constexpr size_t kReadBufferSize = 256 * 1024;

  // nullopt reads standard input. A file that cannot be opened gives its
  // OsError.
  static std::expected<CsvReader, ErrorPtr> open(const std::optional<std::filesystem::path>& path, Dialect dialect,
                                                 size_t buffer_size = kReadBufferSize, Limits limits = {});
  // Reads `fd` and closes it when done.
  static CsvReader adopt_fd(int fd, Dialect dialect, size_t buffer_size = kReadBufferSize, Limits limits = {});

  CsvReader(CsvReader&& other) noexcept;
  CsvReader& operator=(CsvReader&& other) noexcept;
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;
  ~CsvReader();

  // Appends the next data record to `into`; false at the end of the input.
  // A failed read(2) returns an Io error, drops the record in progress and
  // ends the input: later calls return false. So does a quoted field still
  // open at the end of the input (UnterminatedQuote, naming its record).
  std::expected<bool, ReadError> read_raw(RecordBatch& into);
  // read_raw() until `into` holds `size` records or the input ends (then it
  // holds fewer). On an error the records appended before it stay.
  // Cheaper per record than read_raw(): one call fills a whole chunk.
  std::expected<void, ReadError> read_raw_up_to(RecordBatch& into, size_t size);
  // read_raw() until `into` holds `size` records or `bytes` field bytes, at
  // least one record more unless the input ends. True while more records may
  // follow, false at the end of the input. Errors as read_raw_up_to().
  std::expected<bool, ReadError> read_batch(RecordBatch& into, size_t size, size_t bytes);
  // Clears `into` and fills it with the next whole records, about `target`
  // bytes of them (at least one record unless the input ends), as the input's
  // raw bytes for FieldSplitter; or, when the next record is longer than
  // `max_record` bytes (or than Limits::keep_field), with that record
  // tokenized as read_raw() would. False at the end of the input (`into`
  // empty). Errors as read_raw_up_to(); `into` then holds the whole records
  // read before the error. The header is dropped as by read_raw(). A reader
  // read with read_block() is read with nothing else. (FieldSplitter keeps
  // kMaxKeptFields fields of a record: the records are read_raw()'s with the
  // default Limits::max_fields.)
  std::expected<bool, ReadError> read_block(Block& into, size_t target = kBlockTarget,
                                            size_t max_record = kMaxBlockRecordBytes);
  // As read_raw(), but a record that is not valid UTF-8 is not appended and is
  // returned as an InvalidUtf8 error instead; the next call goes on with the
  // following record.
  std::expected<bool, ReadError> read_text(RecordBatch& into);

  // Bytes of the input consumed so far (for progress reports).
  uint64_t bytes_consumed() const { return buffer_offset_ + pos_; }
  // Lines skipped so far because they start with the comment character.
  uint64_t comment_lines() const { return comment_lines_; }

 private:
  enum class Next { Record, End, Error, Unterminated };
  // tokenize()'s loop over 64-byte blocks of plain unquoted fields.
  struct Blocks;
  // read_block()'s scan for record ends (block.cc).
  struct BlockScan;
  enum class Cut { Block, End, Long, Error };
  // Scans and copies records into `into` until a record ends at `cut_from`
  // bytes or later, the input ends, a record is longer than `max_record` or
  // reading fails.
  Cut fill_block(Block& into, uint64_t cut_from, size_t max_record, BlockScan& scan);
  // Tokenizes the record that fill_block() found too long, into
  // into.records_.
  std::expected<bool, ReadError> read_long_record(Block& into);

  CsvReader(int fd, bool owns_fd, Dialect dialect, size_t buffer_size, Limits limits);
  void close_fd();
  // Appends records until `into` holds `limit` of them or `byte_limit` field
  // bytes (kRecord), the input ends (kEnd), a read fails (kError, the record
  // in progress dropped) or the input ends inside quotes (kUnterminated).
  Next tokenize(RecordBatch& into, size_t limit, size_t byte_limit);
  static bool failed(Next next) { return next == Next::Error || next == Next::Unterminated; }
  // The error that a failed tokenize() stands for.
  [[gnu::cold]] ReadError error_of(Next next);
  // Refills the buffer; false at the end of the input or on a read error.
  bool refill();
  ssize_t read_some(uint8_t* to, size_t n);
  // Between two buffers, inside a record: drops the fields beyond the cap
  // and summarises the open field once it is longer than keep_field.
  void trim_open_record(RecordBatch& into);
  // Ends the summary of field `global` whose last bytes are [start, end) of
  // the batch; returns `start`, the field's new end (it keeps no bytes).
  size_t summarize_field_end(RecordBatch& into, size_t global, size_t start, size_t end);
  // The field length from which a field is summarised when it ends: 0 while
  // the open field is being summarised already.
  size_t summary_room() const { return summarizing_ ? 0 : keep_room_; }

  int fd_ = -1;
  bool owns_fd_ = false;
  Dialect dialect_;
  Limits limits_;
  size_t keep_room_ = 0;  // limits_.keep_field + 1
  size_t buffer_size_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t pos_ = 0;              // next unread byte of the buffer
  size_t len_ = 0;              // valid bytes in the buffer
  uint64_t buffer_offset_ = 0;  // input offset of buffer_[0]
  uint64_t line_ = 1;
  uint64_t ordinal_ = 0;
  uint64_t comment_lines_ = 0;
  bool started_ = false;
  bool at_end_ = false;
  int read_errno_ = 0;
  std::optional<Position> unterminated_;
  // Whether the open field is past keep_field and being summarised.
  bool summarizing_ = false;
  detail::FieldSummarizer summarizer_;
  // Input bytes to read again before the file's next ones: the start of a
  // record too long for a block, which the tokenizer reads from its start.
  std::vector<uint8_t> pushback_;
  size_t pushback_pos_ = 0;
  // Whether the next read_block() starts with such a record.
  bool long_record_next_ = false;
};

}  // namespace plank::csv
