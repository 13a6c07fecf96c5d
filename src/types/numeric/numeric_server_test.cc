// Known answers from the server: the bytes it stores for a numeric, read back
// with pageinspect, must equal the body we build for the same text.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "pg/cluster.h"
#include "types/numeric/numeric.h"

namespace plank::numeric {
namespace {

// One text and the type it is cast to, both by the server and by parse_numeric_body.
struct Known {
  std::string text;
  PgType type;
};

// Lowercase two-digit hex for each byte, the same form the server's encode(..., 'hex') prints, so
// built bodies and stored rows compare as plain strings.
std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  char buffer[3];
  for (uint8_t b : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02x", b);
    out += buffer;
  }
  return out;
}

// The stored datum without its variable-length header (1 or 4 bytes).
std::string strip_varlena_header(const std::string& datum_hex) {
  // Less than one byte of hex has no header to strip, so it is returned unchanged.
  if (datum_hex.size() < 2) return datum_hex;
  // The low bit of the first byte gives the header size. If it is set, the header is 1 byte (2 hex
  // characters); if it is clear, the header is 4 bytes (8 hex characters). For example, a row
  // starting "0b" has that bit set, so only "0b" is dropped.
  const unsigned first = std::stoul(datum_hex.substr(0, 2), nullptr, 16);
  return datum_hex.substr((first & 1) != 0 ? 2 : 8);
}

TEST(NumericServer, BodiesMatchWhatTheServerStores) {
  PLANK_REQUIRE_SERVER();
  auto& pg = testing::PgCluster::shared();

  const PgType numeric = PgType::of(PgTypeKind::Numeric);
  std::vector<Known> cases = {
      {"NaN", numeric},
      {"0", numeric},
      {"-0", numeric},
      {"0.000", numeric},
      {"12345.678", numeric},
      {"-12345.678", numeric},
      {"0.0001", numeric},
      {".5", numeric},
      {"5.", numeric},
      {"1.5e3", numeric},
      {"1.5e-3", numeric},
      {"100000001", numeric},
      {"1e252", numeric},
      {"1e256", numeric},
      {"-1e256", numeric},
      {"1e-63", numeric},
      {"1e-64", numeric},
      {"1e-256", numeric},
      {"999.994", PgType::numeric(5, 2)},
      {"-0.005", PgType::numeric(5, 2)},
      {"-0.004", PgType::numeric(5, 2)},
      {"1.5", PgType::numeric(5, 2)},
      {"0.9994", PgType::numeric(3, 3)},
      {"1.00005", PgType::numeric(8, 4)},
      {"0.00005", PgType::numeric(8, 4)},
      {"0.5", PgType::numeric(1, 0)},
      {"9999.5", PgType::numeric(5, 0)},
      {"-9999.5", PgType::numeric(5, 0)},
      {"0", PgType::numeric(2, 4)},
      {"12345.67", PgType::numeric(12, 2)},
      {"3.14159265358979323846", PgType::numeric(10, 8)},
      {std::string(300, '9') + ".5", PgType::numeric(1000, 0)},
      {"1" + std::string(900, '0') + ".25", numeric},
      {"0." + std::string(16382, '0') + "1", numeric},
  };

  // One row per case, converted by the server with the case's type modifier
  // and stored in an unconstrained column, which keeps the bytes as they are.
  std::ostringstream sql;
  // PLAIN storage keeps each value inline and uncompressed in its heap row. Only block 0 is read
  // back, so every row must fit there; the count check at the end fails if any does not.
  sql << "CREATE EXTENSION IF NOT EXISTS pageinspect;\n"
      << "DROP TABLE IF EXISTS plank_numeric_known;\n"
      << "CREATE TABLE plank_numeric_known (n numeric) WITH (autovacuum_enabled = off);\n"
      << "ALTER TABLE plank_numeric_known ALTER COLUMN n SET STORAGE PLAIN;\n"
      << "INSERT INTO plank_numeric_known VALUES ";
  // Each case is cast with its own type's SQL name, so the server applies that precision and scale
  // before the value reaches the unconstrained column.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (i) sql << ", ";
    sql << "('" << cases[i].text << "'::" << cases[i].type.sql_name() << ")";
  }
  sql << ";\n"
      << "SELECT encode(t_data, 'hex') FROM heap_page_items(get_raw_page('plank_numeric_known', 0)) ORDER BY lp;\n";
  auto out = pg.psql(sql.str());
  ASSERT_TRUE(out.has_value()) << out.error();

  std::istringstream lines(*out);
  std::string line;
  Arena arena;
  size_t i = 0;
  // Rows come back in line-pointer order, which is insertion order here, so the i-th non-empty
  // line belongs to the i-th case.
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ASSERT_LT(i, cases.size()) << "more rows than cases";
    const Known& c = cases[i++];
    auto body = parse_numeric_body(c.text, c.type, arena);
    ASSERT_TRUE(body.has_value()) << c.text.substr(0, 40) << ": " << error_report(*body.error());
    EXPECT_EQ(hex(*body), strip_varlena_header(line)) << c.text.substr(0, 40) << " as " << c.type.sql_name();
  }
  // Without this, the test would pass silently when the server returns fewer rows than there are
  // cases.
  EXPECT_EQ(i, cases.size());
}

TEST(NumericServer, OverflowAgreesWithTheServer) {
  PLANK_REQUIRE_SERVER();
  auto& pg = testing::PgCluster::shared();
  // The server words the same detail; our message carries it after the prefix.
  for (const auto& [text, precision, scale] :
       std::vector<std::tuple<std::string, uint32_t, uint32_t>>{{"999.995", 5, 2}, {"1", 3, 3}, {"0.01", 2, 4}}) {
    // The three cases are 999.995 rounding up to 1000.00 past numeric(5,2), a 1 where scale equals
    // precision and no whole digit is allowed, and 0.01 where scale exceeds precision.
    const PgType type = PgType::numeric(precision, scale);
    auto server = pg.psql("SELECT '" + text + "'::" + type.sql_name() + ";");
    ASSERT_FALSE(server.has_value()) << text;
    auto ours = parse_numeric(text, type);
    ASSERT_FALSE(ours.has_value()) << text;
    const std::string message = ours.error().message();
    const std::string prefix = "Numeric field overflow: ";
    ASSERT_TRUE(message.starts_with(prefix));
    // psql prints the detail line as "DETAIL:" followed by two spaces, so the search includes
    // both.
    EXPECT_NE(server.error().find("DETAIL:  " + message.substr(prefix.size())), std::string::npos)
        << server.error() << "\nvs\n"
        << message;
  }
}

}  // namespace
}  // namespace plank::numeric
