// output.compression: lz4. Values that go out of line are stored compressed
// when that makes them shorter: the server reads them back equal to COPY's,
// reports them as lz4, and keeps them equal through UPDATE and VACUUM FULL.
#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "e2e/load_fixture.h"

namespace plank::testing {
namespace {

const char* kConfig = R"(general: {threads: 2, chunk_size: 3}
input: {delimiter: ","}
table:
  fields:
    id: integer
    t: text [nullable]
    v: varchar(4000000) [nullable]
    b: bytea [nullable]
    n: numeric [nullable]
    pad: text [nullable]
)";

const char* kColumns[] = {"t", "v", "b", "n"};

struct Case {
  int column;         // index into kColumns
  size_t size;        // bytes of text, bytes of bytea, digits of numeric
  bool compressible;  // false: random content LZ4 cannot shrink
  bool pad;           // a 9000-byte random text beside it sends the row to TOAST
};

// Around a chunk (1995-1997 bytes, with and without a row that needs TOAST),
// a page, and far above; numerics up to about 60 KB, the most they hold.
std::vector<Case> cases() {
  std::vector<Case> list;
  for (int column = 0; column < 4; ++column) {
    const bool numeric = column == 3;
    std::vector<size_t> sizes = numeric ? std::vector<size_t>{3980, 3984, 3988, 16400, 120000}
                                        : std::vector<size_t>{1995, 1996, 1997, 8192, 100000, 3000000};
    for (bool compressible : {true, false}) {
      for (size_t size : sizes) list.push_back({column, size, compressible, size < 8000});
      list.push_back({column, numeric ? 3984u : 1996u, compressible, false});
    }
  }
  return list;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string random_text(size_t n, std::mt19937& gen) {
  std::string s(n, ' ');
  for (char& c : s) c = kAlphabet[gen() % 64];
  return s;
}

// Words drawn from a short list: text that LZ4 shrinks to about half.
std::string wordy_text(size_t n, std::mt19937& gen) {
  static const char* kWords[] = {"alpha", "beta",  "gamma",  "delta", "epsilon", "zeta",  "eta",     "theta",
                                 "iota",  "kappa", "lambda", "mu",    "omicron", "sigma", "upsilon", "omega"};
  std::string s;
  while (s.size() < n) s += std::string(kWords[gen() % 16]) + (gen() % 9 ? " " : ". ");
  s.resize(n);
  return s;
}

std::string hex_of(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string s = "\\x";
  for (unsigned char c : bytes) s += {kHex[c >> 4], kHex[c & 15]};
  return s;
}

// The field as plank reads it, and as COPY does: plank stores a bytea
// field's bytes as they are, COPY gets them in hex. Random bytes leave out
// the few the CSV would read as syntax.
std::pair<std::string, std::string> field(const Case& c, std::mt19937& gen) {
  if (c.column == 2) {
    std::string bytes = c.compressible ? wordy_text(c.size, gen) : std::string(c.size, '\0');
    if (!c.compressible) {
      for (char& b : bytes) {
        do b = static_cast<char>(gen());
        while (b == '\0' || b == '\n' || b == '\r' || b == ',' || b == '"' || b == '\\');
      }
    }
    return {bytes, hex_of(bytes)};
  }
  std::string text;
  if (c.column == 3) {
    text.assign(c.size, '0');
    for (size_t i = 0; i < c.size; ++i) text[i] = c.compressible ? "1234"[i % 4] : static_cast<char>('0' + gen() % 10);
    text[0] = '7';
  } else {
    text = c.compressible ? wordy_text(c.size, gen) : random_text(c.size, gen);
  }
  return {text, text};
}

// Per stored value, "id column method" with "-" for an uncompressed one.
std::string compression_report(const std::string& table, const std::string& where = "true") {
  std::string sql = "SELECT string_agg(line, E'\\n' ORDER BY id, col) FROM (";
  for (const char* col : {"t", "v", "b", "n", "pad"}) {
    sql += std::string(col == std::string("t") ? "" : " UNION ALL ") + "SELECT id, '" + col +
           "' AS col, id || ' ' || '" + col + " ' || coalesce(pg_column_compression(" + col + "), '-') AS line FROM " +
           table + " WHERE " + col + " IS NOT NULL AND " + where;
  }
  auto report = PgCluster::shared().psql(sql + ") x;");
  return report ? *report : report.error();
}

// Values of the two tables that differ in md5() or length(), by id.
std::string values_differing(const std::string& table, const std::string& reference) {
  std::string differs = "false";
  for (const char* col : {"t", "v", "b", "n", "pad"}) {
    const std::string c = col;
    const std::string as = c == "n" ? "::text" : "";
    differs += " OR md5(p." + c + as + ") IS DISTINCT FROM md5(r." + c + as + ") OR length(p." + c + as +
               ") IS DISTINCT FROM length(r." + c + as + ")";
  }
  return PgCluster::shared().query_value("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM " + table +
                                         " p FULL JOIN " + reference + " r USING (id) WHERE " + differs + ";");
}

TEST(Compression, Lz4ValuesReadBackAsCopyThroughUpdateAndVacuumFull) {
  PLANK_REQUIRE_SERVER();
  PgCluster& pg = PgCluster::shared();
  std::mt19937 gen(1996);
  std::string csv = "id,t,v,b,n,pad\n";
  std::string copy_csv = csv;
  std::string expected;  // compression_report() of plank's table
  int id = 0;
  for (const Case& c : cases()) {
    ++id;
    std::pair<std::string, std::string> fields[4];
    fields[c.column] = field(c, gen);
    const std::string pad = c.pad ? random_text(9000, gen) : "";
    for (bool ours : {true, false}) {
      auto at = [&](int i) { return ours ? fields[i].first : fields[i].second; };
      (ours ? csv : copy_csv) +=
          std::to_string(id) + "," + at(0) + "," + at(1) + "," + at(2) + "," + at(3) + "," + pad + "\n";
    }
    // Only a row that needs TOAST has its long values moved out of line, and
    // only those are compressed.
    const bool external = c.pad || c.size > 8000;
    const char* method = c.compressible && external ? "lz4" : "-";
    std::string line = std::to_string(id) + " " + kColumns[c.column] + " " + method + "\n";
    // Ordered by column name: b and n before pad, t and v after it.
    if (c.pad) line = c.column >= 2 ? line + std::to_string(id) + " pad -\n" : std::to_string(id) + " pad -\n" + line;
    expected += line;
  }

  const std::string table = "lz4_values";
  const std::string copy = table + "_copy";
  LoadResult r = load_both_ways(
      {.table = table, .config = kConfig, .csv = csv, .copy_options = "FORMAT csv, HEADER true", .copy_csv = copy_csv},
      "  compression: lz4\n");
  ASSERT_EQ(r.insert.status, 0) << r.insert.err;
  ASSERT_EQ(row_count(table), id);
  EXPECT_EQ(values_differing(table, copy), "");
  EXPECT_EQ(rows_differing(table, copy), 0) << differing_examples(table, copy);
  EXPECT_EQ(compression_report(table), expected);
  EXPECT_EQ(heap_problems(table), "");
  EXPECT_EQ(checksum_problems(), "");

  // A row rewritten with its values unchanged keeps their pointers; a changed
  // value is read (decompressed) and stored again by the server.
  for (const std::string& t : {table, copy}) {
    auto updated = pg.psql("UPDATE " + t +
                           " SET pad = pad WHERE id % 2 = 0;\n"
                           "UPDATE " +
                           t + " SET t = t || 'x', b = b || '\\x00'::bytea, n = n + 1 WHERE id % 3 = 0;\n");
    ASSERT_TRUE(updated) << updated.error();
  }
  EXPECT_EQ(values_differing(table, copy), "");
  EXPECT_EQ(heap_problems(table), "");
  for (const std::string& t : {table, copy}) {
    auto vacuumed = pg.psql("VACUUM FULL " + t + ";");
    ASSERT_TRUE(vacuumed) << vacuumed.error();
  }
  EXPECT_EQ(values_differing(table, copy), "");
  EXPECT_EQ(rows_differing(table, copy), 0) << differing_examples(table, copy);
  EXPECT_EQ(heap_problems(table), "");
  // The rewrite copies out-of-line values as they are stored: still lz4.
  std::string kept;
  for (const std::string& line : lines_of(expected))
    if (std::stoi(line) % 3 != 0) kept += line + "\n";
  EXPECT_EQ(compression_report(table, "id % 3 <> 0"), kept);
  EXPECT_EQ(checksum_problems(), "");
}

}  // namespace
}  // namespace plank::testing
