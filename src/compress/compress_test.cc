/*
 * Tests compress(), whose result is an expected holding an optional payload: an error means the
 * input is outside its domain, and an empty optional means compression does not pay. A payload is
 * a 4-byte little-endian word followed by an LZ4 block, and the low 30 bits of the word give the
 * input length. The local decompress() undoes this layout, so each test checks the exact payload
 * bytes, the refusals, and the round trip.
 */
#include "compress/compress.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <random>
#include <string>
#include <vector>

namespace plank::compress {
namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// What any LZ4 block decoder makes of the payload's block, sized by its word.
std::vector<uint8_t> decompress(std::span<const uint8_t> payload) {
  // The top byte is cast first because payload[3] << 24 on a promoted int could reach the sign
  // bit. The other three bytes fit in an int.
  uint32_t word = payload[0] | payload[1] << 8 | payload[2] << 16 | static_cast<uint32_t>(payload[3]) << 24;
  // Only the low 30 bits hold the length, so the flag in the top two bits is masked off.
  std::vector<uint8_t> out(word & ((1u << 30) - 1));
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data() + 4), reinterpret_cast<char*>(out.data()),
                              static_cast<int>(payload.size() - 4), static_cast<int>(out.size()));
  // A short or failed decode returns an empty vector, so the equality check against the page
  // fails.
  if (n != static_cast<int>(out.size())) return {};
  return out;
}

TEST(Compress, RepeatedBytePageGivesLz4WordAndShortBlock) {
  std::vector<uint8_t> page(2048, 'a');
  std::vector<uint8_t> buffer;
  auto r = compress(page, buffer);
  ASSERT_TRUE(r && *r);
  std::span<const uint8_t> payload = **r;
  // The word 0x40000800 has 2048 (0x800) in its low 30 bits and 1 in its top two bits.
  EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 4), (std::vector<uint8_t>{0x00, 0x08, 0x00, 0x40}));
  EXPECT_LT(payload.size(), 64u);
  EXPECT_EQ(decompress(payload), page);
}

TEST(Compress, RandomPageDoesNotPay) {
  std::vector<uint8_t> page = random_bytes(2048, 7);
  std::vector<uint8_t> buffer;
  auto r = compress(page, buffer);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(Compress, TinyInputsNeverPay) {
  std::vector<uint8_t> buffer;
  for (size_t n = 0; n <= 5; ++n) {
    std::vector<uint8_t> zeros(n, 0);
    auto r = compress(zeros, buffer);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << n << " bytes";
  }
}

// Pages that are partly random sweep the block length across the input
// length: the payload must appear exactly when word + block is shorter than
// the input (as an unrestricted compression measures it), and round-trip.
TEST(Compress, PaysExactlyWhenShorterAndRoundTrips) {
  std::vector<uint8_t> buffer;
  // The buffer is sized by LZ4_compressBound, so the reference compression below cannot run out of
  // room.
  std::vector<char> bound(LZ4_compressBound(2048));
  int paid = 0, refused = 0;
  for (size_t random_part = 1900; random_part <= 2048; ++random_part) {
    std::vector<uint8_t> page = random_bytes(2048, static_cast<uint32_t>(random_part));
    // More random bytes and fewer zeros make a longer block, so the sweep moves the block length
    // across 2048 - 4.
    std::fill(page.begin() + static_cast<long>(random_part), page.end(), 0);
    int block = LZ4_compress_default(reinterpret_cast<const char*>(page.data()), bound.data(), 2048,
                                     static_cast<int>(bound.size()));
    ASSERT_GT(block, 0);
    auto r = compress(page, buffer);
    ASSERT_TRUE(r);
    // For example, a block of 2043 gives 2047 and pays, while a block of 2044 gives 2048, which is
    // no shorter than the page, so it is refused.
    if (4 + block < 2048) {
      ASSERT_TRUE(*r) << random_part;
      EXPECT_EQ((*r)->size(), 4u + static_cast<size_t>(block));
      EXPECT_EQ(decompress(**r), page);
      ++paid;
    } else {
      EXPECT_FALSE(*r) << random_part;
      ++refused;
    }
  }
  // Both counts must be non-zero, or the sweep never crossed the limit and tested only one side.
  EXPECT_GT(paid, 0);
  EXPECT_GT(refused, 0);
}

TEST(Compress, BufferIsReusedAcrossCalls) {
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> text;
  for (int i = 0; text.size() < 2048; ++i) text.push_back(static_cast<uint8_t>("row0 row1 "[i % 10]));
  auto first = compress(text, buffer);
  ASSERT_TRUE(first && *first);
  // The buffer's address after the first call, compared after the second call.
  const uint8_t* data = buffer.data();
  std::vector<uint8_t> page(2048, 'z');
  auto second = compress(page, buffer);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(buffer.data(), data);  // no reallocation for a same-sized input
  EXPECT_EQ(decompress(**second), page);
}

TEST(Compress, InputOfTwoToThe30IsOutsideTheDomain) {
  uint8_t byte = 0;
  std::vector<uint8_t> buffer;
  // Only the length is looked at before the refusal.
  auto r = compress(std::span<const uint8_t>(&byte, kMaxInput), buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "uncompressed_size too large");
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace plank::compress
