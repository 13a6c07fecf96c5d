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
// records, the header being record 0.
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
// records end at CR, LF or CR LF, and escapes and comments are always on.
struct Dialect {
  char delimiter = ';';
  // Inside quotes, "" stands for one quote character.
  bool double_quote = false;
  // Inside quotes, drops itself and makes the next byte literal.
  char escape = '\\';
  // A record starting with this byte is skipped up to the end of its line.
  char comment = '#';
};

struct Position {
  uint64_t byte = 0;
  uint64_t line = 0;
  uint64_t record = 0;  // ordinal
};

class RecordBatch;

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
  size_t field_count() const { return count_; }
  // REQUIRES: j < field_count()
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

 private:
  friend class RecordBatch;
  RecordView(const RecordBatch* batch, size_t first, size_t count, uint64_t byte, uint64_t line, uint64_t ordinal)
      : batch_(batch), first_(first), count_(count), byte_(byte), line_(line), ordinal_(ordinal) {}

  const RecordBatch* batch_;
  size_t first_;
  size_t count_;
  uint64_t byte_;
  uint64_t line_;
  uint64_t ordinal_;
};

// Records stored contiguously: one byte buffer holding every field's bytes,
// the end offset and quoted flag of every field, and one small entry per
// record. clear() keeps all capacity, so a batch that is reused allocates
// nothing once it has grown to its working size. Move-only.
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
    return RecordView(this, r.first_field, r.field_count, r.byte, r.line, r.ordinal);
  }
  RecordView back() const { return record(size() - 1); }

  void clear();
  void reserve(size_t records, size_t fields, size_t bytes);
  // Field bytes held by the records.
  size_t byte_size() const { return nbytes_; }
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
  // Copies a record (of this or another batch) to the end.
  void append(const RecordView& record);
  // REQUIRES: !empty()
  void pop_back();

 private:
  friend class RecordView;
  friend class CsvReader;

  struct Record {
    size_t first_field;
    size_t field_count;
    uint64_t byte;
    uint64_t line;
    uint64_t ordinal;
  };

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

  static constexpr size_t kSlack = 32;

  std::unique_ptr<uint8_t[]> bytes_;
  size_t nbytes_ = 0;  // includes the bytes of the open field
  size_t byte_cap_ = 0;
  // bounds_[k] .. bounds_[k + 1] are the bytes of field k; bounds_[0] == 0.
  // Empty until the first record, so that neither a new nor a moved-from
  // batch allocates.
  detail::PodArray<size_t> bounds_;
  detail::PodArray<uint8_t> quoted_;
  detail::PodArray<Record> records_;
  Record open_{};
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
inline const uint8_t* RecordView::bytes() const { return batch_->bytes_.get(); }
inline const size_t* RecordView::bounds() const { return batch_->bounds_.data() + first_; }
inline const uint8_t* RecordView::quoted_flags() const { return batch_->quoted_.data() + first_; }

// What reading a record can fail with: the read(2) of the input (the cause is
// the OsError), or, in text mode, a record that is not valid UTF-8.
class ReadError final : public ErrorBase {
 public:
  enum class Kind { Io, InvalidUtf8 };

  static ReadError io(int os_code) { return ReadError(Kind::Io, os_code); }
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
// byte) when a field is not valid UTF-8.
std::optional<ReadError> utf8_error(const RecordView& record);

// Reads the data records of one CSV input. The header (the first record) is
// read and dropped before the first data record. Move-only; owns the file
// descriptor unless it reads standard input.
class CsvReader {
 public:
  static constexpr size_t kReadBufferSize = 8192;

  // nullopt reads standard input. A file that cannot be opened gives its
  // OsError.
  static std::expected<CsvReader, ErrorPtr> open(const std::optional<std::filesystem::path>& path,
                                                 Dialect dialect, size_t buffer_size = kReadBufferSize);
  // Reads `fd` and closes it when done.
  static CsvReader adopt_fd(int fd, Dialect dialect, size_t buffer_size = kReadBufferSize);

  CsvReader(CsvReader&& other) noexcept;
  CsvReader& operator=(CsvReader&& other) noexcept;
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;
  ~CsvReader();

  // Appends the next data record to `into`; false at the end of the input.
  // A failed read(2) returns an Io error, drops the record in progress and
  // ends the input: later calls return false.
  std::expected<bool, ReadError> read_raw(RecordBatch& into);
  // read_raw() until `into` holds `size` records or the input ends (then it
  // holds fewer). On a read error the records appended before it stay.
  // Cheaper per record than read_raw(): one call fills a whole chunk.
  std::expected<void, ReadError> read_raw_up_to(RecordBatch& into, size_t size);
  // As read_raw(), but a record that is not valid UTF-8 is not appended and is
  // returned as an InvalidUtf8 error instead; the next call goes on with the
  // following record.
  std::expected<bool, ReadError> read_text(RecordBatch& into);

  // Bytes of the input consumed so far (for progress reports).
  uint64_t bytes_consumed() const { return buffer_offset_ + pos_; }

 private:
  enum class Next { kRecord, kEnd, kError };
  // tokenize()'s loop over 64-byte blocks of plain unquoted fields.
  struct Blocks;

  CsvReader(int fd, bool owns_fd, Dialect dialect, size_t buffer_size);
  void close_fd();
  // Appends records until `into` holds `limit` of them (kRecord), the input
  // ends (kEnd) or a read fails (kError, the record in progress dropped).
  Next tokenize(RecordBatch& into, size_t limit);
  // Refills the buffer; false at the end of the input or on a read error.
  bool refill();
  ssize_t read_some(uint8_t* to, size_t n);

  int fd_ = -1;
  bool owns_fd_ = false;
  Dialect dialect_;
  size_t buffer_size_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t pos_ = 0;  // next unread byte of the buffer
  size_t len_ = 0;  // valid bytes in the buffer
  uint64_t buffer_offset_ = 0;  // input offset of buffer_[0]
  uint64_t line_ = 1;
  uint64_t ordinal_ = 0;
  bool started_ = false;
  bool at_end_ = false;
  int read_errno_ = 0;
};

}  // namespace plank::csv
