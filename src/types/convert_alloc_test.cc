// Field conversion allocates nothing on the success path (allocations are
// counted by the replaced operator new of plank_alloc_counter).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "types/convert.h"

#include "support/alloc_counter.h"

namespace plank {
namespace {

// Warms the arena with one pass over all cases, then converts every case three more times with
// resets between rounds, and requires the global allocation count to be unchanged. The cases reach
// each conversion path: integers at their limits, a double whose correct rounding needs long
// arithmetic, UTF-8 texts, char(n) padding, bytea, a braced UUID, numeric(10,2) of -999.994, and
// formatted dates and times.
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
  // Every column is not null, and no case text is empty, so the NULL rule never triggers.
  for (const Case& c : cases) columns.push_back(Column{"c", c.type, true});
  // The arena's first block is allocated once, by a warm-up row.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto r = convert_field({reinterpret_cast<const uint8_t*>(cases[i].text.data()), cases[i].text.size()}, false,
                                 columns[i], arena);
    ASSERT_TRUE(r.has_value()) << i << ": " << error_report(r.error());
  }
  // Resetting here lets the measured rounds reuse the block that the warm-up allocated instead of
  // asking for another.
  arena.reset();

  size_t failures = 0;
  // Read after the warm-up, so the arena's first block lies outside the count.
  const uint64_t before = allocation_count();
  for (int row = 0; row < 3; ++row) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto r = convert_field({reinterpret_cast<const uint8_t*>(cases[i].text.data()), cases[i].text.size()},
                                   false, columns[i], arena);
      // Failures are only tallied inside the measured loop. A failed field allocates its
      // ParseError, so it would show up as a count change as well as here.
      failures += !r.has_value();
    }
    arena.reset();
  }
  EXPECT_EQ(allocation_count(), before);
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace plank
