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

// The ends of each range are here: the server's first and last date and
// timestamp, and the largest zone offsets either way.
const Row kRows[] = {
    {"0", "0", "0", "2000-01-01", "00:00:00", "00:00:00+00:00", "2000-01-01 00:00:00"},
    {"-0", "-0.004", "-0.4", "1999-12-31", "23:59:59", "10:00:00+03:00", "2000-01-01 00:00:00.000001"},
    {"12345.678", "12.345", "99999", "1970-01-01", "12:30:00", "10:00:00-05:30", "1970-01-01 00:00:00"},
    {"-12345.678", "-12.345", "-99999.4", "2000-1-5", "23:59:60", "23:59:59+14:00", "2024-02-29 23:59:59.5"},
    {"NaN", "NaN", "NaN", "infinity", "01:02:03", "01:02:03-12:00", "infinity"},
    {"1.5e3", "1.5e-3", "4.5", "-infinity", "", "12:00:00+15:59", "-infinity"},
    {"0.000", "99999999.99", "12", "epoch", "", "00:00:00-15:59", "epoch"},
    {"123456789012345678901234567890.123456789012345678901234567890", "-99999999.994", "0.5", "4713-01-01", "", "",
     "1900-06-30 12:00:00.123456"},
    {"0.00000000000000000000000000000001", "0.005", "", "0001-01-01", "", "", "-4713-11-24 00:00:00"},
    {"1e100", "", "", "5874897-12-31", "", "", "294276-12-31 23:59:59.999999"},
    {"", "", "", "-4713-11-24", "", "", "+262143-12-31 23:59:59.999999"},
    {"", "", "", "", "", "", ""},
};

TEST(NumericAndDateTime, EqualCopy) {
  PLANK_REQUIRE_SERVER();
  std::string csv = "id;n;n_ps;n_p;d;t;tz;ts\n";
  int id = 0;
  for (const Row& r : kRows)
    csv += std::to_string(++id) + ";" + r.n + ";" + r.n_ps + ";" + r.n_p + ";" + r.d + ";" + r.t + ";" + r.tz + ";" +
           r.ts + "\n";
  // COPY gets the same values in its own syntax: years before 1 as BC, no sign.
  std::string copy_csv = csv;
  for (auto [ours, copy] : {std::pair{";-4713-11-24 00:00:00", ";4714-11-24 00:00:00 BC"},
                            std::pair{";-4713-11-24;", ";4714-11-24 BC;"}, std::pair{";+262143", ";262143"}}) {
    size_t at = copy_csv.find(ours);
    ASSERT_NE(at, std::string::npos) << ours;
    copy_csv.replace(at, std::string_view(ours).size(), copy);
  }
  LoadResult r = load_both_ways({"numdate", kConfig, csv, "FORMAT csv, HEADER true, DELIMITER ';'", false, copy_csv});
  ASSERT_EQ(r.insert.status, 0) << r.insert.err;
  EXPECT_EQ(rows_differing("numdate", "numdate_copy"), 0) << differing_examples("numdate", "numdate_copy");
  EXPECT_EQ(heap_problems("numdate"), "");
}

}  // namespace
}  // namespace plank::testing

