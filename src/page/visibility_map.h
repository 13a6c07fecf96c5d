// The visibility-map fork (NODE_vm) of a relation whose every page is
// all-visible and all-frozen, as plank writes all its pages. With the map in
// place the server knows that without reading the table: the first VACUUM
// skips every page, and index-only scans need no heap fetches.
//
// A map page is a standard page header followed by a bitmap of two bits per
// heap block (0x01 all-visible, 0x02 all-frozen), four heap blocks per byte,
// the lowest block in the lowest bits; bits of blocks past the relation's end
// stay 0.
#pragma once

#include <cstdint>
#include <span>

#include "page/checksum.h"

namespace plank {

// Heap blocks one map page describes: the bytes after its header, 4 a byte.
inline constexpr uint64_t kHeapBlocksPerMapPage = (kPageSize - 24) * 4;
static_assert(kHeapBlocksPerMapPage == 32672);

inline constexpr uint8_t kVisibilityAllVisible = 0x01;
inline constexpr uint8_t kVisibilityAllFrozen = 0x02;

// Map pages a relation of `heap_pages` pages needs (none for none).
inline constexpr uint64_t visibility_map_pages(uint64_t heap_pages) {
  return (heap_pages + kHeapBlocksPerMapPage - 1) / kHeapBlocksPerMapPage;
}

// Writes map page `map_block` of a relation whose blocks 0..heap_pages-1 are
// all all-visible and all-frozen into `page` (every byte is set), with the
// data page checksum for block `map_block` of the fork when `checksum`.
void build_visibility_map_page(std::span<uint8_t, kPageSize> page, uint32_t map_block, uint64_t heap_pages,
                               bool checksum);

}  // namespace plank
