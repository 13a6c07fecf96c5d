// Known answers from the server: the binary form it sends for a date, time,
// time with time zone or timestamp (the stored numbers, big-endian) must equal
// the numbers we compute for the same instant written in our format.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "pg/cluster.h"
#include "types/datetime/datetime.h"

namespace plank::datetime {
namespace {

// One known-answer case. kind and format drive our parser over text; sql must name the same value
// on the server.
struct Known {
  PgTypeKind kind;
  std::string format;
  std::string text;
  std::string sql;  // the same value as a server expression
};

// Prints the low sizeof(T) bytes of value, most significant first, as two lowercase hex digits
// each, to match encode(..., 'hex') of the send functions. Negative values are widened to uint64_t
// first, so int32_t -1 gives "ffffffff" and int16_t 0x0102 gives "0102". For a 4-byte type the
// shift runs 24, 16, 8, 0.
template <typename T>
std::string big_endian_hex(T value) {
  std::string out;
  // Two hex digits and the terminator that snprintf writes.
  char buffer[3];
  for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8) {
    std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned>((static_cast<uint64_t>(value) >> shift) & 0xFF));
    out += buffer;
  }
  return out;
}

// Our stored numbers in the same hex form as the server's. A failed parse yields "error: " plus
// the message, which can never equal a hex string, so a comparison against a server value fails
// and shows why. A time with zone is the time's bytes followed by the zone's bytes.
std::string ours_hex(const Known& c) {
  auto v = parse_datetime(c.text, PgType::formatted(c.kind, c.format));
  if (!v) return "error: " + v.error()->message();
  switch (v->kind) {
    case ValueKind::Date: return big_endian_hex(v->i32);
    case ValueKind::Time:
    case ValueKind::Timestamp: return big_endian_hex(v->i64);
    case ValueKind::TimeTz: return big_endian_hex(v->timetz.time) + big_endian_hex(v->timetz.zone);
    default: return "unexpected kind";
  }
}

// Any kind other than Date, Time and TimeTz is encoded with timestamp_send.
const char* send_function(PgTypeKind kind) {
  switch (kind) {
    case PgTypeKind::Date: return "date_send";
    case PgTypeKind::Time: return "time_send";
    case PgTypeKind::TimeTz: return "timetz_send";
    default: return "timestamp_send";
  }
}

