// place_files on a real server: a load with TOAST values and large objects
// placed into a stopped cluster (copied and moved), the printed SQL run as an
// administrator runs it, and what the server reads back compared with COPY of
// the same CSV; every refusal leaves the data directory as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>

#include "cli/plank_run.h"
#include "place/pg_control.h"

namespace plank::testing {
namespace {

namespace fs = std::filesystem;

// A name that breaks any statement that does not quote it: quotes of both
// kinds, a backslash, a dollar-quote tag, upper case and a space.
const std::string kTable = "Placed \"it's\" $plank$\\";

// Both helpers wrap the text in the given quote and double that quote inside it. literal serves as
// an SQL string literal and also as a YAML single-quoted scalar, because both only double the
// quote.
std::string literal(const std::string& s) { return quote_doubling(s, '\''); }
std::string ident(const std::string& s) { return quote_doubling(s, '"'); }

// The alphabet has 65 characters: letters of both cases, digits, space, comma and period. It has
// no ';' and no double quote, so unquoted notes cannot break the ';'-delimited CSV.
std::string random_letters(size_t n, std::mt19937& gen) {
  std::string out(n, '\0');
  for (char& c : out) c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ,."[gen() % 65];
  return out;
}

// Rows with out-of-line notes (random letters too long for a page), large
// objects with and without pages, and NULLs.
std::string sample_csv(int rows) {
  // The fixed seed makes every run write the same CSV.
  std::mt19937 gen(7);
  std::string csv = "id;doc;note;label\n";
  for (int i = 1; i <= rows; ++i) {
    // doc is unquoted empty, a NULL, on every 5th row (i=15 gives NULL). It is a quoted "" on
    // other multiples of 7 (i=14), which gives a large object with no pages. Otherwise it is 100
    // to 9099 letters.
    std::string doc = i % 5 == 0 ? "" : i % 7 == 0 ? "\"\"" : "\"" + random_letters(100 + gen() % 9000, gen) + "\"";
    // Every 3rd note is 9000 to 12999 letters, longer than a page, so it needs TOAST; the rest are
    // short inline texts.
    std::string note = i % 3 == 0 ? random_letters(9000 + gen() % 4000, gen) : "note " + std::to_string(i);
    csv += std::to_string(i) + ";" + doc + ";" + note + ";label " + std::to_string(i) + "\n";
  }
  return csv;
}

// extra_output is appended right after the lob_columns line, so its lines must carry the two-space
// indent of the output section, as "  segment_size: 2\n" does.
std::string config_yaml(const std::string& nodes, const std::string& extra_output = {},
                        const std::string& general = "{threads: 2}") {
  return "general: " + general +
         "\n"
         "data_source: {csv: {delimiter: \";\"}}\n"
         "table:\n"
         "  name: " +
         literal(kTable) +
         "\n"  // YAML single quotes: only quotes doubled
         "  fields:\n"
         "    id: integer\n"
         "    doc: text [nullable]\n"
         "    note: text [nullable]\n"
         "    label: text\n"
         "output:\n" +
         nodes + "  lob_columns: [doc]\n" + extra_output + "lob_free_oids_vec: {oids: [[70000, 79999]]}\n";
}

// Every entry of the data directory with its size and modification time.
std::map<std::string, std::string> listing(const fs::path& pgdata) {
  // Keys are paths relative to pgdata; values are size plus modification time in nanoseconds.
  // Comparing two listings catches any file created, removed, resized or rewritten. lstat reads a
  // symlink itself, and an entry that cannot be read is skipped.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(pgdata)) {
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    entries[fs::relative(entry.path(), pgdata).string()] =
        std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return entries;
}

// Runs a script file as the administrator does.
CommandResult run_sql_file(PgCluster& pg, const std::string& db, const std::string& path) {
  // -X ignores psqlrc; -q, -A and -t leave only bare result rows. ON_ERROR_STOP=1 makes psql exit
  // nonzero at the first failing statement, so the status reflects the whole script.
  return run_command({(pg.bin_dir() / "psql").string(), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                      pg.socket_dir().string(), "-U", "postgres", "-d", db, "-f", path});
}

// lob_oid is always 99999, so the load writes its large-object pages to a file of that name in the
// output directory.
struct Target {
  std::string cfg;    // configuration with the table's nodes
  std::string nodes;  // its output.oid, toast_oid and lob_oid lines
  std::string node, toast_oid;
  std::string lob_node;  // pg_largeobject's file node
};

// A fresh database with the empty table made by plank's own script.
Target create_target(PgCluster& pg, const TempDir& dir, const std::string& db, const std::string& data) {
  // The helper returns a value, so it reports failures with EXPECT, since ASSERT works only in
  // void functions. The table script comes from a config with a placeholder oid of 1, because the
  // real file nodes exist only after the script has run.
  Target t;
  auto created = pg.psql("DROP DATABASE IF EXISTS " + db + ";\nCREATE DATABASE " + db + ";\n");
  EXPECT_TRUE(created) << created.error();
  std::string script_cfg = dir.write(db + "-script.yaml", config_yaml("  oid: 1\n"));
  CommandResult script = run_plank({"-c", script_cfg, "-d", data, "create_table"});
  EXPECT_EQ(script.status, 0) << script.err;
  auto paths = pg.psql(script.out, db);
  EXPECT_TRUE(paths) << paths.error();
  // The quoted identifier inside a string literal lets ::regclass resolve the table's unusual
  // name.
  const std::string where = "FROM pg_class WHERE oid = " + literal(ident(kTable)) + "::regclass";
  t.node = pg.query_value("SELECT relfilenode " + where, db);
  t.toast_oid = pg.query_value("SELECT reltoastrelid " + where, db);
  t.lob_node = pg.query_value("SELECT pg_relation_filenode('pg_largeobject')", db);
  // These lines are indented to sit under output:, and the refusal test reuses them for its other
  // configs.
  t.nodes = "  oid: " + t.node + "\n  toast_oid: " + t.toast_oid + "\n  lob_oid: 99999\n";
  t.cfg = dir.write(db + ".yaml", config_yaml(t.nodes));
  return t;
}

std::string load(const TempDir& dir, const std::string& cfg, const std::string& data, const std::string& name) {
  fs::path out = dir.path() / name;
  fs::create_directory(out);
  // insert_values writes the table's files into the fresh directory out, whose path is returned.
  CommandResult insert = run_plank({"-c", cfg, "-d", data, "insert_values", "-o", out.string()});
  EXPECT_EQ(insert.status, 0) << insert.err;
  return out.string();
}

// The parameter is true when place_files runs with --move.
class PlaceFiles : public ::testing::TestWithParam<bool> {};

TEST_P(PlaceFiles, ServerReadsThePlacedTableAsCopyLoadsIt) {
  PLANK_REQUIRE_SERVER();
  PgCluster& pg = PgCluster::shared();
  const bool move = GetParam();
  // Each instance uses its own database, so Copy and Move never see each other's table.
  const std::string db = move ? "placed_moved" : "placed_copied";
  TempDir dir;
  std::string data = dir.write("data.csv", sample_csv(1500));
  Target target = create_target(pg, dir, db, data);
  // A reltoastrelid of 0 would mean the table has no TOAST table.
  ASSERT_NE(target.toast_oid, "0");
  std::string out = load(dir, target.cfg, data, "out");
  ASSERT_TRUE(fs::exists(fs::path(out) / target.toast_oid)) << "the sample must need TOAST";
  ASSERT_TRUE(fs::exists(fs::path(out) / "99999")) << "the sample must store large-object pages";

  // place_files refuses a running server, so the cluster is stopped first.
  ASSERT_TRUE(pg.stop());
  std::vector<std::string> args = {
      "-c",         target.cfg,     "-d", data, "place_files", "-o", out, "-D", pg.data_dir().string(),
      "--lob-node", target.lob_node};
  if (move) args.push_back("--move");
  CommandResult placed = run_plank(args);
  // The server is restarted before the placement's status is asserted, so a failed assertion does
  // not leave the shared cluster stopped.
  auto started = pg.start();
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(placed.status, 0) << placed.err;
  EXPECT_NE(placed.err.find("warning: the placed files bypassed the write-ahead log"), std::string::npos) << placed.err;
  // A move takes the file out of the load's directory; a copy leaves it there.
  EXPECT_EQ(fs::exists(fs::path(out) / "99999"), !move);

  // place_files prints the SQL an administrator must run after placing the files; it is run here
  // as a script file.
  CommandResult after = run_sql_file(pg, db, dir.write("after.sql", placed.out));
  ASSERT_EQ(after.status, 0) << after.err << "\n" << placed.out;

  // \copy reads the CSV on the client side into a plain reference table.
  auto copied = pg.psql(
      "CREATE TABLE copy_ref (id integer, doc text, note text, label text);\n"
      "\\copy copy_ref FROM " +
          literal(data) + " WITH (FORMAT csv, HEADER, DELIMITER ';')\n",
      db);
  ASSERT_TRUE(copied) << copied.error();
  const std::string table = ident(kTable);
  // doc is compared by md5 of its bytes. A NULL doc gives a NULL digest on both sides, and EXCEPT
  // ALL treats NULLs as equal. The two EXCEPT ALL directions together count every row that
  // differs, duplicates included.
  const std::string placed_rows = "SELECT id, md5(lo_get(doc)), note, label FROM " + table;
  const std::string copy_rows = "SELECT id, md5(convert_to(doc, 'UTF8')), note, label FROM copy_ref";
  EXPECT_EQ(pg.query_value("SELECT count(*) FROM ((" + placed_rows + " EXCEPT ALL " + copy_rows + ") UNION ALL (" +
                               copy_rows + " EXCEPT ALL " + placed_rows + ")) d",
                           db),
            "0");
  EXPECT_EQ(pg.query_value("SELECT count(*) FROM " + table, db), "1500");
  // Reading every note goes through the rebuilt TOAST index.
  EXPECT_EQ(pg.query_value("SELECT count(*) FROM " + table + " p JOIN copy_ref c USING (id) WHERE p.note = c.note", db),
            "1500");
  // count(doc) skips NULLs, so every non-NULL doc, the empty ones included, must be exactly one
  // large object.
  EXPECT_EQ(pg.query_value("SELECT count(*) FROM pg_largeobject_metadata", db),
            pg.query_value("SELECT count(doc) FROM copy_ref", db));

  // amcheck checks the table with its TOAST data, then pg_largeobject, then its index, with the
  // heap-against-index check on. Any problem comes back as a line of block, offset and message.
  auto heap = pg.psql(
      "CREATE EXTENSION IF NOT EXISTS amcheck;\n"
      "SELECT blkno || ':' || coalesce(offnum::text, '') || ' ' || msg FROM verify_heapam(" +
          literal(table) +
          ", check_toast => true);\n"
          "SELECT blkno || ':' || coalesce(offnum::text, '') || ' ' || msg "
          "FROM verify_heapam('pg_largeobject');\n"
          "SELECT bt_index_check('pg_largeobject_loid_pn_index', true);\n",
      db);
  ASSERT_TRUE(heap) << heap.error();
  EXPECT_EQ(lines_of(*heap), std::vector<std::string>{});

  // pg_checksums needs a stopped cluster. The server is started again before the result is
  // checked, for the same reason as above.
  ASSERT_TRUE(pg.stop());
  CommandResult checksums =
      run_command({(pg.bin_dir() / "pg_checksums").string(), "--check", "-D", pg.data_dir().string()}, true);
  ASSERT_TRUE(pg.start());
  EXPECT_EQ(checksums.status, 0) << checksums.out << checksums.err;
}

// The instances are named Copy and Move instead of by index.
INSTANTIATE_TEST_SUITE_P(CopyAndMove, PlaceFiles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Move" : "Copy"; });

TEST(PlaceFilesRefusals, EachLeavesTheDataDirectoryAsItWas) {
  PLANK_REQUIRE_SERVER();
  PgCluster& pg = PgCluster::shared();
  TempDir dir;
  const std::string db = "place_refusals";
  std::string data = dir.write("data.csv", sample_csv(40));
  Target target = create_target(pg, dir, db, data);
  std::string good = load(dir, target.cfg, data, "good");

  auto place = [&](const std::string& cfg, const std::string& out) {
    return run_plank(
        {"-c", cfg, "-d", data, "place_files", "-o", out, "-D", pg.data_dir().string(), "--lob-node", target.lob_node});
  };
  // A refusal must exit with 1, print no SQL on stdout, say why on stderr, and leave every entry
  // of the data directory unchanged.
  auto expect_refused = [&](const std::string& what, const std::string& cfg, const std::string& out,
                            const std::string& words) {
    auto before = listing(pg.data_dir());
    CommandResult r = place(cfg, out);
    EXPECT_EQ(r.status, 1) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_NE(r.err.find("Failed to place files"), std::string::npos) << what << ": " << r.err;
    EXPECT_NE(r.err.find(words), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(listing(pg.data_dir()), before) << what;
  };

  {
    // The server changes its own files while it runs; the table's must not.
    const std::string path = pg.query_value("SELECT pg_relation_filepath(" + literal(ident(kTable)) + ")", db);
    // This runs while the server is up. The table was created empty, so its file must still have 0
    // bytes.
    CommandResult r = place(target.cfg, good);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the server is running"), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(pg.data_dir() / path), 0u);
  }

  // Loads that do not fit this cluster, or did not finish.
  std::string no_checksums_cfg = dir.write("nock.yaml", config_yaml(target.nodes, "", "{threads: 2, checksum: false}"));
  // A load without checksums does not match this cluster, which has checksums on.
  std::string no_checksums = load(dir, no_checksums_cfg, data, "nock");
  std::string seg_cfg = dir.write("seg.yaml", config_yaml(target.nodes, "  segment_size: 2\n"));
  std::string two_page_segments = load(dir, seg_cfg, data, "seg2");
  // The appended record has a non-integer id, so the load fails partway after writing some files.
  std::string bad = dir.write("bad.csv", sample_csv(400) + "not a number;;;x\n");
  fs::create_directory(dir.path() / "interrupted");
  CommandResult failed =
      run_plank({"-c", target.cfg, "-d", bad, "insert_values", "-o", (dir.path() / "interrupted").string()});
  ASSERT_EQ(failed.status, 1) << "the bad record must stop the load";
  ASSERT_TRUE(fs::exists(dir.path() / "interrupted" / target.node)) << "the failed load must leave files";
  // This is a copy of the good load with the heap file removed, though that file is still listed.
  fs::copy(good, dir.path() / "missing");
  fs::remove(dir.path() / "missing" / target.node);

  ASSERT_TRUE(pg.stop());
  expect_refused("checksums", no_checksums_cfg, no_checksums, "the cluster has data checksums on");
  expect_refused("segment size", seg_cfg, two_page_segments, "written with segment_size 2");
  expect_refused("interrupted load", target.cfg, (dir.path() / "interrupted").string(), "did not finish");
  expect_refused("listed file missing", target.cfg, (dir.path() / "missing").string(), "is missing");

  // The first placement succeeds. Repeating it must be refused, because the table's files now hold
  // data.
  CommandResult first = place(target.cfg, good);
  ASSERT_EQ(first.status, 0) << first.err;
  expect_refused("second placement", target.cfg, good, "never over data");
  ASSERT_TRUE(pg.start());
}

// The control file's fields are read at the offsets the server uses.
TEST(PgControlFile, ReadsWhatPgControldataShows) {
  // The cluster is stopped so pg_control is not being rewritten while it is read and while
  // pg_controldata runs.
  PLANK_REQUIRE_SERVER();
  PgCluster& pg = PgCluster::shared();
  ASSERT_TRUE(pg.stop());
  std::ifstream in(pg.data_dir() / "global" / "pg_control", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  CommandResult shown = run_command({(pg.bin_dir() / "pg_controldata").string(), "-D", pg.data_dir().string()}, true);
  ASSERT_TRUE(pg.start());
  ASSERT_EQ(shown.status, 0) << shown.err;
  std::map<std::string, std::string> fields;
  for (const std::string& line : lines_of(shown.out)) {
    // Each "label: value" line is split at its first colon, and the value loses its leading
    // spaces.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value = line.find_first_not_of(' ', colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  auto control = parse_pg_control(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(control) << control.error();
  EXPECT_EQ(std::to_string(control->pg_control_version), fields["pg_control version number"]);
  EXPECT_EQ(std::to_string(control->catalog_version), fields["Catalog version number"]);
  EXPECT_EQ(db_state_name(control->state), fields["Database cluster state"]);
  EXPECT_EQ(std::to_string(control->block_size), fields["Database block size"]);
  EXPECT_EQ(std::to_string(control->segment_pages), fields["Blocks per segment of large relation"]);
  EXPECT_EQ(std::to_string(control->data_checksum_version), fields["Data page checksum version"]);
  // The refusal test relies on this cluster having checksums on.
  EXPECT_EQ(fields["Data page checksum version"], "1") << "the test cluster has checksums";
}

}  // namespace
}  // namespace plank::testing
