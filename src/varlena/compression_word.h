// The 4-byte word that starts the payload of an inline compressed varlena:
// the uncompressed length in the low 30 bits, the method in the top two.
// Header-only and free of dependencies, so the compressor can share it.
#pragma once

#include <cstdint>

namespace plank::varlena {

inline constexpr uint32_t kCompressionWordSize = 4;
inline constexpr uint32_t kMethodShift = 30;
inline constexpr uint32_t kRawSizeMask = (uint32_t{1} << kMethodShift) - 1;
inline constexpr uint32_t kMethodPglz = 0;
inline constexpr uint32_t kMethodLz4 = 1;

// REQUIRES: raw_size <= kRawSizeMask; method is kMethodPglz or kMethodLz4.
constexpr uint32_t compression_word(uint32_t raw_size, uint32_t method) { return raw_size | method << kMethodShift; }
constexpr uint32_t compression_method(uint32_t word) { return word >> kMethodShift; }
constexpr uint32_t compressed_raw_size(uint32_t word) { return word & kRawSizeMask; }

}  // namespace plank::varlena
