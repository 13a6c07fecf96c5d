// Heap tuples: the bytes one row becomes inside a data page (header, null
// bitmap, aligned attribute data), and the variant that stores long values as
// TOAST pointers. docs/format.md describes the layout.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>

#include "error/chain.h"
#include "types/value.h"
#include "varlena/varlena.h"

namespace plank {

inline constexpr uint32_t kTupleHeaderSize = 23;   // t_xmin .. t_hoff; the bitmap follows
inline constexpr uint32_t kMaxAlign = 8;           // t_hoff and tuple starts are multiples of this
inline constexpr uint32_t kToastPointerSize = 18;  // 0x01, tag, varatt_external
// Bytes of external data per TOAST chunk row. The server checks every chunk
// but the last against its own TOAST_MAX_CHUNK_SIZE (1996 for 8192-byte
// pages) and refuses to read a value stored in chunks of any other size.
inline constexpr uint64_t kToastMaxChunkSize = 1996;

// The longest tuple a page takes (8192 less the page header and one line
// pointer, rounded down to 8): a longer one needs TOAST.
inline constexpr uint32_t kMaxTupleLength = 8160;

// t_infomask bits we set.
inline constexpr uint16_t kInfomaskHasNull = 0x0001;
inline constexpr uint16_t kInfomaskHasVarWidth = 0x0002;
// Set when a value is stored as a TOAST pointer: the server only follows (and,
// on delete or update, frees) out-of-line values of tuples that carry it.
inline constexpr uint16_t kInfomaskHasExternal = 0x0004;
inline constexpr uint16_t kInfomaskXminCommitted = 0x0100;
inline constexpr uint16_t kInfomaskXmaxInvalid = 0x0800;

// REQUIRES: align is a power of two.
constexpr uint64_t align_up(uint64_t n, uint32_t align) { return (n + align - 1) & ~uint64_t{align - 1}; }

// Where a value goes in the data area: its alignment boundary and the bytes it
// takes there (header included for variable-width kinds).
struct Placement {
  uint32_t align;
  uint64_t size;
};

// The plain (inline) placement of a value, as Tuple places it.
Placement placement(const Value& value);

// Writes `value` as placement() placed it at `out` (already aligned): the
// fixed-width bytes, or the short or long header and the content.
std::expected<void, varlena::VarlenaError> write_placed(uint8_t* out, const Value& value, Placement placed);

// Header words (t_xmin 1, t_xmax 0, t_cid 1, t_ctid zero, natts, infomask,
// t_hoff) and zeros up to t_hoff; the caller sets the null bitmap after them.
inline void write_tuple_header(uint8_t* out, uint16_t natts, uint16_t infomask, uint32_t t_hoff) {
  // t_xmin 1 (the bootstrap xid, committed and visible to every snapshot),
  // t_xmax 0, t_cid 1, t_ctid zero, then natts, infomask and t_hoff.
  const uint64_t words[3] = {1, 1, uint64_t{natts} << 16 | uint64_t{infomask} << 32 | uint64_t{t_hoff} << 48};
  std::memcpy(out, words, sizeof words);
  // t_hoff is a multiple of 8: whole words of zeros up to it.
  for (uint32_t at = sizeof words; at < t_hoff; at += 8) std::memset(out + at, 0, 8);
}

// A tuple already encoded (tuple/row_encoder.h): `length` bytes, t_ctid zero.
struct EncodedRow {
  const uint8_t* bytes;
  uint32_t length;
};

// What the TOAST pointers of one row need: the identifier of the row's first
// out-of-line value, the TOAST table's oid, and the size threshold.
struct ToastPointers {
  uint32_t first_value_id = 0;
  uint32_t toast_oid = 0;
  uint64_t threshold = 0;
  // Empty, or one entry per value of the row: the compressed payload
  // (compression word, then the compressed block) that goes out of line in
  // place of the value's content, or an empty span for a value stored as it is.
  std::span<const std::span<const uint8_t>> compressed = {};
};

// A value that goes out of line: a variable-width value, other than an already
// compressed or an empty one, whose stored size with header is at least
// `threshold`.
bool is_toast_candidate(const Value& value, uint64_t threshold);
uint32_t count_toast_candidates(std::span<const OptValue> values, uint64_t threshold);

// The bytes that go into a candidate's chunks: its content without header
// (the numeric body for numeric kinds).
inline std::span<const uint8_t> external_data(const Value& value) { return value.content(); }

// The compressed payload `toast` gives the row's value at `index`; empty when
// the value goes out of line as it is.
inline std::span<const uint8_t> compressed_payload(const ToastPointers& toast, size_t index) {
  return index < toast.compressed.size() ? toast.compressed[index] : std::span<const uint8_t>();
}

// The bytes the chunks of the row's value at `index` hold: its compressed
// payload, else external_data(value).
inline std::span<const uint8_t> external_data(const ToastPointers& toast, size_t index, const Value& value) {
  std::span<const uint8_t> payload = compressed_payload(toast, index);
  return payload.empty() ? external_data(value) : payload;
}

// Writes the 18-byte on-disk TOAST pointer for external data of
// `external_size` bytes. REQUIRES: external_size < 2^30.
void write_toast_pointer(uint8_t* out, uint32_t external_size, uint32_t value_id, uint32_t toast_oid);

// The same for a compressed payload stored out of line: the external size is
// the payload's (word included) with the word's method in its top two bits,
// the raw size the uncompressed length + 4 (toast_save_datum).
// REQUIRES: payload.size() < 2^30, starting with a compression word.
void write_compressed_toast_pointer(uint8_t* out, std::span<const uint8_t> payload, uint32_t value_id,
                                    uint32_t toast_oid);

// The output error: the tuple bytes could not be written into the area given.
// Not reachable when the area is sized by Tuple::length().
class TupleError final : public ErrorBase {
 public:
  enum class Kind : uint8_t {
    AreaTooSmall,    // a value would run past the end of the area
    LengthMismatch,  // the data ended before the end of the area
    Value,           // a variable-length value could not be written (cause)
  };

