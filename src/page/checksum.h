// The PostgreSQL data page checksum (FNV-1a-like, 32 parallel lanes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace plank {

inline constexpr size_t kPageSize = 8192;
// Where pd_checksum (two bytes) sits in a page header.
inline constexpr size_t kPageChecksumAt = 8;

// The checksum the server expects in pd_checksum of `page` stored as block
// `block` of its relation. The pd_checksum field itself is read as zero, so
// the result does not depend on what it holds.
uint16_t page_checksum(std::span<const uint8_t, kPageSize> page, uint32_t block);

}  // namespace plank
