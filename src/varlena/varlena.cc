/*
 * Writes variable-length values behind their headers and derives their stored, raw and full sizes.
 * A header is either one byte, total << 1 | 1, for content up to 126 bytes, or a 32-bit word. That
 * word is total * 4 for plain content and total * 4 + 2 for a compressed payload. Both writers
 * check the total against exceeds_value_limit before writing anything.
 */
#include "varlena/varlena.h"

#include <cstring>

#include "sys/endian.h"

namespace plank::varlena {

std::string VarlenaError::message() const {
  switch (kind_) {
    case Kind::FullSizeTooBig: return "The `full_size` is too big.";
    case Kind::InvalidHeader: return "We are sure the header is valid";
  }
  return {};
}

std::expected<uint64_t, VarlenaError> write_with_header(std::span<const uint8_t> content, uint8_t* out) {
  uint64_t n = content.size();
  if (n <= kMaxShortContent) {
    // Empty content gives short_header(1) = 3 and a 1-byte result. The memcpy is skipped because
    // an empty span's data may be null.
    out[0] = short_header(n + kShortHeaderSize);
    if (n) std::memcpy(out + kShortHeaderSize, content.data(), n);
    return n + kShortHeaderSize;
  }
  uint64_t total = n + kLongHeaderSize;
  if (exceeds_value_limit(total)) return std::unexpected(VarlenaError(VarlenaError::Kind::FullSizeTooBig));
  // The limit keeps total at or below 2^30 - 1, so total * 4 is at most 2^32 - 4 and fits the
  // word; the compressed form's + 2 fits too.
  put_u32(out, static_cast<uint32_t>(total * 4));
  std::memcpy(out + kLongHeaderSize, content.data(), n);
  return total;
}

std::expected<uint64_t, VarlenaError> write_compressed(std::span<const uint8_t> payload, uint8_t* out) {
  uint64_t total = payload.size() + kLongHeaderSize;
  if (exceeds_value_limit(total)) return std::unexpected(VarlenaError(VarlenaError::Kind::FullSizeTooBig));
  put_u32(out, static_cast<uint32_t>(total * 4 + 2));
  if (!payload.empty()) std::memcpy(out + kLongHeaderSize, payload.data(), payload.size());
  return total;
}

std::expected<uint64_t, VarlenaError> write_value(const Value& value, uint8_t* out) {
  if (kind_traits(value.kind).compressed) return write_compressed(value.content(), out);
  return write_with_header(value.content(), out);
}

uint64_t stored_size(const Value& value) {
  if (!is_variable_width(value.kind)) return fixed_width(value.kind);
  uint64_t n = value.size;
  // A compressed payload always takes the 4-byte header. Other content takes 1 byte up to 126
  // bytes and 4 above, so 126 gives 127 and 127 gives 131.
  if (kind_traits(value.kind).compressed) return n + kLongHeaderSize;
  return n + header_size(n);
}

std::expected<uint64_t, VarlenaError> raw_size(const Value& value) {
  if (!kind_traits(value.kind).compressed) return stored_size(value);
  if (value.size < kCompressionWordSize) return std::unexpected(VarlenaError(VarlenaError::Kind::InvalidHeader));
  uint32_t word;
  // The word is read in host byte order from the first 4 payload bytes; its top two bits must be
  // method 0 or 1.
  std::memcpy(&word, value.data, 4);
  uint32_t method = compression_method(word);
  if (method != kMethodPglz && method != kMethodLz4)
    return std::unexpected(VarlenaError(VarlenaError::Kind::InvalidHeader));
  return compressed_raw_size(word);
}

std::expected<uint64_t, VarlenaError> full_size(const Value& value) {
  if (!is_variable_width(value.kind)) return fixed_width(value.kind);
  // Always 4 header bytes here, even for content stored behind the short header.
  if (!kind_traits(value.kind).compressed) return uint64_t{value.size} + kLongHeaderSize;
  auto raw = raw_size(value);
  if (!raw) return raw;
  return *raw + kLongHeaderSize;
}

}  // namespace plank::varlena