TEST(DateTimeServer, StoredNumbersMatchTheServer) {
  PLANK_REQUIRE_SERVER();
  auto& pg = testing::PgCluster::shared();

  const std::string ymd = "%Y-%m-%d";
  const std::string ts = "%Y-%m-%d %H:%M:%S%.f";
  const std::string hms = "%H:%M:%S";
  // The pairs pin the year numbering: year 0 is 1 BC and -4713 is 4714 BC. The "%s" cases are
  // compared with the server's UTC reading of the same seconds count.
  const std::vector<Known> cases = {
      {PgTypeKind::Date, ymd, "2000-01-01", "'2000-01-01'::date"},
      {PgTypeKind::Date, ymd, "1999-12-31", "'1999-12-31'::date"},
      {PgTypeKind::Date, ymd, "1970-01-01", "'1970-01-01'::date"},
      {PgTypeKind::Date, ymd, "2000-1-5", "'2000-01-05'::date"},
      {PgTypeKind::Date, ymd, "2024-02-29", "'2024-02-29'::date"},
      {PgTypeKind::Date, ymd, "1582-10-10", "'1582-10-10'::date"},
      {PgTypeKind::Date, ymd, "0000-03-01", "'0001-03-01 BC'::date"},
      {PgTypeKind::Date, ymd, "-4713-11-24", "'4714-11-24 BC'::date"},
      {PgTypeKind::Date, ymd, "+10000-01-01", "'10000-01-01'::date"},
      {PgTypeKind::Date, ymd, "infinity", "'infinity'::date"},
      {PgTypeKind::Date, ymd, "-infinity", "'-infinity'::date"},
      {PgTypeKind::Date, ymd, "epoch", "'epoch'::date"},
      {PgTypeKind::Date, "%d %B %Y", "24 December 2023", "'2023-12-24'::date"},
      {PgTypeKind::Time, hms, "00:00:00", "'00:00:00'::time"},
      {PgTypeKind::Time, hms, "23:59:59", "'23:59:59'::time"},
      {PgTypeKind::Time, hms, "23:59:60", "'23:59:60'::time"},
      {PgTypeKind::Time, "%H:%M:%S%.f", "12:34:56.789012", "'12:34:56.789012'::time"},
      {PgTypeKind::Time, "%I:%M %p", "07:15 PM", "'19:15'::time"},
      {PgTypeKind::TimeTz, "%H:%M:%S%:z", "10:00:00+03:00", "'10:00:00+03:00'::timetz"},
      {PgTypeKind::TimeTz, "%H:%M:%S%:z", "10:00:00-05:30", "'10:00:00-05:30'::timetz"},
      {PgTypeKind::TimeTz, "%H:%M:%S%:z", "23:59:59+00:00", "'23:59:59+00:00'::timetz"},
      {PgTypeKind::Timestamp, ts, "2000-01-01 00:00:00", "'2000-01-01 00:00:00'::timestamp"},
      {PgTypeKind::Timestamp, ts, "2000-01-01 00:00:00.000001", "'2000-01-01 00:00:00.000001'::timestamp"},
      {PgTypeKind::Timestamp, ts, "1970-01-01 00:00:00", "'1970-01-01 00:00:00'::timestamp"},
      {PgTypeKind::Timestamp, ts, "2023-12-24 18:30:15.5", "'2023-12-24 18:30:15.5'::timestamp"},
      {PgTypeKind::Timestamp, ts, "1999-12-31 23:59:60", "'1999-12-31 23:59:60'::timestamp"},
      {PgTypeKind::Timestamp, ts, "-4713-11-24 00:00:00", "'4714-11-24 00:00:00 BC'::timestamp"},
      {PgTypeKind::Timestamp, ts, "+262143-12-31 23:59:59.999999", "'262143-12-31 23:59:59.999999'::timestamp"},
      {PgTypeKind::Timestamp, ts, "infinity", "'infinity'::timestamp"},
      {PgTypeKind::Timestamp, ts, "-infinity", "'-infinity'::timestamp"},
      {PgTypeKind::Timestamp, ts, "epoch", "'epoch'::timestamp"},
      {PgTypeKind::Timestamp, "%s", "1700000000", "to_timestamp(1700000000) AT TIME ZONE 'UTC'"},
      {PgTypeKind::Timestamp, "%s", "-1000000000", "to_timestamp(-1000000000) AT TIME ZONE 'UTC'"},
  };

  // All cases go into one query. Each SELECT carries its index, so ORDER BY 1 restores table
  // order, and each output line is expected to be the index, '|' and the hex.
  std::ostringstream sql;
  for (size_t i = 0; i < cases.size(); ++i) {
    sql << (i ? " UNION ALL " : "") << "SELECT " << i << ", encode(" << send_function(cases[i].kind) << "("
        << cases[i].sql << "), 'hex')";
  }
  sql << " ORDER BY 1;";
  auto out = pg.psql(sql.str());
  ASSERT_TRUE(out.has_value()) << out.error();

  // Blank lines are skipped. ASSERT_LT stops before cases is indexed past its end if the server
  // returns extra rows, and the check after the loop catches missing rows.
  std::istringstream lines(*out);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ASSERT_LT(i, cases.size());
    const Known& c = cases[i];
    EXPECT_EQ(line, std::to_string(i) + "|" + ours_hex(c)) << c.text << " with " << c.format;
    ++i;
  }
  EXPECT_EQ(i, cases.size());
}

