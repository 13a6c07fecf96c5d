// insert_values end to end: the server reads back from plank's files exactly
// the rows that COPY loads from the same CSV.
#include <gtest/gtest.h>

#include "e2e/load_fixture.h"

namespace plank::testing {
namespace {

const char* kCopyOptions = "FORMAT csv, HEADER true, DELIMITER ';', QUOTE '\"', ESCAPE '\"'";

// Columns of every kind that needs no numeric or date parsing, NULLs in the
// nullable ones, quoted fields with delimiters, doubled quotes and newlines.
const char* kBasicConfig = R"(general: {threads: 2, chunk_size: 3}
data_source: {csv: {delimiter: ";", double_quote: true, escape: "\""}}
table:
  fields:
    id: bigint
    flag: bool
    small: smallint [nullable]
    num: integer
    r: real [nullable]
    d: double precision [nullable]
    o: oid [nullable]
    name: varchar(12)
    code: char(4) [nullable]
    body: text [nullable]
    raw: bytea [nullable]
    u: uuid [nullable]
    x: xml [nullable]
)";

std::string basic_csv(int rows) {
  std::string csv = "id;flag;small;num;r;d;o;name;code;body;raw;u;x\n";
  for (int i = 1; i <= rows; ++i) {
    std::string n = std::to_string(i);
    csv += n + ";" + (i % 2 ? "true" : "f") + ";" + (i % 5 ? std::to_string(i % 32767 - 100) : "") + ";" +
           std::to_string(i * 7919 % 2147483647) + ";" + (i % 7 ? "1.5e" + std::to_string(i % 30) : "") + ";" +
           (i % 3 ? "-0.125" : "") + ";" + (i % 4 ? std::to_string(i * 11u) : "") + ";" + "\"n;" +
           std::to_string(i % 1000) + "\"\"q\"" + ";" + (i % 6 ? "ab" : "") + ";" +
           (i % 9 ? "\"line one\nline two " + n + "\"" : "") + ";" + (i % 8 ? "bin" + n : "") + ";" +
           (i % 10 ? "0b6e5b8c-5d43-4c1e-9a4f-3c2e8f1d2a1" + std::to_string(i % 10) : "") + ";" +
           (i % 11 ? "<a>" + n + "</a>" : "") + "\n";
  }
  return csv;
}

TEST(InsertValues, EqualsCopyForBasicTypes) {
  PLANK_REQUIRE_SERVER();
  LoadResult r = load_both_ways({"basic", kBasicConfig, basic_csv(500), kCopyOptions});
  ASSERT_EQ(r.insert.status, 0) << r.insert.err;
  EXPECT_EQ(r.insert.err, "");
  EXPECT_EQ(row_count("basic"), 500);
  EXPECT_EQ(rows_differing("basic", "basic_copy"), 0) << differing_examples("basic", "basic_copy");
  EXPECT_EQ(heap_problems("basic"), "");
  EXPECT_EQ(checksum_problems(), "");
}

}  // namespace
}  // namespace plank::testing

namespace plank::testing {
namespace {

const char* kOrderConfig = R"(general: {threads: 1, chunk_size: 7}
input: {delimiter: ","}
table:
  fields:
    id: integer
    pad: text
)";

std::string order_csv(int rows) {
  std::string csv = "id,pad\n";
  for (int i = 1; i <= rows; ++i) csv += std::to_string(i) + "," + std::string(50 + i % 200, 'p') + "\n";
  return csv;
}

TEST(InsertValues, OneThreadKeepsInputOrder) {
  PLANK_REQUIRE_SERVER();
  LoadResult r = load_both_ways({"ordered", kOrderConfig, order_csv(3000), "FORMAT csv, HEADER true"});
  ASSERT_EQ(r.insert.status, 0) << r.insert.err;
  EXPECT_EQ(rows_differing("ordered", "ordered_copy"), 0);
  // Physical order (ctid) is input order.
  EXPECT_EQ(PgCluster::shared().query_value(
                "SELECT bool_and(id = rn) FROM (SELECT id, row_number() OVER (ORDER BY ctid) AS rn FROM ordered) s;"),
            "t");
  EXPECT_EQ(heap_problems("ordered"), "");
}

TEST(InsertValues, FourThreadsAndLowFillFactor) {
  PLANK_REQUIRE_SERVER();
  std::string config = std::string(kOrderConfig);
  config.replace(config.find("threads: 1"), 10, "threads: 4");
  LoadResult r = load_both_ways({"spread", config, order_csv(3000), "FORMAT csv, HEADER true"}, "  fill_factor: 50\n");
  ASSERT_EQ(r.insert.status, 0) << r.insert.err;
  EXPECT_EQ(rows_differing("spread", "spread_copy"), 0);
  EXPECT_EQ(heap_problems("spread"), "");
  // Every page keeps at least the reserve of 4096 bytes free.
  EXPECT_EQ(PgCluster::shared().query_value(
                "CREATE EXTENSION IF NOT EXISTS pageinspect;\n"
                "SELECT min(upper - lower) >= 4096 FROM generate_series(0, pg_relation_size('spread') / 8192 - 1) b, "
                "LATERAL page_header(get_raw_page('spread', b::int));"),
            "t");
  EXPECT_EQ(checksum_problems(), "");
}

TEST(InsertValues, SegmentsJoinedAreTheSingleFile) {
  PLANK_REQUIRE_SERVER();
  // The server reads segments of 131072 pages, so small segments are checked
  // by joining them: the result must be exactly the one-segment table.
  LoadResult small = load_both_ways({"segmented", kOrderConfig, order_csv(2000), "FORMAT csv, HEADER true", true},
                                    "  segment_size: 3\n");
  ASSERT_EQ(small.insert.status, 0) << small.insert.err;
  ASSERT_GT(small.files.size(), 2u);
  EXPECT_EQ(small.files[1], small.files[0] + ".1");
  EXPECT_EQ(rows_differing("segmented", "segmented_copy"), 0);
  EXPECT_EQ(heap_problems("segmented"), "");
  EXPECT_EQ(checksum_problems(), "");
}

}  // namespace
}  // namespace plank::testing
