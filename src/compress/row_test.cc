/*
 * Tests compress_value(), which writes into a caller's span of value_payload_room bytes and
 * returns an optional length, and RowCompressor::compress_external(). The limit is the one quoted
 * below: header + word + block < content - 2. The helpers build text that compresses well, random
 * bytes, and a decoder that also checks the word's top two bits. The RowCompressor tests check
 * which values of a row get a payload and that a second call reuses the same buffer.
 */
#include "compress/row.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <random>
#include <string>
#include <vector>

#include "compress/compress.h"

namespace plank::compress {
namespace {

std::string repeated(size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox " + std::to_string(s.size() % 7) + " ";
  s.resize(n);
  return s;
}

std::string random_text(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, ' ');
  // Each byte is a truncated generator output, so the text is effectively incompressible.
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string decompressed(std::span<const uint8_t> payload) {
  uint32_t word = payload[0] | payload[1] << 8 | payload[2] << 16 | static_cast<uint32_t>(payload[3]) << 24;
  EXPECT_EQ(word >> 30, 1u);  // LZ4
  std::string out(word & ((1u << 30) - 1), '\0');
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data() + 4), out.data(),
                              static_cast<int>(payload.size() - 4), static_cast<int>(out.size()));
  EXPECT_EQ(n, static_cast<int>(out.size()));
  return out;
}

// Inputs whose block length sweeps across the server's limit: a value is
// kept compressed exactly when header + word + block < content - 2
// (toast_compress_datum), the block being what an unrestricted LZ4 makes.
TEST(CompressValue, KeepsThePayloadExactlyWhenTheServerWould) {
  std::vector<char> bound(LZ4_compressBound(3000));
  // The output span has exactly the room compress_value is given by RowCompressor.
  std::vector<uint8_t> out(value_payload_room(3000));
  int kept = 0, refused = 0;
  for (size_t random_part = 2900; random_part <= 3000; ++random_part) {
    std::string text = random_text(3000, static_cast<uint32_t>(random_part));
    std::fill(text.begin() + static_cast<long>(random_part), text.end(), 'z');
    auto input = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const int block = LZ4_compress_default(text.data(), bound.data(), 3000, static_cast<int>(bound.size()));
    ASSERT_GT(block, 0);
    auto r = compress_value(input, out);
    ASSERT_TRUE(r);
    // The extra 4 is the header that the server's rule counts. For example, block 2989 gives 2997
    // < 2998 and is kept, while block 2990 gives 2998 and is refused.
    if (4 + 4 + block < 3000 - 2) {
      ASSERT_TRUE(*r) << random_part;
      // The returned length covers the word and the block, not the header counted in the limit.
      EXPECT_EQ(**r, 4u + static_cast<size_t>(block));
      EXPECT_EQ(decompressed(std::span<const uint8_t>(out.data(), **r)), text);
      ++kept;
    } else {
      EXPECT_FALSE(*r) << random_part;
      ++refused;
    }
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(refused, 0);
}

TEST(CompressValue, ShortInputsAreNeverKept) {
  std::vector<uint8_t> out(16);
  // For n up to 10, content - 2 is at most 8, already the header plus the word, so no block can
  // fit. The test asserts that 11 and 12 zero bytes are refused as well.
  for (size_t n = 0; n <= 12; ++n) {
    std::vector<uint8_t> zeros(n, 0);
    auto r = compress_value(zeros, out);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << n << " bytes";
  }
}

struct Row {
  std::vector<std::string> texts;
  std::vector<OptValue> values;
  // While a row holds at most 16 texts, the strings already added do not move.
  Row() { texts.reserve(16); }
  Row& add(ValueKind kind, std::string s) {
    texts.push_back(std::move(s));
    values.emplace_back(Value::text_of(kind, texts.back()));
    return *this;
  }
};

// Only candidates at the threshold are compressed, and only those that
// shrink; numeric bodies count like any content; the others get no payload.
TEST(RowCompressor, CompressesTheCandidatesThatShrink) {
  Row row;
  row.add(ValueKind::Text, repeated(20000))
      .add(ValueKind::Text, repeated(100))          // below the threshold
      .add(ValueKind::Bytea, random_text(5000, 1))  // does not shrink
      .add(ValueKind::Varchar, repeated(3000))
      .add(ValueKind::Numeric, std::string(2000, '\x01'));
  // After these inserts the values are: text 20000, null, integer, text 100, bytea, varchar,
  // numeric. The indices of texts are unchanged, so texts[3] and texts[4] are the varchar and the
  // numeric.
  row.values.insert(row.values.begin() + 1, std::nullopt);
  row.values.insert(row.values.begin() + 2, Value::integer(5));
  RowCompressor compressor;
  auto payloads = compressor.compress_external(row.values, 128);
  ASSERT_EQ(payloads.size(), row.values.size());
  EXPECT_EQ(decompressed(payloads[0]), row.texts[0]);
  EXPECT_TRUE(payloads[1].empty());
  EXPECT_TRUE(payloads[2].empty());
  EXPECT_TRUE(payloads[3].empty());
  EXPECT_TRUE(payloads[4].empty());
  EXPECT_EQ(decompressed(payloads[5]), row.texts[3]);
  EXPECT_EQ(decompressed(payloads[6]), row.texts[4]);
  // Repetitive text must shrink to under a quarter of its size.
  EXPECT_LT(payloads[0].size(), 20000u / 4);
}

// A second, smaller row reuses the buffer and leaves no payload of the first
// behind.
TEST(RowCompressor, NextRowReplacesThePayloads) {
  Row first;
  first.add(ValueKind::Text, repeated(50000)).add(ValueKind::Text, repeated(40000));
  Row second;
  // The first value of the second row is random and gets no payload. The second value is
  // repetitive and smaller than both values of the first row.
  second.add(ValueKind::Text, random_text(9000, 2)).add(ValueKind::Text, repeated(9000));
  RowCompressor compressor;
  auto a = compressor.compress_external(first.values, 128);
  ASSERT_FALSE(a[1].empty());
  // The first payload is written at the start of the buffer.
  const uint8_t* at = a[0].data();
  auto b = compressor.compress_external(second.values, 128);
  EXPECT_TRUE(b[0].empty());
  EXPECT_EQ(decompressed(b[1]), second.texts[1]);
  // Space is used only by kept payloads, so b[1] lands at offset 0. The second row needs less room
  // than the first, so there is no reallocation.
  EXPECT_EQ(b[1].data(), at);  // same buffer
}

}  // namespace
}  // namespace plank::compress