  static TupleError area_too_small() { return TupleError(Kind::AreaTooSmall); }
  static TupleError length_mismatch() { return TupleError(Kind::LengthMismatch); }
  static TupleError value(uint32_t field, varlena::VarlenaError source) {
    TupleError e(Kind::Value);
    e.field_ = field;
    e.source_ = source;
    return e;
  }

  Kind kind() const { return kind_; }
  uint32_t field() const { return field_; }
  std::string message() const override;
  const ErrorBase* cause() const override { return kind_ == Kind::Value ? &source_ : nullptr; }

 private:
  explicit TupleError(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint32_t field_ = 0;
  varlena::VarlenaError source_{varlena::VarlenaError::Kind::FullSizeTooBig};
};

// One row over a borrowed list of values (one per column, NULL = nullopt).
// Cheap to build: the list is not copied and must outlive the Tuple. Building
// it computes the header and the data length in one pass over the values, so
// placing it costs that pass and the one that writes the bytes.
// REQUIRES: at most 1600 values (the server's column limit; t_hoff is a byte).
class Tuple {
 public:
  explicit Tuple(std::span<const OptValue> values);

  std::span<const OptValue> values() const { return values_; }
  bool has_nulls() const { return has_nulls_; }
  uint16_t infomask() const;
  // Header length: 24, or 23 + bitmap rounded up to 8 when a value is NULL.
  uint32_t t_hoff() const { return t_hoff_; }

  // Bytes of the data area and of the whole tuple (t_hoff + data).
  uint64_t data_length() const { return data_length_; }
  uint64_t length() const { return t_hoff_ + data_length_; }
  // Same, with every TOAST candidate counted as an unaligned 18-byte pointer.
  uint64_t data_length(const ToastPointers& toast) const;
  uint64_t length(const ToastPointers& toast) const { return t_hoff_ + data_length(toast); }

  // Writes header, bitmap, padding and values into `out`, which must be
  // exactly length() bytes (length(toast) for the pointer variant). t_ctid is
  // left zero: the page sets it when it is finished.
  std::expected<void, TupleError> write(std::span<uint8_t> out, uint16_t natts) const;
  std::expected<void, TupleError> write(std::span<uint8_t> out, uint16_t natts, const ToastPointers& toast) const;

 private:
  // Header, bitmap and the padding up to t_hoff. REQUIRES: out.size() >= t_hoff_.
  void write_header(uint8_t* out, uint16_t natts) const;
  std::expected<void, TupleError> write_toast(std::span<uint8_t> out, uint16_t natts, const ToastPointers& toast) const;

  std::span<const OptValue> values_;
  uint64_t data_length_ = 0;
  uint32_t t_hoff_;
  bool has_nulls_ = false;
  bool has_var_width_ = false;
};

}  // namespace plank
