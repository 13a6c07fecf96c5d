#include "compress/compress.h"

#include <lz4.h>

#include "sys/endian.h"

namespace plank::compress {

using varlena::kCompressionWordSize;

std::string CompressError::message() const {
  switch (kind_) {
    case Kind::UncompressedSizeTooLarge: return "uncompressed_size too large";
  }
  return {};
}

std::expected<std::optional<std::span<const uint8_t>>, CompressError> compress(std::span<const uint8_t> input,
                                                                               std::vector<uint8_t>& buffer) {
  const size_t n = input.size();
  if (n >= kMaxInput) return std::unexpected(CompressError(CompressError::Kind::UncompressedSizeTooLarge));
  // Only a block of at most n - 5 bytes pays (word + block < n). Giving LZ4
  // exactly that room lets it give up early on data that does not compress,
  // instead of producing a block we would throw away; it returns 0 then.
  if (n <= kCompressionWordSize + 1) return std::nullopt;
  const size_t room = n - kCompressionWordSize - 1;
  if (buffer.size() < kCompressionWordSize + room) buffer.resize(kCompressionWordSize + room);
  const int block = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                         reinterpret_cast<char*>(buffer.data() + kCompressionWordSize),
                                         static_cast<int>(n), static_cast<int>(room));
  if (block <= 0) return std::nullopt;
  put_u32(buffer.data(), varlena::compression_word(static_cast<uint32_t>(n), varlena::kMethodLz4));
  return std::span<const uint8_t>(buffer.data(), kCompressionWordSize + static_cast<size_t>(block));
}

std::expected<std::optional<size_t>, CompressError> compress_value(std::span<const uint8_t> input,
                                                                   std::span<uint8_t> out) {
  const size_t n = input.size();
  if (n >= kMaxInput) return std::unexpected(CompressError(CompressError::Kind::UncompressedSizeTooLarge));
  // header + word + block < n - 2: the block has at most n - 11 bytes, and
  // LZ4 gives up as soon as it cannot stay within that.
  const size_t room = value_payload_room(n);
  if (room <= kCompressionWordSize) return std::nullopt;
  const int block = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                         reinterpret_cast<char*>(out.data() + kCompressionWordSize),
                                         static_cast<int>(n), static_cast<int>(room - kCompressionWordSize));
  if (block <= 0) return std::nullopt;
  put_u32(out.data(), varlena::compression_word(static_cast<uint32_t>(n), varlena::kMethodLz4));
  return kCompressionWordSize + static_cast<size_t>(block);
}

}  // namespace plank::compress
