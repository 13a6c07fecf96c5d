#include "page/visibility_map.h"

#include <algorithm>
#include <cstring>

#include "sys/endian.h"

namespace plank {

namespace {

constexpr size_t kHeaderSize = 24;

}  // namespace

void build_visibility_map_page(std::span<uint8_t, kPageSize> page, uint32_t map_block, uint64_t heap_pages,
                               bool checksum) {
  std::memset(page.data(), 0, kPageSize);
  // The header the server gives a map page (PageInit with no special space):
  // no LSN, no flags, no prune hint.
  put_u16(&page[12], kHeaderSize);  // pd_lower
  put_u16(&page[14], kPageSize);    // pd_upper
  put_u16(&page[16], kPageSize);    // pd_special
  put_u16(&page[18], 0x2004);       // pd_pagesize_version: 8192 | layout version 4

  const uint64_t first = uint64_t{map_block} * kHeapBlocksPerMapPage;
  const uint64_t blocks = heap_pages > first ? std::min(heap_pages - first, kHeapBlocksPerMapPage) : 0;
  constexpr uint8_t kBoth = kVisibilityAllVisible | kVisibilityAllFrozen;
  constexpr uint8_t kFullByte = kBoth | kBoth << 2 | kBoth << 4 | kBoth << 6;
  uint8_t* bitmap = page.data() + kHeaderSize;
  std::memset(bitmap, kFullByte, blocks / 4);
  // The last byte's first blocks only; the bits of blocks past the end stay 0.
  if (blocks % 4 != 0) bitmap[blocks / 4] = static_cast<uint8_t>((1u << (2 * (blocks % 4))) - 1);

  if (checksum) put_u16(&page[kPageChecksumAt], page_checksum(page, map_block));
}

}  // namespace plank
