// Variable-length values ("varlena"): the header forms we write before the
// content of character, binary, numeric and compressed values, and the sizes
// the tuple and the worker derive from them. docs/format.md describes the bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "error/chain.h"
#include "types/value.h"
#include "varlena/compression_word.h"

namespace plank::varlena {

inline constexpr uint32_t kShortHeaderSize = 1;
inline constexpr uint32_t kLongHeaderSize = 4;
// Content up to this many bytes takes the one-byte header (total at most 127).
inline constexpr uint32_t kMaxShortContent = 126;
// The largest value, header included, that the server can hold in memory
// (its MaxAllocSize, 2^30 - 1). To read a value it allocates a 4-byte header
// plus the content (the uncompressed length for a compressed one). A larger
// value still fits a TOAST pointer, but the server can never read it back
// ("invalid memory alloc request size") and amcheck reports the pointer's raw
// size as over its limit. Every size check of a value to be stored uses this
// one limit; the inline header cannot hold more either.
inline constexpr uint64_t kMaxValueSize = (uint64_t{1} << 30) - 1;
// The longest uncompressed content a stored value can have.
inline constexpr uint64_t kMaxContentSize = kMaxValueSize - kLongHeaderSize;

class VarlenaError final : public ErrorBase {
 public:
  enum class Kind : uint8_t {
    FullSizeTooBig,  // the total would exceed kMaxValueSize
    InvalidHeader,   // a compression word with method bits 2 or 3 (or none at all)
  };

  explicit VarlenaError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const override;
  bool operator==(const VarlenaError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

// Whether a value whose full_size() is `full_size` bytes is too large to store.
constexpr bool exceeds_value_limit(uint64_t full_size) { return full_size > kMaxValueSize; }

// The one-byte header of a value of `total` bytes, header included.
// REQUIRES: total <= kMaxShortContent + kShortHeaderSize.
constexpr uint8_t short_header(uint64_t total) { return static_cast<uint8_t>(total << 1 | 1); }

// Header bytes for uncompressed content of `content_size` bytes.
constexpr uint32_t header_size(uint64_t content_size) {
  return content_size <= kMaxShortContent ? kShortHeaderSize : kLongHeaderSize;
}

// Writes the short or long header and then `content` to `out`; returns the
// number of bytes written (the total).
// REQUIRES: `out` has room for content.size() + header_size(content.size()).
std::expected<uint64_t, VarlenaError> write_with_header(std::span<const uint8_t> content, uint8_t* out);

// Writes the compressed-inline header and then `payload` (compression word
// and compressed bytes) to `out`; returns the total. Never the short form.
// REQUIRES: `out` has room for payload.size() + 4.
std::expected<uint64_t, VarlenaError> write_compressed(std::span<const uint8_t> payload, uint8_t* out);

// write_compressed for ByteaCompressed, write_with_header for the other
// variable-width kinds (content as Value::content()).
// REQUIRES: is_variable_width(value.kind); room for stored_size(value).
std::expected<uint64_t, VarlenaError> write_value(const Value& value, uint8_t* out);

// Bytes the value takes inline, header included: content + 1 up to 126 bytes
// of content, content + 4 above; payload + 4 for ByteaCompressed; the width
// for fixed-width kinds.
uint64_t stored_size(const Value& value);

// The value's size before compression: stored_size() except for
// ByteaCompressed, whose size is the length in its compression word (no
// header added). InvalidHeader for a compression word with method 2 or 3 or a
// payload too short to hold one.
std::expected<uint64_t, VarlenaError> raw_size(const Value& value);

// What the server allocates to hold the value when it reads it: the width of
// a fixed-width kind; the content plus a 4-byte header for the other kinds
// (whatever header the value has on disk), the uncompressed length plus 4 for
// ByteaCompressed. Compare it with exceeds_value_limit(). InvalidHeader as
// for raw_size().
std::expected<uint64_t, VarlenaError> full_size(const Value& value);

}  // namespace plank::varlena
