// LZ4 compression of the values of a row that go out of line, as the server
// stores them when the column's compression is lz4: a value is kept
// compressed only when that saves more than its header could cost.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "types/value.h"

namespace plank::compress {

// One per worker: its buffers only grow, so a steady-state load allocates
// nothing here.
class RowCompressor {
 public:
  // One entry per value of `values`: the compressed payload (for
  // ToastPointers::compressed) of each value that goes out of line at
  // `threshold` (is_toast_candidate) and shrinks enough; an empty span for
  // the others. Valid until the next call.
  std::span<const std::span<const uint8_t>> compress_external(std::span<const OptValue> values, uint64_t threshold);

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  std::vector<std::span<const uint8_t>> payloads_;
};

}  // namespace plank::compress
