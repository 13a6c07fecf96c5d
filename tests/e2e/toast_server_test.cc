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

// Values stored out of line: one chunk_id per value in the TOAST table.
long out_of_line_values(const std::string& table) {
  const std::string toast =
      PgCluster::shared().query_value("SELECT reltoastrelid::regclass FROM pg_class WHERE relname = '" + table + "';");
  return std::stol(PgCluster::shared().query_value("SELECT count(DISTINCT chunk_id) FROM " + toast + ";"));
}

TEST(Toast, HigherThresholdKeepsMoreInline) {
  PLANK_REQUIRE_SERVER();
  check("toasted_threshold_default", "");
  check("toasted_threshold", "  toast_min_chunk: 2000\n");
  // The CSV has values of 127 to 1997 bytes that only the lower threshold
  // sends out of line.
  const long by_default = out_of_line_values("toasted_threshold_default");
  const long raised = out_of_line_values("toasted_threshold");
  EXPECT_GT(raised, 0);
  EXPECT_LT(raised, by_default);
}

// With a fill factor below 100, rows larger than a page less its reserve
// (inline, 3 to 8 KB) go onto a page of their own, as the server places them;
// longer ones go to TOAST; the small rows around them keep the reserve.
TEST(Toast, FillFactorTakesRowsLargerThanThePageLessTheReserve) {
  PLANK_REQUIRE_SERVER();
  const size_t sizes[] = {10, 3000, 4000, 50, 5000, 6000, 7000, 7500, 8000, 8100, 20, 9000, 30000, 3500, 100};
  std::string csv = "id,a,b,c,small\n";
  int id = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t a : sizes) {
      ++id;
      csv += std::to_string(id) + "," + filler(a, id) + ",," + (id % 2 ? filler(40, id) : "") + "," + "s\n";
    }
  }
  for (int fill_factor : {50, 80}) {
    const std::string table = "fill" + std::to_string(fill_factor);
    SCOPED_TRACE(table);
    LoadResult r = load_both_ways({table, kToastConfig, csv, "FORMAT csv, HEADER true"},
                                  "  fill_factor: " + std::to_string(fill_factor) + "\n");
    ASSERT_EQ(r.insert.status, 0) << r.insert.err;
    EXPECT_EQ(rows_differing(table, table + "_copy"), 0) << differing_examples(table, table + "_copy");
    EXPECT_EQ(row_count(table), id);
    EXPECT_EQ(heap_problems(table), "");
    // A page has less free space than the reserve only when it holds a row
    // that could not have kept it (row + reserve above 8016 bytes).
    const int reserve = 8192 * (100 - fill_factor) / 100;
    EXPECT_EQ(
        PgCluster::shared().query_value("CREATE EXTENSION IF NOT EXISTS pageinspect;\n"
                                        "SELECT count(*) FROM generate_series(0, pg_relation_size('" +
                                        table +
                                        "') / 8192 - 1) b, "
                                        "LATERAL page_header(get_raw_page('" +
                                        table +
                                        "', b::int)) h, "
                                        "LATERAL (SELECT max(lp_len) AS largest FROM heap_page_items(get_raw_page('" +
                                        table + "', b::int))) t WHERE h.upper - h.lower < " + std::to_string(reserve) +
                                        " AND (t.largest + 7) / 8 * 8 + " + std::to_string(reserve) + " <= 8016;"),
        "0");
    EXPECT_EQ(checksum_problems(), "");
  }
}

// toast_min_chunk 0 moves every value of a row that needs TOAST out of line,
// except empty ones: a value without chunks would be missing to amcheck.
TEST(Toast, EmptyValuesStayInlineAtThresholdZero) {
  PLANK_REQUIRE_SERVER();
  // Quoted empty fields are empty texts only in text and varchar columns.
  const char* config = R"(general: {threads: 2, chunk_size: 4}
input: {delimiter: ","}
table:
  fields:
    id: integer
    a: text [nullable]
    b: varchar [nullable]
    c: bytea [nullable]
    small: text [nullable]
)";
  std::string csv = "id,a,b,c,small\n";
  const char* empty = "\"\"";
  int id = 0;
  for (size_t n : {size_t{0}, size_t{1}, size_t{9000}, size_t{100000}}) {
    for (int shape = 0; shape < 4; ++shape) {
      ++id;
      std::string a = shape % 2 ? filler(n, id) : empty;
      std::string b = shape < 2 ? empty : filler(n + 5000, id + 3);
      std::string small = shape == 3 ? "x" : empty;
      csv += std::to_string(id) + "," + a + "," + b + "," + (shape == 1 ? filler(n, id + 5) : "") + "," + small + "\n";
    }
  }
  LoadResult r = load_both_ways({"toast_zero", config, csv, "FORMAT csv, HEADER true"}, "  toast_min_chunk: 0\n");
  ASSERT_EQ(r.insert.status, 0) << r.insert.err;
  EXPECT_EQ(rows_differing("toast_zero", "toast_zero_copy"), 0) << differing_examples("toast_zero", "toast_zero_copy");
  EXPECT_EQ(heap_problems("toast_zero"), "");
  EXPECT_EQ(checksum_problems(), "");
}

}  // namespace
}  // namespace plank::testing
