// Large objects end to end: plank's large-object segment put in place of the
// server's pg_largeobject, and every object read back with lo_get.
//
// Placement, as an administrator does it for a database whose pg_largeobject
// is empty:
//   1. SELECT pg_relation_filepath('pg_largeobject') in that database;
//   2. stop the server cleanly and copy the segment files named after lob_oid
//      over that path (suffixes .1, .2, ... alike), with the server's owner
//      and mode; remove any _fsm and _vm fork files of that path;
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
  const std::string letters = random_letters(7000, 3);  // pages LZ4 cannot shrink
  const std::string big_note = random_letters(120000, 4);  // crosses large-object pages
  const std::string too_large(150001, 'z');
  const std::string broken_gzip = std::string("\x1f\x8b\x00\x00", 4) + "not gzip";

  std::map<int, Expected> expected;
  std::string csv = "id;doc;note;label\n";
  auto add = [&](int id, const std::optional<std::string>& doc, const std::optional<std::string>& doc_content,
                 const std::optional<std::string>& note, const std::optional<std::string>& note_content) {
    csv += std::to_string(id) + ";" + (doc ? quoted(*doc) : "") + ";" + (note ? quoted(*note) : "") + ";row " + std::to_string(id) + "\n";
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
  // Unpacking stops as soon as the limit is passed; the pages before it stay.
  std::string unpacks_large;
  while (unpacks_large.size() < 200000) unpacks_large += "the same words again and again ";
  add(42, std::nullopt, std::nullopt, gzip(unpacks_large), unpacks_large.substr(0, 73 * 2048));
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

  ASSERT_TRUE(pg.stop());
  for (const auto& entry : fs::directory_iterator(dir.path() / "out")) {
    std::string name = entry.path().filename();
    std::string node = name.substr(0, name.find('.'));
    std::string suffix = name.substr(node.size());
    ASSERT_TRUE(node == "16384" || node == "16386") << "unexpected file " << name;  // no TOAST needed
    auto placed = pg.place_file(entry.path(), (node == "16384" ? table_path : lob_path) + suffix);
    ASSERT_TRUE(placed) << placed.error();
  }
  for (const char* fork : {"_fsm", "_vm"}) fs::remove(pg.data_dir() / (lob_path + fork));
  ASSERT_TRUE(pg.start());
  auto registered = pg.psql(
      "REINDEX TABLE pg_largeobject;\n"
      "SELECT count(lo_create(doc)) FROM lobs WHERE doc IS NOT NULL;\n"
      "SELECT count(lo_create(note)) FROM lobs WHERE note IS NOT NULL;\n");
  ASSERT_TRUE(registered) << registered.error();

  // OIDs come from the configured ranges, one per non-NULL value.
  EXPECT_EQ(pg.query_value("SELECT count(DISTINCT o) FROM (SELECT doc FROM lobs UNION ALL SELECT note FROM lobs) x(o) "
                           "WHERE o IN (SELECT generate_series(70000, 70009) UNION ALL SELECT generate_series(80000, 89999));"),
            "80");

  auto got = pg.psql(
      "SELECT id || '|' || coalesce(md5(lo_get(doc)), '') || '|' || coalesce(md5(lo_get(note)), '') FROM lobs ORDER BY id;");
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
  EXPECT_NE(insert.err.find("Large Object with OID = " + pg.query_value("SELECT note FROM lobs WHERE id = 42;") +
                            " segment write failure, reason: unpacked gzip data exceeds the limit of 150000 bytes\n"),
            std::string::npos)
      << insert.err;
  EXPECT_NE(insert.err.find("Large object with OID = " + oid6_note + " is too large: 150001\n"), std::string::npos)
      << insert.err;
  EXPECT_NE(insert.err.find("Large Object with OID = " + oid6_doc +
                            " segment write failure, reason: corrupt gzip data: unknown compression method\n"),
            std::string::npos)
      << insert.err;

  auto heap = pg.psql("CREATE EXTENSION IF NOT EXISTS amcheck;\n"
                      "SELECT blkno || ':' || coalesce(offnum::text, '') || ' ' || msg FROM verify_heapam('pg_largeobject');\n"
                      "SELECT bt_index_check('pg_largeobject_loid_pn_index', true);\n");
  ASSERT_TRUE(heap) << heap.error();
  EXPECT_EQ(lines_of(*heap), std::vector<std::string>{});
}

}  // namespace
}  // namespace plank::testing
