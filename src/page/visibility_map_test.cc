#include "page/visibility_map.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>

namespace plank {
namespace {

uint16_t u16_at(const std::array<uint8_t, kPageSize>& page, size_t at) {
  return static_cast<uint16_t>(page[at] | page[at + 1] << 8);
}

// The two bits of heap block `block` as the server finds them: map page
// block / 32672, byte (block % 32672) / 4 after the header, shift 2 * (block % 4).
uint8_t bits_of(const std::array<uint8_t, kPageSize>& page, uint64_t block) {
  const uint64_t in_page = block % 32672;
  return (page[24 + in_page / 4] >> (2 * (in_page % 4))) & 3;
}

TEST(VisibilityMap, PagesNeeded) {
  const struct {
    uint64_t heap_pages, map_pages;
  } cases[] = {{0, 0},
               {1, 1},
               {32671, 1},
               {32672, 1},
               {32673, 2},
               {65344, 2},
               {65345, 3},
               // The largest relation the server addresses: 2^32 - 1 blocks.
               {0xFFFFFFFFull, 131458}};
  for (const auto& c : cases) EXPECT_EQ(visibility_map_pages(c.heap_pages), c.map_pages) << c.heap_pages;
}

// Every block of the relation has both bits, every slot past its end none,
// on each map page, around the byte and page boundaries.
TEST(VisibilityMap, BitsCoverExactlyTheRelation) {
  for (uint64_t heap_pages : {1ull, 2ull, 3ull, 4ull, 5ull, 32671ull, 32672ull, 32673ull, 32676ull, 100000ull}) {
    SCOPED_TRACE(heap_pages);
    for (uint32_t map_block = 0; map_block < visibility_map_pages(heap_pages); ++map_block) {
      std::array<uint8_t, kPageSize> page;
      page.fill(0xAA);  // every byte must be written
      build_visibility_map_page(page, map_block, heap_pages, false);
      uint64_t first = uint64_t{map_block} * 32672;
      size_t wrong = 0;
      for (uint64_t block = first; block < first + 32672; ++block)
        wrong += bits_of(page, block) != (block < heap_pages ? 3 : 0);
      EXPECT_EQ(wrong, 0u) << "map page " << map_block;
    }
  }
}

TEST(VisibilityMap, HeaderAndChecksum) {
  std::array<uint8_t, kPageSize> page;
  for (bool checksum : {false, true}) {
    for (uint32_t map_block : {0u, 1u, 7u}) {
      SCOPED_TRACE(testing::Message() << "checksum " << checksum << ", map page " << map_block);
      build_visibility_map_page(page, map_block, 100000, checksum);
      EXPECT_EQ(std::memcmp(page.data(), "\0\0\0\0\0\0\0\0", 8), 0);  // pd_lsn
      EXPECT_EQ(u16_at(page, 10), 0);                                 // pd_flags
      EXPECT_EQ(u16_at(page, 12), 24);                                // pd_lower
      EXPECT_EQ(u16_at(page, 14), 8192);                              // pd_upper
      EXPECT_EQ(u16_at(page, 16), 8192);                              // pd_special
      EXPECT_EQ(u16_at(page, 18), 0x2004);                            // pd_pagesize_version
      EXPECT_EQ(u16_at(page, 20) | u16_at(page, 22), 0);              // pd_prune_xid
      // The checksum is that of the page's own place in the map fork.
      EXPECT_EQ(u16_at(page, 8), checksum ? page_checksum(page, map_block) : 0);
    }
  }
}

}  // namespace
}  // namespace plank
