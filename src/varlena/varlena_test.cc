/*
 * Checks the value encoder against fixed byte layouts. write_value must emit a header followed by
 * the content unchanged, and stored_size and raw_size must agree with what was written. A
 * compressed value's length is read from the four-byte word that starts its payload. full_size and
 * exceeds_value_limit mark where a value grows past what the server reads back. Limit cases use
 * uninitialized allocations that are never read, so they cost address space only.
 */
#include "varlena/varlena.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace plank::varlena {
namespace {

std::vector<uint8_t> written(const Value& value) {
  // The buffer leaves 8 spare bytes for the header, filled with 0xEE. Resizing to the returned
  // total drops the unused fill, and a failed write yields an empty vector.
  std::vector<uint8_t> out(value.size + 8, 0xEE);
  auto total = write_value(value, out.data());
  EXPECT_TRUE(total.has_value());
  out.resize(total.value_or(0));
  return out;
}

struct HeaderCase {
  const char* name;
  ValueKind kind;
  uint32_t content_size;
  std::vector<uint8_t> header;
  uint64_t stored;
};

class HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, WritesHeaderThenContentUnchanged) {
  const HeaderCase& c = GetParam();
  std::vector<uint8_t> content(c.content_size);
  // Bytes follow i * 7 + 1, so neighbouring bytes differ and a content shifted by even one byte
  // would not compare equal.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 1);
  Value value = Value::bytes_of(c.kind, content);

  std::vector<uint8_t> expected = c.header;
  expected.insert(expected.end(), content.begin(), content.end());
  EXPECT_EQ(written(value), expected);
  EXPECT_EQ(stored_size(value), c.stored);
  EXPECT_EQ(stored_size(value), expected.size());
  // A compressed value's raw_size is the length read from its word, not the bytes written, so only
  // the other kinds must match the stored size.
  if (c.kind != ValueKind::ByteaCompressed) {
    EXPECT_EQ(raw_size(value), c.stored);
  }
}

