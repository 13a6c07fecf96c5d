#include "page/checksum.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "page/raw_page.h"

namespace plank {
namespace {

TEST(ChecksumTest, EmptyPageKnownAnswers) {
  RawPage page;
  EXPECT_EQ(page_checksum(page.bytes(), 0), 0xEFE5);
  EXPECT_EQ(page_checksum(page.bytes(), 1), 0xEFE4);
  ASSERT_TRUE(page.finish(0, true).has_value());
  uint16_t stored;
  std::memcpy(&stored, page.bytes().data() + 8, 2);
  EXPECT_EQ(stored, 0xEFE5);
}

TEST(ChecksumTest, StoredChecksumDoesNotFeedIntoItself) {
  RawPage page;
  uint16_t before = page_checksum(page.bytes(), 3);
  page.bytes()[8] = 0xAB;
  page.bytes()[9] = 0xCD;
  EXPECT_EQ(page_checksum(page.bytes(), 3), before);
  page.bytes()[10] ^= 1;  // pd_flags, right next to it, does count
  EXPECT_NE(page_checksum(page.bytes(), 3), before);
}

TEST(ChecksumTest, EveryWordCounts) {
  // A change in the last word of the page (lane 31 of the last row) shows.
  RawPage page;
  uint16_t before = page_checksum(page.bytes(), 0);
  page.bytes()[kPageSize - 1] = 1;
  EXPECT_NE(page_checksum(page.bytes(), 0), before);
}

}  // namespace
}  // namespace plank
