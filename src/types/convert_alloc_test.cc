// Field conversion allocates nothing on the success path. The global
// operator new is replaced in this binary to count allocations while a flag
// is set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "types/convert.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};
}  // namespace

// GCC cannot see that these replacements pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace plank {
namespace {

TEST(ConvertAllocation, SuccessPathAllocatesNothing) {
  struct Case {
    PgType type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {PgType::of(PgTypeKind::Bool), " true "},
      {PgType::of(PgTypeKind::SmallInt), "-123"},
      {PgType::of(PgTypeKind::Integer), "2147483647"},
      {PgType::of(PgTypeKind::BigInt), "-9223372036854775808"},
      {PgType::of(PgTypeKind::BigSerial), "18446744073709551615"},
      {PgType::of(PgTypeKind::Oid), "12345"},
      {PgType::of(PgTypeKind::Real), "3.14159"},
      // Enough digits to need exact big-number arithmetic for the rounding.
      {PgType::of(PgTypeKind::DoublePrecision),
       "2.47032822920623272088284396434110686182529901307162382212792841250337753635104375932649918180817996189898"
       "2823e-324"},
      {PgType::of(PgTypeKind::DoublePrecision), "NaN"},
      {PgType::of(PgTypeKind::Text), "some text h\xC3\xA9"},
      {PgType::of(PgTypeKind::Xml), "<a/>"},
      {PgType::sized(PgTypeKind::VarcharN, 3), "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {PgType::sized(PgTypeKind::CharN, 20), "ab"},
      {PgType::of(PgTypeKind::Bytea), "\xFF\x00"},
      {PgType::of(PgTypeKind::UUID), "{67e55044-10b1-426f-9247-bb680e5fe0c8}"},
      {PgType::numeric(10, 2), "-999.994"},
      {PgType::formatted(PgTypeKind::Date, "%Y-%m-%d"), "2000-01-05"},
      {PgType::formatted(PgTypeKind::Timestamp, "%Y-%m-%d %H:%M:%S%.f"), "2020-01-01 10:00:00.5"},
      {PgType::formatted(PgTypeKind::TimeTz, "%H:%M:%S%:z"), "10:00:00+03:00"},
  };
  Arena arena;
  std::vector<Column> columns;
  for (const Case& c : cases) columns.push_back(Column{"c", c.type, true});
  // The arena's first block is allocated once, by a warm-up row.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto r = convert_field({reinterpret_cast<const uint8_t*>(cases[i].text.data()), cases[i].text.size()},
                                 false, columns[i], arena);
    ASSERT_TRUE(r.has_value()) << i << ": " << error_report(r.error());
  }
  arena.reset();

  size_t failures = 0;
  g_allocations = 0;
  g_counting = true;
  for (int row = 0; row < 3; ++row) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto r = convert_field(
          {reinterpret_cast<const uint8_t*>(cases[i].text.data()), cases[i].text.size()}, false, columns[i], arena);
      failures += !r.has_value();
    }
    arena.reset();
  }
  g_counting = false;
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(g_allocations.load(), 0u);
}

}  // namespace
}  // namespace plank
