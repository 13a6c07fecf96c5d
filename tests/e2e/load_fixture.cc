/*
 * Loads a CSV both ways so tests can compare them. load_both_ways runs plank's create_table
 * script, reads back the table's file paths, relfilenode and TOAST oid, and rewrites the config
 * with those numbers. It then runs insert_values, stops the server, copies the files over the
 * table's own, restarts, rebuilds the TOAST index and loads a "<table>_copy" twin with \copy. The
 * other helpers query the two tables through the shared PgCluster. load_both_ways and
 * checksum_problems both stop and restart that cluster.
 */
#include "e2e/load_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace plank::testing {

namespace fs = std::filesystem;

namespace {

// Single-quoted SQL literal, used for table names in relname comparisons and for the \copy file
// path.
std::string sql_literal(const std::string& s) { return quote_doubling(s, '\''); }

}  // namespace

// Each failing step records a test failure and returns whatever result has been filled so far. A
// caller can see this in insert.status, which stays at its default if insert_values never ran.
LoadResult load_both_ways(const LoadCase& c, const std::string& extra_output_yaml) {
  LoadResult result;
  PgCluster& pg = PgCluster::shared();
  if (!pg.ok()) {
    ADD_FAILURE() << "PostgreSQL cluster unavailable: " << pg.error();
    return result;
  }
  TempDir dir;
  // The script needs no node numbers; the files are named after the ones the
  // server gave the table and its TOAST table, as an administrator would set them.
  auto config_with = [&](const std::string& nodes) {
    std::string config = c.config + "\noutput:\n" + nodes + extra_output_yaml;
    size_t at = config.find("table:\n");
    if (at != std::string::npos) config.replace(at, 7, "table:\n  name: " + c.table + "\n");
    return dir.write("cfg.yaml", config);
  };
  // The first config carries oid 1 only; it is used just to generate the script.
  std::string cfg = config_with("  oid: 1\n");
  std::string csv = dir.write("data.csv", c.csv);
  // An empty copy_csv means COPY reads the same file that plank does.
  std::string copy_csv = c.copy_csv.empty() ? csv : dir.write("copy.csv", c.copy_csv);

  CommandResult script = run_plank({"-c", cfg, "-d", csv, "create_table"});
  if (script.status != 0) {
    ADD_FAILURE() << "create_table: " << script.err;
    return result;
  }
  // A table of fixed-width columns only has no TOAST table, and the script's
  // last query (its location) fails for it; the rest has been done by then.
  std::string main_script = script.out.substr(0, script.out.rfind("-- Location of the toast table"));
  // Dropping both tables first lets a case run again on the same cluster.
  auto paths = pg.psql("DROP TABLE IF EXISTS " + c.table + ", " + c.table + "_copy;\n" + main_script);
  if (!paths) {
    ADD_FAILURE() << "script: " << paths.error();
    return result;
  }
  std::vector<std::string> locations = lines_of(*paths);
  if (locations.size() != 1) {
    ADD_FAILURE() << "expected the table's location, got: " << *paths;
    return result;
  }
  // coalesce yields "" when there is no TOAST table, so locations always has two entries after
  // this.
  locations.push_back(
      pg.query_value("SELECT coalesce(pg_relation_filepath(reltoastrelid), '') FROM pg_class "
                     "WHERE relname = " +
                     sql_literal(c.table)));
  std::string table_literal = sql_literal(c.table);
  // Files are named after relfilenode, which can differ from the table's oid.
  std::string main_node = pg.query_value("SELECT relfilenode FROM pg_class WHERE relname = " + table_literal);
  std::string toast_oid = pg.query_value("SELECT reltoastrelid FROM pg_class WHERE relname = " + table_literal);
  // reltoastrelid is "0" when there is no TOAST table. toast_oid is then left out of the config.
  cfg = config_with("  oid: " + main_node + "\n" + (toast_oid == "0" ? "" : "  toast_oid: " + toast_oid + "\n"));

  fs::create_directory(dir.path() / "out");
  result.insert = run_plank({"-c", cfg, "-d", csv, "insert_values", "-o", (dir.path() / "out").string()});
  // The relations' files; the manifest stays behind.
  for (const auto& entry : fs::directory_iterator(dir.path() / "out"))
    if (entry.path().filename() != "plank-manifest.yaml") result.files.push_back(entry.path().filename());
  // Sorting puts segment 0 first, for example "16390" before "16390.1";
  // SegmentsJoinedAreTheSingleFile relies on this order.
  std::sort(result.files.begin(), result.files.end());

  // The documented procedure: stop, copy over the server's files (with the
  // server's owner and mode), start, rebuild the TOAST index.
  if (auto stopped = pg.stop(); !stopped) {
    ADD_FAILURE() << stopped.error();
    return result;
  }
  std::vector<std::string> to_place = result.files;
  if (c.join_segments) {
    to_place.clear();
    for (const std::string& name : result.files) {
      // Segment 0 of each fork: NODE and NODE_vm.
      if (name.find('.') == std::string::npos) to_place.push_back(name);
    }
    // For each fork, appends NODE, NODE.1, NODE.2, ... in order until the first missing number.
    // The result is written to a joined_ file outside out, so segment 0 is still read in its
    // original form.
    for (const std::string& first : to_place) {
      std::ofstream joined(dir.path() / ("joined_" + first), std::ios::binary);
      for (int k = 0;; ++k) {
        fs::path part = dir.path() / "out" / (k == 0 ? first : first + "." + std::to_string(k));
        if (!fs::exists(part)) break;
        std::ifstream in(part, std::ios::binary);
        joined << in.rdbuf();
      }
    }
    // Only the joined segment 0 files are placed; the .k files stay unused in out.
    for (const std::string& first : to_place) fs::rename(dir.path() / ("joined_" + first), dir.path() / "out" / first);
  }
  for (const std::string& name : to_place) {
    // NODE, NODE.k, NODE_vm, NODE_vm.k: the fork and segment suffix stays.
    std::string node = name.substr(0, name.find_first_not_of("0123456789"));
    std::string suffix = name.substr(node.size());
    // Any file not named after main_node goes to the TOAST path.
    const std::string& target = node == main_node ? locations[0] : locations[1];
    if (auto placed = pg.place_file(dir.path() / "out" / name, target + suffix); !placed)
      ADD_FAILURE() << placed.error();
  }
  if (auto started = pg.start(); !started) {
    ADD_FAILURE() << started.error();
    return result;
  }
  // The TOAST table is named after the table's oid, not its relfilenode. Its index must be rebuilt
  // to match the heap that was placed.
  if (toast_oid != "0") {
    auto reindexed = pg.psql("REINDEX TABLE pg_toast.pg_toast_" +
                             pg.query_value("SELECT oid FROM pg_class WHERE relname = " + table_literal) + ";");
    if (!reindexed) ADD_FAILURE() << "reindex: " << reindexed.error();
  }

  // LIKE gives the twin the same columns. \copy reads the file on the client side, with the
  // caller's COPY options.
  auto copied = pg.psql("CREATE TABLE " + c.table + "_copy (LIKE " + c.table + ");\n\\copy " + c.table + "_copy FROM " +
                        sql_literal(copy_csv) + " WITH (" + c.copy_options + ")\n");
  if (!copied) ADD_FAILURE() << "COPY: " << copied.error();
  return result;
}

