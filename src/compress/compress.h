// LZ4 compression of binary values into the payload PostgreSQL keeps for an
// inline compressed varlena: a 4-byte compression word (uncompressed length
// in the low 30 bits, method 1 = LZ4 in the top two) followed by one raw LZ4
// block, without the LZ4 frame's header, checksums or end mark.
// docs/format.md describes the wrapper the payload goes into.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/chain.h"
#include "varlena/compression_word.h"

namespace plank::compress {

// Inputs must be shorter than this: the length has 30 bits in the word.
inline constexpr uint64_t kMaxInput = uint64_t{varlena::kRawSizeMask} + 1;

static_assert(kMaxInput == 1073741824);

class CompressError final : public ErrorBase {
 public:
  enum class Kind : uint8_t {
    UncompressedSizeTooLarge,  // the input has 2^30 bytes or more
  };

  explicit CompressError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const override;

 private:
  Kind kind_;
};

// The payload (word + block) for `input`, written into `buffer`, or nullopt
// when it would not be shorter than the input (and so is not worth storing).
// The span points into `buffer` and stays valid until the buffer's next use.
// `buffer` only grows: a caller that keeps it (one per worker) allocates once.
// Safe to call from several threads with different buffers.
std::expected<std::optional<std::span<const uint8_t>>, CompressError> compress(std::span<const uint8_t> input,
                                                                               std::vector<uint8_t>& buffer);

// The room compress_value() needs for an input of `n` bytes: the longest
// payload it keeps.
constexpr size_t value_payload_room(size_t n) { return n > 7 ? n - 7 : 0; }

// The payload (word + block) of a column value whose content is `input`,
// written into `out` (at least value_payload_room(input.size()) bytes), or
// nullopt when the server would store the value uncompressed: it keeps a
// compressed value only when that, with its 4-byte header, is more than
// 2 bytes shorter than the content (toast_compress_datum), so that header and
// alignment cannot make it a loss. Returns the payload's length.
std::expected<std::optional<size_t>, CompressError> compress_value(std::span<const uint8_t> input,
                                                                   std::span<uint8_t> out);

}  // namespace plank::compress