namespace plank::testing {
namespace {

// Custom formats: plank reads each column with its own format, COPY gets the
// same instants in ISO syntax.
TEST(NumericAndDateTime, CustomFormatsEqualCopy) {
  PLANK_REQUIRE_SERVER();
  const char* config = R"(general: {threads: 1}
input: {delimiter: ";"}
table:
  fields:
    id: integer
    d: date "%d.%m.%Y"
    ts: timestamp "%d/%m/%Y %I:%M %p"
    t: time "%Hh%Mm%Ss"
    tz: time with time zone "%H:%M:%S %z"
    epoch: timestamp "%s"
    doy: date "%Y-%j"
)";
  struct Row {
    const char *d, *ts, *t, *tz, *epoch, *doy;                          // plank's texts
    const char *d_iso, *ts_iso, *t_iso, *tz_iso, *epoch_iso, *doy_iso;  // COPY's
  } rows[] = {
      {"05.03.2024", "05/03/2024 02:07 PM", "14h07m09s", "14:07:09 +0300", "0", "2024-065", "2024-03-05",
       "2024-03-05 14:07:00", "14:07:09", "14:07:09+03", "1970-01-01 00:00:00", "2024-03-05"},
      {"29.02.2000", "01/01/1999 12:00 AM", "00h00m00s", "00:00:00 -0930", "951782400", "2000-366", "2000-02-29",
       "1999-01-01 00:00:00", "00:00:00", "00:00:00-09:30", "2000-02-29 00:00:00", "2000-12-31"},
      {"1.1.0001", "31/12/2100 11:59 pm", "23h59m60s", "23:59:59 +1400", "-1", "1900-001", "0001-01-01",
       "2100-12-31 23:59:00", "24:00:00", "23:59:59+14", "1969-12-31 23:59:59", "1900-01-01"},
  };
  std::string csv = "id;d;ts;t;tz;epoch;doy\n", copy = csv;
  int id = 0;
  for (const Row& r : rows) {
    std::string n = std::to_string(++id);
    csv += n + ";" + r.d + ";" + r.ts + ";" + r.t + ";" + r.tz + ";" + r.epoch + ";" + r.doy + "\n";
    copy += n + ";" + r.d_iso + ";" + r.ts_iso + ";" + r.t_iso + ";" + r.tz_iso + ";" + r.epoch_iso + ";" + r.doy_iso +
            "\n";
  }
  LoadResult r = load_both_ways({"formats", config, csv, "FORMAT csv, HEADER true, DELIMITER ';'", false, copy});
  ASSERT_EQ(r.insert.status, 0) << r.insert.err;
  EXPECT_EQ(rows_differing("formats", "formats_copy"), 0) << differing_examples("formats", "formats_copy");
}

// A few thousand generated numeric texts, near rounding boundaries, with
// signs, exponents and many digits: the server reads the same values (and the
// same display scales) from plank's files as from COPY.
TEST(NumericAndDateTime, NumericCorpusEqualsCopy) {
  PLANK_REQUIRE_SERVER();
  const char* config = R"(general: {threads: 2, chunk_size: 50}
input: {delimiter: ";"}
table:
  fields:
    id: integer
    free: numeric
    money: numeric(10,2)
    whole: numeric(12)
    fraction: numeric(4,4)
    wide: numeric(40,10)
)";
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x](uint64_t bound) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x % bound;
  };
  auto digits = [&](int n, bool leading_zero_ok) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + (i == 0 && !leading_zero_ok ? 1 + next(9) : next(10)));
    return s;
  };
  auto sign = [&] { return std::string(next(3) == 0 ? "-" : next(5) == 0 ? "+" : ""); };
  std::string csv = "id;free;money;whole;fraction;wide\n";
  for (int id = 1; id <= 3000; ++id) {
    // free: anything, including exponents and long fractions
    std::string free = sign() + digits(1 + next(25), false) + (next(2) ? "." + digits(1 + next(30), true) : "");
    if (next(4) == 0) free += "e" + std::string(next(2) ? "-" : "") + std::to_string(next(40));
    // money: at most 7 integer digits so a carry from rounding still fits
    std::string money = sign() + digits(1 + next(7), false) + "." + digits(1 + next(5), true);
    if (next(5) == 0) money = sign() + digits(1 + next(6), false) + ".995";
    std::string whole = sign() + digits(1 + next(11), false) + (next(2) ? ".5" : "." + digits(2, true));
    std::string fraction = sign() + "0." + digits(4, true) + (next(2) ? "4" : "5");
    if (next(10) == 0) fraction = sign() + "0.99994";
    std::string wide = sign() + digits(1 + next(29), false) + "." + digits(1 + next(14), true);
    csv += std::to_string(id) + ";" + free + ";" + money + ";" + whole + ";" + fraction + ";" + wide + "\n";
  }
  LoadResult r = load_both_ways({"numbers", config, csv, "FORMAT csv, HEADER true, DELIMITER ';'"});
  ASSERT_EQ(r.insert.status, 0) << r.insert.err;
  EXPECT_EQ(row_count("numbers"), 3000);
  EXPECT_EQ(rows_differing("numbers", "numbers_copy"), 0) << differing_examples("numbers", "numbers_copy");
  EXPECT_EQ(heap_problems("numbers"), "");
}

}  // namespace
}  // namespace plank::testing
