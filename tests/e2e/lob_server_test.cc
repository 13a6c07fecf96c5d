// Large objects end to end: plank's large-object segment put in place of the
// server's pg_largeobject, and every object read back with lo_get.
//
// Placement, as an administrator does it for a database whose pg_largeobject
// is empty:
//   1. SELECT pg_relation_filepath('pg_largeobject') in that database;
//   2. stop the server cleanly, remove any _fsm and _vm fork files of that
//      path, and copy the files named after lob_oid over that path (suffixes
//      .1, .2, ... and _vm alike), with the server's owner and mode;
//   3. start the server, REINDEX TABLE pg_largeobject;
//   4. register every object: SELECT lo_create(col) FROM t WHERE col IS NOT
//      NULL, for each large-object column col (objects without pages exist
//      only as these OIDs, so pg_largeobject alone does not list them all).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "cli/plank_run.h"

namespace plank::testing {
namespace {

namespace fs = std::filesystem;

// The gzip tool's own output, so the decoder is checked against a third party.
std::string gzip(const std::string& data) { return run_command({"gzip", "-c", "-n"}, false, data).out; }

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string random_letters(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ,"[gen() % 64];
  return out;
}

std::string md5(const std::string& bytes) { return run_command({"md5sum"}, false, bytes).out.substr(0, 32); }

// A quoted CSV field ("" stands for a quote inside).
std::string quoted(const std::string& s) { return quote_doubling(s, '"'); }

const char* kConfig = R"(general: {threads: 3, chunk_size: 2}
data_source: {csv: {delimiter: ";", double_quote: true, escape: "\""}}
table:
  name: lobs
  fields:
    id: integer
    doc: bytea [nullable]
    note: text [nullable]
    label: text
output:
  oid: 16384
  toast_oid: 16385
  lob_oid: 16386
  lob_columns: [doc, note]
  lob_bytes_limit: 150000
lob_free_oids_vec:
  oids: [{start: 70000, end: 70009}, [80000, 89999]]
)";

// Stops the server, puts the table's (16384) and the large-object table's
// (16386) segments from `out` in place of `table_path` and `lob_path`, starts
// the server and registers the objects of the `lob_columns` of `table` in `db`.
void place_and_register(PgCluster& pg, const fs::path& out, const std::string& table_path, const std::string& lob_path,
                        const std::string& db, const std::string& table, const std::vector<std::string>& lob_columns) {
  ASSERT_TRUE(pg.stop());
  // Before placing: plank's files include a map that replaces the server's.
  for (const char* fork : {"_fsm", "_vm"}) fs::remove(pg.data_dir() / (lob_path + fork));
  for (const auto& entry : fs::directory_iterator(out)) {
    std::string name = entry.path().filename();
    if (name == "plank-manifest.yaml") continue;
    std::string node = name.substr(0, name.find_first_not_of("0123456789"));
    std::string suffix = name.substr(node.size());
    ASSERT_TRUE(node == "16384" || node == "16386") << "unexpected file " << name;  // no TOAST needed
    auto placed = pg.place_file(entry.path(), (node == "16384" ? table_path : lob_path) + suffix);
    ASSERT_TRUE(placed) << placed.error();
  }
  ASSERT_TRUE(pg.start());
  std::string sql = "REINDEX TABLE pg_largeobject;\n";
  for (const std::string& column : lob_columns)
    sql += "SELECT count(lo_create(" + column + ")) FROM " + table + " WHERE " + column + " IS NOT NULL;\n";
  auto registered = pg.psql(sql, db);
  ASSERT_TRUE(registered) << registered.error();
}

// What a row's two objects must read back as: their md5, or "" for NULL.
struct Expected {
  std::string doc, note;
};

TEST(LargeObjects, ServerReadsBackEveryObject) {
  PLANK_REQUIRE_SERVER();
  PgCluster& pg = PgCluster::shared();
  TempDir dir;

  std::string text;  // compresses well, so its pages are stored compressed
  for (int i = 0; text.size() < 15 * 2048; ++i) text += "line " + std::to_string(i % 97) + " of a repetitive text\n";
  text.resize(15 * 2048);
  const std::string letters = random_letters(7000, 3);     // pages LZ4 cannot shrink
  const std::string big_note = random_letters(120000, 4);  // crosses large-object pages
  const std::string too_large(150001, 'z');
  const std::string broken_gzip = std::string("\x1f\x8b\x00\x00", 4) + "not gzip";

  std::map<int, Expected> expected;
  std::string csv = "id;doc;note;label\n";
  auto add = [&](int id, const std::optional<std::string>& doc, const std::optional<std::string>& doc_content,
                 const std::optional<std::string>& note, const std::optional<std::string>& note_content) {
    csv += std::to_string(id) + ";" + (doc ? quoted(*doc) : "") + ";" + (note ? quoted(*note) : "") + ";row " +
           std::to_string(id) + "\n";
    expected[id] = {doc_content ? md5(*doc_content) : "", note_content ? md5(*note_content) : ""};
  };
  add(1, random_bytes(5000, 1), random_bytes(5000, 1), "hello", "hello");
  add(2, std::nullopt, std::nullopt, "", "");  // "" is an empty text: an object without pages
  add(3, gzip(text), text, big_note, big_note);
  add(4, random_bytes(4096, 2), random_bytes(4096, 2), std::nullopt, std::nullopt);
  add(5, gzip(letters), letters, "x", "x");
  add(6, broken_gzip, std::string(), too_large, std::string());
  add(7, gzip(text.substr(0, 1000)) + gzip(letters.substr(0, 3000)), text.substr(0, 1000) + letters.substr(0, 3000),
      std::string(2048, 'p'), std::string(2048, 'p'));
  // A text column holds the object's bytes: gzip data is unpacked as in bytea.
  add(41, std::nullopt, std::nullopt, gzip(text), text);
  // The limit applies to the unpacked size: an object over it stays empty,
  // however small its gzip data.
  std::string unpacks_large;
  while (unpacks_large.size() < 200000) unpacks_large += "the same words again and again ";
  add(42, std::nullopt, std::nullopt, gzip(unpacks_large), std::string());
  for (int id = 8; id <= 40; ++id) {
    std::string doc = random_bytes(1000 + static_cast<size_t>(id) * 211, static_cast<uint32_t>(id));
    add(id, doc, doc, "note " + std::to_string(id), "note " + std::to_string(id));
  }

  std::string cfg = dir.write("cfg.yaml", kConfig);
  std::string data = dir.write("data.csv", csv);
  CommandResult script = run_plank({"-c", cfg, "-d", data, "create_table"});
  ASSERT_EQ(script.status, 0) << script.err;
  auto locations = pg.psql("DROP TABLE IF EXISTS lobs;\n" + script.out);
  ASSERT_TRUE(locations) << locations.error();
  const std::string table_path = lines_of(*locations).at(0);
  const std::string lob_path = pg.query_value("SELECT pg_relation_filepath('pg_largeobject');");
  ASSERT_FALSE(lob_path.empty());
  ASSERT_EQ(pg.query_value("SELECT count(*) FROM pg_largeobject;"), "0");

  fs::create_directory(dir.path() / "out");
  CommandResult insert = run_plank({"-c", cfg, "-d", data, "insert_values", "-o", (dir.path() / "out").string()});
  ASSERT_EQ(insert.status, 0) << insert.err;

  ASSERT_NO_FATAL_FAILURE(
      place_and_register(pg, dir.path() / "out", table_path, lob_path, "postgres", "lobs", {"doc", "note"}));

  // OIDs come from the configured ranges, one per non-NULL value.
  EXPECT_EQ(pg.query_value(
                "SELECT count(DISTINCT o) FROM (SELECT doc FROM lobs UNION ALL SELECT note FROM lobs) x(o) "
                "WHERE o IN (SELECT generate_series(70000, 70009) UNION ALL SELECT generate_series(80000, 89999));"),
            "80");

  auto got = pg.psql(
      "SELECT id || '|' || coalesce(md5(lo_get(doc)), '') || '|' || coalesce(md5(lo_get(note)), '') FROM lobs ORDER BY "
      "id;");
  ASSERT_TRUE(got) << got.error();
  std::vector<std::string> rows = lines_of(*got);
  ASSERT_EQ(rows.size(), expected.size());
  for (const std::string& row : rows) {
    int id = std::stoi(row.substr(0, row.find('|')));
    const Expected& e = expected.at(id);
    EXPECT_EQ(row, std::to_string(id) + "|" + e.doc + "|" + e.note);
  }

  // The gzip inputs' pages that pay are stored LZ4-compressed, the rest plain.
  EXPECT_EQ(pg.query_value("SELECT count(*) FROM pg_largeobject l JOIN lobs ON l.loid = lobs.doc "
                           "WHERE lobs.id = 3 AND pg_column_compression(l.data) = 'lz4';"),
            "15");
  EXPECT_EQ(pg.query_value("SELECT count(*) FROM pg_largeobject l JOIN lobs ON l.loid = lobs.doc "
                           "WHERE lobs.id = 5 AND pg_column_compression(l.data) IS NOT NULL;"),
            "0");

  const std::string oid6_doc = pg.query_value("SELECT doc FROM lobs WHERE id = 6;");
  const std::string oid6_note = pg.query_value("SELECT note FROM lobs WHERE id = 6;");
  EXPECT_NE(insert.err.find("Reporting 3 delayed messages:\n"), std::string::npos) << insert.err;
  const std::string oid42_note = pg.query_value("SELECT note FROM lobs WHERE id = 42;");
  EXPECT_NE(insert.err.find("Large object with OID = " + oid42_note +
                            " is too large: " + std::to_string(unpacks_large.size()) + "\n"),
            std::string::npos)
      << insert.err;
  EXPECT_EQ(pg.query_value("SELECT length(lo_get(" + oid42_note +
                           ")) || ' ' || count(*) FROM pg_largeobject "
                           "WHERE loid = " +
                           oid42_note + ";"),
            "0 0");
  EXPECT_NE(insert.err.find("Large object with OID = " + oid6_note + " is too large: 150001\n"), std::string::npos)
      << insert.err;
  EXPECT_NE(insert.err.find("Large Object with OID = " + oid6_doc +
                            " segment write failure, reason: corrupt gzip data: unknown compression method\n"),
            std::string::npos)
      << insert.err;

  auto heap = pg.psql(
      "CREATE EXTENSION IF NOT EXISTS amcheck;\n"
      "SELECT blkno || ':' || coalesce(offnum::text, '') || ' ' || msg FROM verify_heapam('pg_largeobject');\n"
      "SELECT bt_index_check('pg_largeobject_loid_pn_index', true);\n");
  ASSERT_TRUE(heap) << heap.error();
  EXPECT_EQ(lines_of(*heap), std::vector<std::string>{});
}

// A large-object column keeps its declared length: varchar(n) and char(n)
// refuse longer values in both commands, and char(n) pads its object.
const char* kLengthConfig = R"(general: {threads: 1}
data_source: {csv: {delimiter: ";"}}
table:
  name: lob_lengths
  fields:
    id: integer
    short: varchar(5) [nullable]
    code: char(3) [nullable]
    label: text
output: {oid: 16384, toast_oid: 16385, lob_oid: 16386, lob_columns: [short, code]}
lob_free_oids_vec: {oids: [[90000, 90099]]}
)";

