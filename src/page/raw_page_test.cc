/*
 * Tests RawPage's page building: the bytes of a fresh page, the fill-factor reserve, how tuples
 * and line pointers are laid out, which failure an insert reports, and how finishing fills t_ctid
 * and the checksum. Pages are built through the public interface only and then checked byte by
 * byte against the page format. The parameterized FitTest first fills a page with equal tuples and
 * then tries one more. It also checks that a failed insert leaves every byte as it was.
 */
#include "page/raw_page.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "error/chain.h"

namespace plank {
namespace {

using Bytes = std::vector<uint8_t>;

// memcpy reads the field in host byte order without assuming the offset is aligned.
uint16_t u16_at(std::span<const uint8_t> b, size_t at) {
  uint16_t v;
  std::memcpy(&v, &b[at], 2);
  return v;
}
uint32_t u32_at(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
// Snapshot of the whole page, compared after a refused insert to show that nothing changed.
Bytes copy(const RawPage& page) { return Bytes(page.bytes().begin(), page.bytes().end()); }

// A one-text row whose tuple is exactly `length` bytes (at least 155).
struct TextRow {
  std::string text;
  std::vector<OptValue> values;
  // Subtracting 24 for the tuple header and 4 more makes the stored tuple exactly `length` bytes;
  // for example, 1000 gives 972 characters.
  explicit TextRow(size_t length) : text(length - 24 - 4, 't') {
    values.emplace_back(Value::text_of(ValueKind::Text, text));
  }
  Tuple tuple() const { return Tuple(values); }
};

TEST(RawPageTest, FreshPageHasItsHeaderAndNothingElse) {
  RawPage page(81);
  auto b = page.bytes();
  // Tuples are copied into these bytes at multiples of 8 from the page's start, so the buffer
  // itself must be 8-aligned.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 8, 0u);
  const uint8_t header[24] = {0,    0,    0, 0,    0, 0,    0, 0,  // pd_lsn
                              0,    0,    4, 0,                    // pd_checksum, pd_flags
                              24,   0,    0, 0x20, 0, 0x20,        // pd_lower, pd_upper, pd_special
                              0x04, 0x20, 0, 0,    0, 0};          // pd_pagesize_version, pd_prune_xid
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 24), Bytes(std::begin(header), std::end(header)));
  EXPECT_EQ(Bytes(b.begin() + 24, b.end()), Bytes(kPageSize - 24, 0));
  // 8192 minus the 24-byte header; the 81-byte reserve does not lower free_space().
  EXPECT_EQ(page.free_space(), 8168u);
  EXPECT_EQ(page.reserve(), 81u);
  EXPECT_TRUE(page.empty());
}

TEST(RawPageTest, FillFactorReserve) {
  struct Case {
    uint64_t fill_factor;
    uint32_t reserve;
  };
  // The reserve is floor(8192 * (100 - f) / 100) after f is forced into 26..100. For 90 that is
  // floor(819.2) = 819, and for 26 it is floor(6062.08) = 6062. Values 10 and 0 become 26, and 150
  // and the uint64 maximum become 100, giving 0.
  for (Case c :
       {Case{100, 0}, Case{99, 81}, Case{90, 819}, Case{80, 1638}, Case{50, 4096}, Case{27, 5980}, Case{26, 6062},
        Case{10, 6062}, Case{0, 6062}, Case{150, 0}, Case{std::numeric_limits<uint64_t>::max(), 0}})
    EXPECT_EQ(reserve_for_fill_factor(c.fill_factor), c.reserve) << "fill factor " << c.fill_factor;
}

TEST(RawPageTest, TuplesGrowDownAtMultiplesOfEightWithLinePointers) {
  RawPage page;
  std::vector<OptValue> first{Value::integer(7), Value::boolean_of(true)};            // 24 + 5 = 29 bytes
  std::vector<OptValue> second{std::nullopt, Value::text_of(ValueKind::Text, "hi")};  // 24 + 3 = 27
  // The 29-byte tuple is rounded to 32 and sits at 8160. The 27-byte one is also rounded to 32 and
  // sits at 8128, just below it.
  ASSERT_TRUE(page.add_tuple(Tuple(first), 2).has_value());
  ASSERT_TRUE(page.add_tuple(Tuple(second), 2).has_value());

  auto b = page.bytes();
  EXPECT_EQ(page.lower(), 32u);
  EXPECT_EQ(page.upper(), 8192u - 32 - 32);
  EXPECT_EQ(page.tuple_count(), 2u);
  // A line pointer holds the offset in its low 15 bits, flag value 1 at bit 15 and the unrounded
  // length from bit 17.
  EXPECT_EQ(u32_at(b, 24), (8192u - 32) | 1u << 15 | 29u << 17);
  EXPECT_EQ(u32_at(b, 28), (8192u - 64) | 1u << 15 | 27u << 17);

  Bytes expected(29);
  ASSERT_TRUE(Tuple(first).write(expected, 2).has_value());
  EXPECT_EQ(Bytes(b.begin() + 8160, b.begin() + 8189), expected);
  EXPECT_EQ(Bytes(b.begin() + 8189, b.end()), Bytes(3, 0));  // tail padding stays zero
  EXPECT_EQ(u16_at(b, 8128 + 20), 0x0903);                   // second tuple's t_infomask
  // 8168 less the two rounded tuples (64) and their two line pointers (8) leaves 8096.
  EXPECT_EQ(page.free_space(), 8168u - 64 - 8);
}

// The order of the two tests decides what a tuple that can never fit reports.
struct FitCase {
  const char* name;
  uint32_t reserve;
  size_t fill_with;  // tuple length used to fill the page first (0: empty page)
  size_t length;     // the tuple to add
  // nullopt means the insert must succeed.
  std::optional<PageError::Kind> error;
};

class FitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitTest, SizeLimitComesBeforeFreeSpace) {
  const FitCase& c = GetParam();
  RawPage page(c.reserve);
  if (c.fill_with) {
    TextRow filler(c.fill_with);
    // Stops at the first refusal, whatever its kind, so the page is as full as that tuple length
    // allows.
    while (page.add_tuple(filler.tuple(), 1)) {
    }
  }
  Bytes before = copy(page);
  TextRow row(c.length);
  auto added = page.add_tuple(row.tuple(), 1);
  if (!c.error) {
    ASSERT_TRUE(added.has_value());
    // The last line pointer sits at lower - 4; its top bits give the recorded length, which is the
    // unrounded one.
    EXPECT_EQ(u32_at(page.bytes(), page.lower() - 4) >> 17, c.length);
    return;
  }
  ASSERT_FALSE(added.has_value());
  ASSERT_TRUE(is_page_error(added.error(), *c.error));
  EXPECT_EQ(copy(page), before);
}

