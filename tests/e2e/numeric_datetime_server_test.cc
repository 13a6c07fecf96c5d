// Numeric, date and time columns: what the server reads back from plank's
// files equals what COPY stores for the same texts.
#include <gtest/gtest.h>

#include "e2e/load_fixture.h"

namespace plank::testing {
namespace {

const char* kConfig = R"(general: {threads: 2, chunk_size: 5}
input: {delimiter: ";"}
table:
  fields:
    id: integer
    n: numeric [nullable]
    n_ps: numeric(10,2) [nullable]
    n_p: numeric(5) [nullable]
    d: date [nullable]
    t: time [nullable]
    tz: time with time zone [nullable]
    ts: timestamp [nullable]
)";

struct Row {
  const char *n, *n_ps, *n_p, *d, *t, *tz, *ts;
};

const Row kRows[] = {
    {"0", "0", "0", "2000-01-01", "00:00:00", "00:00:00+00:00", "2000-01-01 00:00:00"},
    {"-0", "-0.004", "-0.4", "1999-12-31", "23:59:59", "10:00:00+03:00", "2000-01-01 00:00:00.000001"},
    {"12345.678", "12.345", "99999", "1970-01-01", "12:30:00", "10:00:00-05:30", "1970-01-01 00:00:00"},
    {"-12345.678", "-12.345", "-99999.4", "2000-1-5", "23:59:60", "23:59:59+14:00", "2024-02-29 23:59:59.5"},
    {"NaN", "NaN", "NaN", "infinity", "01:02:03", "01:02:03-12:00", "infinity"},
    {"1.5e3", "1.5e-3", "4.5", "-infinity", "", "", "-infinity"},
    {"0.000", "99999999.99", "12", "epoch", "", "", "epoch"},
    {"123456789012345678901234567890.123456789012345678901234567890", "-99999999.994", "0.5", "4713-01-01", "",
     "", "1900-06-30 12:00:00.123456"},
    {"0.00000000000000000000000000000001", "0.005", "", "0001-01-01", "", "", "-4713-11-24 00:00:00"},
    {"1e100", "", "", "", "", "", "+262143-12-31 23:59:59.999999"},
    {"", "", "", "", "", "", ""},
};

TEST(NumericAndDateTime, EqualCopy) {
  PLANK_REQUIRE_SERVER();
  std::string csv = "id;n;n_ps;n_p;d;t;tz;ts\n";
  int id = 0;
  for (const Row& r : kRows)
    csv += std::to_string(++id) + ";" + r.n + ";" + r.n_ps + ";" + r.n_p + ";" + r.d + ";" + r.t + ";" + r.tz + ";" +
           r.ts + "\n";
  // Years before 1 are written the server's way for COPY: 4714-11-24 BC.
  std::string copy_csv = csv;
  size_t at = copy_csv.find("-4713-11-24 00:00:00");
  copy_csv.replace(at, 20, "4714-11-24 00:00:00 BC");
  // Years of more than four digits carry a sign in our formats.
  at = copy_csv.find("+262143");
  copy_csv.erase(at, 1);
  LoadResult r = load_both_ways({"numdate", kConfig, csv, "FORMAT csv, HEADER true, DELIMITER ';'", false, copy_csv});
  ASSERT_EQ(r.insert.status, 0) << r.insert.err;
  EXPECT_EQ(rows_differing("numdate", "numdate_copy"), 0) << differing_examples("numdate", "numdate_copy");
  EXPECT_EQ(heap_problems("numdate"), "");
}

}  // namespace
}  // namespace plank::testing
