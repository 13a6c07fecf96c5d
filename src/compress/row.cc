#include "compress/row.h"

#include "compress/compress.h"
#include "tuple/tuple.h"

namespace plank::compress {

std::span<const std::span<const uint8_t>> RowCompressor::compress_external(std::span<const OptValue> values,
                                                                           uint64_t threshold) {
  if (payloads_.size() < values.size()) payloads_.resize(values.size());
  // Room for every candidate at once, so no payload moves once written.
  size_t total = 0;
  for (const OptValue& v : values)
    if (v && is_toast_candidate(*v, threshold)) total += value_payload_room(external_data(*v).size());
  if (total > capacity_) {
    buffer_ = std::make_unique_for_overwrite<uint8_t[]>(total);
    capacity_ = total;
  }
  size_t used = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    payloads_[i] = {};
    if (!values[i] || !is_toast_candidate(*values[i], threshold)) continue;
    std::span<const uint8_t> content = external_data(*values[i]);
    const size_t room = value_payload_room(content.size());
    // Only an input of 2^30 bytes or more fails, and no such value gets here
    // (its row is skipped as too large): it would be stored as it is.
    auto length = compress_value(content, std::span<uint8_t>(buffer_.get() + used, room));
    if (!length || !*length) continue;
    payloads_[i] = std::span<const uint8_t>(buffer_.get() + used, **length);
    used += room;
  }
  return std::span<const std::span<const uint8_t>>(payloads_.data(), values.size());
}

}  // namespace plank::compress