const char* kLengthRows =
    "id;short;code;label\n"
    "1;hello;a;one\n"
    "2;h\xC3\xA9llo;ab;two\n"
    "3;;abc;three\n"
    "4;abc;;four\n";

TEST(LargeObjects, TooLongForTheDeclaredLengthIsAnErrorInBothCommands) {
  TempDir dir;
  std::string cfg = dir.write("cfg.yaml", kLengthConfig);
  std::string data = dir.write("data.csv", std::string(kLengthRows) + "5;abcdefgh;a;five\n6;ab;abcd;six\n");
  const std::string too_long_varchar =
      "Line 2, row 6\nCaused by:\n  -> Failed parsing of field short\n"
      "  -> Cannot to parse \"abcdefgh\" as varchar(5)\n  -> Too many chars. Maximal: 5. Detected: 8.";
  const std::string too_long_char =
      "Line 3, row 7\nCaused by:\n  -> Failed parsing of field code\n"
      "  -> Cannot to parse \"abcd\" as char(3)\n  -> Too many chars. Maximal: 3. Detected: 4.";

  CommandResult validate = run_plank({"-c", cfg, "-d", data, "validate"});
  EXPECT_EQ(validate.status, 1) << validate.err;
  EXPECT_NE(validate.err.find(too_long_varchar), std::string::npos) << validate.err;
  EXPECT_NE(validate.err.find(too_long_char), std::string::npos) << validate.err;
  EXPECT_NE(validate.err.find("Total errors in csv file: '2'"), std::string::npos) << validate.err;

  fs::create_directory(dir.path() / "out");
  CommandResult insert = run_plank({"-c", cfg, "-d", data, "insert_values", "-o", (dir.path() / "out").string()});
  EXPECT_EQ(insert.status, 1) << insert.err;
  EXPECT_NE(insert.err.find("Too many chars. Maximal: 5. Detected: 8."), std::string::npos) << insert.err;
  // The load stops at the first bad record.
  EXPECT_EQ(insert.err.find("Detected: 4."), std::string::npos) << insert.err;
}