using K = PageError::Kind;
// The size test comes first, so 8161, rounded to 8168 and past the 8160 limit, reports
// ToastRequired even on a full page. With reserve 4096, four 1000-byte fillers leave 4152 free.
// That is short of 164 plus the reserve, and also short of a nearly empty page for 5000.
INSTANTIATE_TEST_SUITE_P(Cases, FitTest,
                         ::testing::Values(FitCase{"Largest8160OnEmptyToastPage", 0, 0, 8160, std::nullopt},
                                           FitCase{"Largest8153RoundsTo8160", 0, 0, 8153, std::nullopt},
                                           FitCase{"LargestWithReserveFour", 4, 0, 8160, std::nullopt},
                                           // A tuple that cannot fit with the reserve goes onto an
                                           // empty page all the same, as the server places it.
                                           FitCase{"LargestWithFillFactor99", 81, 0, 8160, std::nullopt},
                                           FitCase{"LargestWithFillFactor26", 6062, 0, 8160, std::nullopt},
                                           FitCase{"LargerThanPageLessReserveOnEmptyPage", 4096, 0, 5000, std::nullopt},
                                           FitCase{"LargerThanPageLessReserveOnUsedPage", 4096, 1000, 5000,
                                                   K::NoFreeSpace},
                                           FitCase{"SmallTupleKeepsTheReserve", 4096, 1000, 160, K::NoFreeSpace},
                                           FitCase{"RoundsTo8168OnEmptyPage", 0, 0, 8161, K::ToastRequired},
                                           FitCase{"RoundsTo8168WithReserve", 6062, 0, 8161, K::ToastRequired},
                                           FitCase{"TooLargeOnFullPage", 0, 1000, 8168, K::ToastRequired},
                                           FitCase{"SmallOnFullPage", 0, 200, 200, K::NoFreeSpace}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RawPageTest, ReserveIsKeptFree) {
  // Fill factor 50 gives a reserve of 4096, half the page.
  RawPage page(reserve_for_fill_factor(50));
  TextRow row(1000);  // takes 1004
  int n = 0;
  while (page.add_tuple(row.tuple(), 1)) ++n;
  EXPECT_EQ(n, 4);  // 8168 - 4096 = 4072 = 4 * 1004 + 56
  // The reserve is honoured because every tuple here is small enough to fit beside it.
  EXPECT_GE(page.free_space(), page.reserve());
}

// A tuple too large for a page less its reserve needs a nearly empty page: at
// least 8016 bytes free besides its line pointer, as the server asks.
TEST(RawPageTest, LargeTupleTakesANearlyEmptyPage) {
  struct Case {
    size_t first_text;
    bool taken;
  };
  for (Case c : {Case{119, true},      // first tuple 144 bytes: 8168 - 148 - 4 = 8016 left
                 Case{126, false}}) {  // 152 bytes: 8008 left
    RawPage page(reserve_for_fill_factor(50));
    std::string first(c.first_text, 'f');
    std::vector<OptValue> values{Value::text_of(ValueKind::Text, first)};
    ASSERT_TRUE(page.add_tuple(Tuple(values), 1).has_value());
    // 5000 bytes is more than the 4096 the reserve leaves usable, so only the nearly-empty-page
    // rule decides.
    TextRow large(5000);
    auto added = page.add_tuple(large.tuple(), 1);
    EXPECT_EQ(added.has_value(), c.taken) << c.first_text;
    if (!c.taken) {
      EXPECT_TRUE(is_page_error(added.error(), PageError::Kind::NoFreeSpace));
    }
  }
}

// After a tuple that ignored the reserve, the page has less free space than
// the reserve: further tuples that fit with the reserve are refused.
TEST(RawPageTest, ReserveAboveFreeSpaceRefusesSmallTuples) {
  RawPage page(reserve_for_fill_factor(50));
  TextRow large(5000);
  // The page then has 8168 - 5000 - 4 = 3164 bytes free, under the 4096 reserve.
  ASSERT_TRUE(page.add_tuple(large.tuple(), 1).has_value());
  ASSERT_LT(page.free_space(), page.reserve());
  TextRow small(160);
  auto added = page.add_tuple(small.tuple(), 1);
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(is_page_error(added.error(), PageError::Kind::NoFreeSpace));
}

TEST(RawPageTest, PointerInsertSkipsTheSizeLimitButNotTheFreeSpaceTest) {
  std::string long_text(5000, 'L');
  std::vector<OptValue> values{Value::integer(1), Value::text_of(ValueKind::Text, long_text),
                               Value::text_of(ValueKind::Text, long_text)};
  Tuple tuple(values);
  ToastPointers toast{.first_value_id = 3, .toast_oid = 99, .threshold = 128};
  RawPage page;
  // Two 5000-byte texts put the plain tuple far over the 8160 limit.
  auto plain = page.add_tuple(tuple, 3);
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(is_page_error(plain.error(), PageError::Kind::ToastRequired));

  ASSERT_TRUE(page.add_tuple(tuple, 3, toast).has_value());
  auto b = page.bytes();
  // The threshold of 128 turns both long texts into 18-byte pointers: 24 header + 4 integer + 18 +
  // 18 = 64.
  EXPECT_EQ(u32_at(b, 24) >> 17, 24u + 4 + 18 + 18);
  size_t at = u32_at(b, 24) & 0x7FFF;
  EXPECT_EQ(b[at + 28], 0x01);
  // Value ids are handed out in order from first_value_id, giving 3 for the first pointer and 4
  // for the second. The id sits 10 bytes into each pointer.
  EXPECT_EQ(u32_at(b, at + 28 + 10), 3u);
  EXPECT_EQ(u32_at(b, at + 46 + 10), 4u);

  // Many values below the threshold: still too large after the pointers, and
  // reported as a full page, never as ToastRequired.
  std::string medium(120, 'm');
  std::vector<OptValue> many(80, Value::text_of(ValueKind::Text, medium));
  RawPage fresh;
  // Every 120-character value is under the threshold of 128, so nothing is turned into a pointer.
  auto still = fresh.add_tuple(Tuple(many), 80, toast);
  ASSERT_FALSE(still.has_value());
  EXPECT_TRUE(is_page_error(still.error(), PageError::Kind::NoFreeSpace));
}

TEST(RawPageTest, FinishPointsEachTupleAtItself) {
  RawPage page;
  std::vector<OptValue> values{Value::big_int(1)};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(page.add_tuple(Tuple(values), 1).has_value());

  // Finishing the same page twice shows that t_ctid is overwritten. 0x12345 puts a non-zero value
  // in both 16-bit halves of the block number.
  for (uint32_t block : {5u, 0x12345u}) {
    ASSERT_TRUE(page.finish(block, false).has_value());
    auto b = page.bytes();
    for (uint16_t i = 0; i < 3; ++i) {
      size_t at = u32_at(b, 24 + 4 * i) & 0x7FFF;
      EXPECT_EQ(u16_at(b, at + 12), block >> 16);
      EXPECT_EQ(u16_at(b, at + 14), block & 0xFFFF);
      // The offset number in t_ctid is the 1-based index of the tuple's line pointer.
      EXPECT_EQ(u16_at(b, at + 16), i + 1);
    }
    EXPECT_EQ(u16_at(b, 8), 0u);  // no checksum when disabled
  }
}

TEST(RawPageTest, FinishWithChecksumStoresIt) {
  RawPage page;
  std::vector<OptValue> values{Value::big_int(1)};
  ASSERT_TRUE(page.add_tuple(Tuple(values), 1).has_value());
  ASSERT_TRUE(page.finish(7, true).has_value());
  // The checksum depends on the block number given to finish, here 7.
  EXPECT_EQ(u16_at(page.bytes(), 8), page_checksum(page.bytes(), 7));
  EXPECT_NE(u16_at(page.bytes(), 8), 0u);
}

TEST(RawPageTest, ChecksumRefusesPagesItCannotTrust) {
  struct Case {
    const char* name;
    size_t at;
    uint16_t value;
    const char* report;
  };
  const std::string head = "Checksum calculation error\nCaused by:\n  -> ";
  for (Case c : {Case{"NewPage", 14, 0, "The page was never initialised"},
                 Case{"OtherVersion", 18, 0x2005, "Possibly encrypted block"}}) {
    RawPage page;
    // Offset 14 is pd_upper and offset 18 is pd_pagesize_version; the page is corrupted in place
    // before finishing.
    std::memcpy(page.bytes().data() + c.at, &c.value, 2);
    auto finished = page.finish(0, true);
    ASSERT_FALSE(finished.has_value()) << c.name;
    EXPECT_EQ(finished.error().kind(), PageError::Kind::ChecksumCalculation);
    EXPECT_EQ(error_report(finished.error()), head + c.report);
    // Without a checksum, finish does not inspect the header and accepts the same page.
    EXPECT_TRUE(page.finish(0, false).has_value()) << c.name;
  }
}

TEST(RawPageTest, NotFittingIsACheapValueWithTheRightMessage) {
  InsertError full = PageError::no_free_space();
  EXPECT_EQ(to_error_ptr(full)->message(), "Not enough free space to fit the data");
  EXPECT_EQ(PageError::toast_required().message(), "Data is too large for the plain storage");
  InsertError output = TupleError::area_too_small();
  // A tuple error held in an InsertError is not a page error, so page_error() returns nullptr, yet
  // it still converts to a message.
  EXPECT_EQ(page_error(output), nullptr);
  EXPECT_EQ(to_error_ptr(output)->message(), "The tuple does not fit its output area");
}

}  // namespace
}  // namespace plank