// Stored size is header plus content. Empty is 1 + 0 = 1, LongestShort is 1 + 126 = 127 and
// ShortestLong is 4 + 127 = 131. A compressed value always takes the 4-byte header, even with no
// content.
INSTANTIATE_TEST_SUITE_P(
    Forms, HeaderTest,
    ::testing::Values(HeaderCase{"Empty", ValueKind::Text, 0, {0x03}, 1},
                      HeaderCase{"OneByte", ValueKind::Bytea, 1, {0x05}, 2},
                      HeaderCase{"LongestShort", ValueKind::Varchar, 126, {0xFF}, 127},
                      HeaderCase{"ShortestLong", ValueKind::Text, 127, {0x0C, 0x02, 0x00, 0x00}, 131},
                      HeaderCase{"NumericBodyLong", ValueKind::Numeric, 200, {0x30, 0x03, 0x00, 0x00}, 204},
                      HeaderCase{"CompressedSmall", ValueKind::ByteaCompressed, 12, {0x42, 0x00, 0x00, 0x00}, 16},
                      HeaderCase{"CompressedNeverShort", ValueKind::ByteaCompressed, 0, {0x12, 0x00, 0x00, 0x00}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixed-width kinds have no header: boolean takes 1 byte, time with zone 12 and bigint 8.
TEST(StoredSizeTest, FixedKindsTakeTheirWidth) {
  EXPECT_EQ(stored_size(Value::boolean_of(true)), 1u);
  EXPECT_EQ(stored_size(Value::time_tz(1, 2)), 12u);
  EXPECT_EQ(raw_size(Value::big_int(1)), 8u);
}

Value compressed(std::vector<uint8_t>& payload) { return Value::bytes_of(ValueKind::ByteaCompressed, payload); }

TEST(RawSizeTest, CompressedValueTakesTheLengthFromItsWord) {
  // The word is read little-endian. Its low 30 bits hold the length, 0x00002710 = 10000, and its
  // top two bits name the method. Both 01 here and 00 for pglz below are accepted.
  std::vector<uint8_t> lz4 = {0x10, 0x27, 0x00, 0x40, 1, 2, 3};
  EXPECT_EQ(raw_size(compressed(lz4)), 10000u);
  std::vector<uint8_t> pglz = {0xFF, 0xFF, 0xFF, 0x3F};
  EXPECT_EQ(raw_size(compressed(pglz)), (1u << 30) - 1);
}

TEST(RawSizeTest, UnknownMethodOrMissingWordIsRefused) {
  // Top bits 10 and 11 name no known method. A payload shorter than four bytes has no word at all.
  for (std::vector<uint8_t> payload : {std::vector<uint8_t>{0x10, 0x27, 0x00, 0x80},
                                       std::vector<uint8_t>{0x10, 0x27, 0x00, 0xC0}, std::vector<uint8_t>{1, 2}}) {
    auto size = raw_size(compressed(payload));
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().kind(), VarlenaError::Kind::InvalidHeader);
    EXPECT_EQ(size.error().message(), "We are sure the header is valid");
  }
}

TEST(LimitTest, TotalOfTwoToTheThirtyCannotBeWritten) {
  // Only the header is ever written on failure; the content is never touched.
  constexpr size_t kContent = (size_t{1} << 30) - 4;
  auto content = std::make_unique_for_overwrite<uint8_t[]>(kContent);
  // Four bytes are enough because the refusal comes before any content would be copied.
  uint8_t out[4] = {};
  for (ValueKind kind : {ValueKind::Text, ValueKind::ByteaCompressed}) {
    Value value = Value::bytes_of(kind, {content.get(), kContent});
    EXPECT_EQ(stored_size(value), uint64_t{1} << 30);
    auto total = write_value(value, out);
    ASSERT_FALSE(total.has_value());
    EXPECT_EQ(total.error().message(), "The `full_size` is too big.");
  }
}

// The server allocates header + content to read a value and allocates at most
// 2^30 - 1 bytes, so content of 2^30 - 5 bytes is the longest it reads back.
// The contents are never touched: the allocations stay untouched address space.
TEST(ValueLimitTest, FullSizeAtTheServersAllocationLimit) {
  // full_size always counts a 4-byte header, even where stored_size would use one. CharN with 126
  // bytes is 130 here but 127 when stored.
  struct Case {
    ValueKind kind;
    uint64_t content;
    uint64_t full;
    bool too_large;
  };
  const uint64_t k30 = uint64_t{1} << 30;
  auto content = std::make_unique_for_overwrite<uint8_t[]>(k30 - 4);
  // Text of 2^30 - 5 bytes gives 2^30 - 1, the largest allowed. One more byte gives 2^30 and is
  // too large.
  for (Case c : {Case{ValueKind::Text, k30 - 5, k30 - 1, false}, Case{ValueKind::Text, k30 - 4, k30, true},
                 Case{ValueKind::Bytea, k30 - 5, k30 - 1, false}, Case{ValueKind::NumericPS, k30 - 4, k30, true},
                 Case{ValueKind::Varchar, 0, 4, false}, Case{ValueKind::CharN, 126, 130, false}}) {
    Value value = Value::bytes_of(c.kind, {content.get(), c.content});
    EXPECT_EQ(full_size(value), c.full) << c.content;
    EXPECT_EQ(exceeds_value_limit(*full_size(value)), c.too_large) << c.content;
  }
  EXPECT_EQ(kMaxContentSize, k30 - 5);
}

TEST(ValueLimitTest, CompressedValueCountsItsUncompressedLength) {
  // These words encode 2^30 - 5 and 2^30 - 4. Adding the 4-byte header gives 2^30 - 1, which
  // equals kMaxValueSize, and 2^30.
  std::vector<uint8_t> under = {0xFB, 0xFF, 0xFF, 0x7F, 1};  // LZ4, 2^30 - 5 bytes
  std::vector<uint8_t> over = {0xFC, 0xFF, 0xFF, 0x7F, 1};   // LZ4, 2^30 - 4 bytes
  EXPECT_EQ(full_size(compressed(under)), kMaxValueSize);
  EXPECT_FALSE(exceeds_value_limit(*full_size(compressed(under))));
  EXPECT_TRUE(exceeds_value_limit(*full_size(compressed(over))));
  std::vector<uint8_t> bad = {0x10, 0x27, 0x00, 0xC0};
  // An unknown method leaves full_size empty, so callers must check it before testing the limit.
  EXPECT_FALSE(full_size(compressed(bad)).has_value());
}

TEST(ValueLimitTest, FixedKindsAreTheirWidth) {
  EXPECT_EQ(full_size(Value::boolean_of(true)), 1u);
  // uuid_of({}) is 16 bytes regardless of its contents.
  EXPECT_EQ(full_size(Value::uuid_of({})), 16u);
}

}  // namespace
}  // namespace plank::varlena
