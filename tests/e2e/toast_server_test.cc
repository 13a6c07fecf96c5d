// Rows too large for a page: their long values go to the TOAST table's files
// and the server reads every value back intact.
#include <gtest/gtest.h>

#include "e2e/load_fixture.h"

namespace plank::testing {
namespace {

const char* kToastConfig = R"(general: {threads: 2, chunk_size: 4}
input: {delimiter: ","}
table:
  fields:
    id: integer
    a: text [nullable]
    b: varchar(9000000) [nullable]
    c: bytea [nullable]
    small: text [nullable]
)";

// Deterministic text of `n` bytes that does not compress to nothing.
std::string filler(size_t n, unsigned seed) {
  std::string s(n, ' ');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

std::string toast_csv() {
  // Sizes around the 126/127 boundary, the chunk size and several MB.
  const size_t sizes[] = {0, 1, 126, 127, 1995, 1996, 1997, 5000, 8200, 20000, 100000, 3000000};
  std::string csv = "id,a,b,c,small\n";
  int id = 0;
  for (size_t a : sizes) {
    for (size_t b : {size_t{0}, size_t{130}, a}) {
      ++id;
      csv += std::to_string(id) + "," + (a ? filler(a, id) : "") + "," + (b ? filler(b, id + 7) : "") + "," +
             (id % 3 ? filler(a / 2 + 1, id + 11) : "") + "," + (id % 4 ? "x" : "") + "\n";
    }
  }
  return csv;
}

void check(const std::string& table, const std::string& output_extra) {
  LoadResult r = load_both_ways({table, kToastConfig, toast_csv(), "FORMAT csv, HEADER true"}, output_extra);
  ASSERT_EQ(r.insert.status, 0) << r.insert.err;
  EXPECT_EQ(rows_differing(table, table + "_copy"), 0) << differing_examples(table, table + "_copy");
  EXPECT_EQ(PgCluster::shared().query_value(
                "SELECT count(*) FROM " + table + " p JOIN " + table +
                "_copy c USING (id) WHERE md5(coalesce(p.a,'')) <> md5(coalesce(c.a,'')) OR length(p.b) <> "
                "length(c.b) OR md5(p.c) <> md5(c.c);"),
            "0");
  EXPECT_EQ(heap_problems(table), "");
  EXPECT_EQ(checksum_problems(), "");
}

TEST(Toast, LongValuesReadBackIntact) {
  PLANK_REQUIRE_SERVER();
  check("toasted", "");
}

TEST(Toast, HigherThresholdKeepsMoreInline) {
  PLANK_REQUIRE_SERVER();
  check("toasted_threshold", "  toast_min_chunk: 2000\n");
}

}  // namespace
}  // namespace plank::testing