// Both ends of every range: a text is accepted exactly when the server
// accepts the same value.
TEST(DateTimeServer, RangeEndsAreTheServers) {
  PLANK_REQUIRE_SERVER();
  auto& pg = testing::PgCluster::shared();
  // ours is the text for our parser and server_cast is the same value as a server cast. Each edge
  // gets its own query, so a value the server rejects fails only that edge's statement.
  struct Edge {
    PgTypeKind kind;
    std::string format, ours, server_cast;
  };
  const std::string ymd = "%Y-%m-%d", ts = "%Y-%m-%d %H:%M:%S%.f", tz = "%H:%M:%S%:z";
  const std::vector<Edge> edges = {
      {PgTypeKind::Date, ymd, "-4713-11-24", "'4714-11-24 BC'::date"},
      {PgTypeKind::Date, ymd, "-4713-11-23", "'4714-11-23 BC'::date"},
      {PgTypeKind::Date, ymd, "-4713-10-31", "'4714-10-31 BC'::date"},
      {PgTypeKind::Date, ymd, "-262144-01-01", "'262145-01-01 BC'::date"},
      {PgTypeKind::Date, ymd, "5874897-12-31", "'5874897-12-31'::date"},
      {PgTypeKind::Date, ymd, "5874898-01-01", "'5874898-01-01'::date"},
      {PgTypeKind::Date, "%Y-%m-%d%:z", "2000-01-01+15:59", "'2000-01-01+15:59'::date"},
      {PgTypeKind::Date, "%Y-%m-%d%:z", "2000-01-01+16:00", "'2000-01-01+16:00'::date"},
      {PgTypeKind::Timestamp, ts, "-4713-11-24 00:00:00", "'4714-11-24 00:00:00 BC'::timestamp"},
      {PgTypeKind::Timestamp, ts, "-4713-11-23 23:59:59.999999", "'4714-11-23 23:59:59.999999 BC'::timestamp"},
      {PgTypeKind::Timestamp, ts, "-4713-10-31 00:00:00", "'4714-10-31 00:00:00 BC'::timestamp"},
      {PgTypeKind::Timestamp, ts, "294276-12-31 23:59:59.999999", "'294276-12-31 23:59:59.999999'::timestamp"},
      {PgTypeKind::Timestamp, ts, "294277-01-01 00:00:00", "'294277-01-01 00:00:00'::timestamp"},
      {PgTypeKind::Timestamp, "%s", "-210866803200", "'4714-11-24 00:00:00 BC'::timestamp"},
      {PgTypeKind::Timestamp, "%s", "-210866803201", "'4714-11-23 23:59:59 BC'::timestamp"},
      {PgTypeKind::Timestamp, ts + "%:z", "2000-01-01 00:00:00-15:59", "'2000-01-01 00:00:00-15:59'::timestamp"},
      {PgTypeKind::Timestamp, ts + "%:z", "2000-01-01 00:00:00-16:00", "'2000-01-01 00:00:00-16:00'::timestamp"},
      {PgTypeKind::Time, tz, "12:00:00+15:59", "'12:00:00+15:59'::time"},
      {PgTypeKind::Time, tz, "12:00:00+16:00", "'12:00:00+16:00'::time"},
      {PgTypeKind::TimeTz, tz, "12:00:00+15:59", "'12:00:00+15:59'::timetz"},
      {PgTypeKind::TimeTz, tz, "12:00:00-15:59", "'12:00:00-15:59'::timetz"},
      {PgTypeKind::TimeTz, tz, "12:00:00+16:00", "'12:00:00+16:00'::timetz"},
      {PgTypeKind::TimeTz, tz, "12:00:00-16:00", "'12:00:00-16:00'::timetz"},
      {PgTypeKind::TimeTz, tz, "12:00:00+23:00", "'12:00:00+23:00'::timetz"},
  };
  for (const Edge& e : edges) {
    // Built only so ours_hex can be reused. Its sql field is not read there.
    const Known known{e.kind, e.format, e.ours, e.server_cast};
    // A failed query counts as the server rejecting the value.
    auto server = pg.psql("SELECT encode(" + std::string(send_function(e.kind)) + "(" + e.server_cast + "), 'hex');");
    // Accepted by both with the same stored bytes, or rejected by both.
    const std::string ours = ours_hex(known);
    if (server) {
      // Only the first output line is compared. It has no index prefix, unlike the rows in the
      // first test.
      EXPECT_EQ(ours, server->substr(0, server->find('\n'))) << e.ours << " with " << e.format;
    } else {
      // When the server rejects a value, ours must be an error too. Any error message counts.
      EXPECT_TRUE(ours.starts_with("error: "))
          << e.ours << " with " << e.format << " gives " << ours << "; the server says " << server.error();
    }
  }
}

}  // namespace
}  // namespace plank::datetime
