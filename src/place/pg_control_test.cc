/*
 * Tests crc32c against fixed answers, and parse_pg_control against control files built in memory:
 * a good one read field by field, and a damaged, a short and a foreign-version one, each refused
 * with a message that names its problem.
 */
#include "place/pg_control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace plank {
namespace {

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(Crc32c, KnownAnswers) {
  EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
  // The initial and final inversions cancel on empty input.
  EXPECT_EQ(crc32c(bytes_of("")), 0u);
  EXPECT_EQ(crc32c(bytes_of(std::string(32, '\0'))), 0x8A9136AAu);
}

// A control file with the given fields at their PostgreSQL 15 offsets and a
// correct CRC (the offsets are proven against pg_controldata in the server
// test).
std::vector<unsigned char> control_bytes(uint32_t version, uint32_t state, uint32_t blcksz, uint32_t relseg,
                                         uint32_t checksums) {
  // Every byte not set below stays zero; fields are copied in host byte order, as the parser reads
  // them.
  std::vector<unsigned char> b(8192, 0);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  put(8, version);
  put(12, 202209061);
  put(16, state);
  put(216, blcksz);
  put(220, relseg);
  put(252, checksums);
  // The CRC is computed last, over the first 288 bytes, after every field is in place.
  put(288, crc32c(std::span(b).first(288)));
  return b;
}

TEST(PgControl, ReadsTheFieldsOfAGoodFile) {
  auto b = control_bytes(1300, 1, 8192, 131072, 1);
  auto control = parse_pg_control(b);
  ASSERT_TRUE(control) << control.error();
  EXPECT_EQ(control->state, kDbShutdowned);
  EXPECT_EQ(control->block_size, 8192u);
  EXPECT_EQ(control->segment_pages, 131072u);
  EXPECT_EQ(control->data_checksum_version, 1u);
  EXPECT_EQ(control->catalog_version, 202209061u);
}

TEST(PgControl, RejectsDamagedShortAndForeignFiles) {
  auto damaged = control_bytes(1300, 1, 8192, 131072, 1);
  // Length and version still pass, so only the CRC check can catch this change.
  damaged[220] ^= 1;  // relseg_size changed behind the CRC's back
  auto short_file = control_bytes(1300, 1, 8192, 131072, 1);
  // 100 bytes is short of the 292 the parser needs.
  short_file.resize(100);
  auto other_version = control_bytes(1700, 1, 8192, 131072, 1);
  const std::pair<std::vector<unsigned char>, std::string> cases[] = {
      {damaged, "CRC"}, {short_file, "too short"}, {other_version, "1700"}};
  // Each case is matched by a substring of its error text.
  for (const auto& [bytes, words] : cases) {
    auto control = parse_pg_control(bytes);
    ASSERT_FALSE(control) << words;
    EXPECT_NE(control.error().find(words), std::string::npos) << control.error();
  }
}

}  // namespace
}  // namespace plank