// EXCEPT ALL counts duplicates, so this is a multiset difference both ways. For example, plank
// rows A,A against copy rows A give 1 + 0 = 1. The result is -1 when no value comes back.
int64_t rows_differing(const std::string& table, const std::string& reference) {
  PgCluster& pg = PgCluster::shared();
  std::string q = "SELECT (SELECT count(*) FROM (SELECT plank_row::text FROM " + table +
                  " plank_row EXCEPT ALL SELECT copy_row::text FROM " + reference +
                  " copy_row) x) + (SELECT count(*) FROM (SELECT copy_row::text FROM " + reference +
                  " copy_row EXCEPT ALL SELECT plank_row::text FROM " + table + " plank_row) y);";
  std::string v = pg.query_value(q);
  return v.empty() ? -1 : std::stoll(v);
}

// Each side gets the same label on both operands of EXCEPT ALL, so the rows still compare equal.
// Each side is limited to 3 rows.
std::string differing_examples(const std::string& table, const std::string& reference) {
  PgCluster& pg = PgCluster::shared();
  // Long rows are cut: a few hundred characters show where they differ.
  auto r =
      pg.psql("SELECT left(t, 300) FROM ((SELECT 'plank: ' || plank_row::text AS t FROM " + table +
              " plank_row EXCEPT ALL SELECT 'plank: ' || copy_row::text FROM " + reference +
              " copy_row LIMIT 3) UNION ALL (SELECT 'copy:  ' || copy_row::text FROM " + reference +
              " copy_row EXCEPT ALL SELECT 'copy:  ' || plank_row::text FROM " + table + " plank_row LIMIT 3)) d;");
  // On failure the error text is returned, so the failure message still shows something.
  return r ? *r : r.error();
}

int64_t row_count(const std::string& table) {
  std::string v = PgCluster::shared().query_value("SELECT count(*) FROM " + table + ";");
  return v.empty() ? -1 : std::stoll(v);
}

// One line per problem, as "block:offset message", including problems in the TOAST table. The
// result is empty when verify_heapam finds nothing.
std::string heap_problems(const std::string& table) {
  PgCluster& pg = PgCluster::shared();
  auto r = pg.psql(
      "CREATE EXTENSION IF NOT EXISTS amcheck;\nSELECT blkno || ':' || coalesce(offnum::text, '') || ' ' || msg "
      "FROM verify_heapam(" +
      sql_literal(table) + ", check_toast => true);");
  return r ? *r : r.error();
}

// pg_checksums needs a stopped cluster. If the stop fails, the check does not run. A failed
// restart is reported even when every checksum was right.
std::string checksum_problems() {
  PgCluster& pg = PgCluster::shared();
  if (auto stopped = pg.stop(); !stopped) return stopped.error();
  CommandResult r =
      run_command({(pg.bin_dir() / "pg_checksums").string(), "--check", "-D", pg.data_dir().string()}, true);
  auto started = pg.start();
  if (!started) return started.error();
  return r.status == 0 ? std::string() : r.out + r.err;
}

}  // namespace plank::testing