TEST(LargeObjects, CharColumnObjectsArePaddedToTheDeclaredLength) {
  PLANK_REQUIRE_SERVER();
  PgCluster& pg = PgCluster::shared();
  TempDir dir;
  // pg_largeobject is per database: a database of its own keeps it empty.
  auto created = pg.psql("DROP DATABASE IF EXISTS lob_lengths;\nCREATE DATABASE lob_lengths;\n");
  ASSERT_TRUE(created) << created.error();

  std::string cfg = dir.write("cfg.yaml", kLengthConfig);
  std::string data = dir.write("data.csv", kLengthRows);
  CommandResult validate = run_plank({"-c", cfg, "-d", data, "validate"});
  EXPECT_EQ(validate.status, 0) << validate.err;
  CommandResult script = run_plank({"-c", cfg, "-d", data, "create_table"});
  ASSERT_EQ(script.status, 0) << script.err;
  auto locations = pg.psql(script.out, "lob_lengths");
  ASSERT_TRUE(locations) << locations.error();
  const std::string table_path = lines_of(*locations).at(0);
  const std::string lob_path = pg.query_value("SELECT pg_relation_filepath('pg_largeobject');", "lob_lengths");

  fs::create_directory(dir.path() / "out");
  CommandResult insert = run_plank({"-c", cfg, "-d", data, "insert_values", "-o", (dir.path() / "out").string()});
  ASSERT_EQ(insert.status, 0) << insert.err;
  EXPECT_EQ(insert.err, "");
  ASSERT_NO_FATAL_FAILURE(place_and_register(pg, dir.path() / "out", table_path, lob_path, "lob_lengths", "lob_lengths",
                                             {"short", "code"}));

  auto got = pg.psql(
      "SELECT id || '|' || coalesce(encode(lo_get(short), 'hex'), '-') || '|' || "
      "coalesce(encode(lo_get(code), 'hex'), '-') FROM lob_lengths ORDER BY id;",
      "lob_lengths");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(lines_of(*got),
            (std::vector<std::string>{"1|68656c6c6f|612020", "2|68c3a96c6c6f|616220", "3|-|616263", "4|616263|-"}));
}

}  // namespace
}  // namespace plank::testing
