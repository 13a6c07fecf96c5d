// The visibility map plank writes, as the server uses it: every page of the
// table and of its TOAST table is known all-visible and all-frozen from the
// start, so the first VACUUM has nothing to do and an index-only scan never
// visits the heap. Without the map the same load leaves the server to find
// that out page by page.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/load_fixture.h"

namespace plank::testing {
namespace {

const char* kConfig = R"(general: {threads: 2, chunk_size: 50}
input: {delimiter: ","}
table:
  fields:
    id: bigint
    doc: text [nullable]
)";

constexpr int kRows = 30000;

// Deterministic letters that do not compress much.
std::string letters(size_t n, uint32_t seed) {
  std::string s(n, ' ');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

// About 6 MB of table; every 50th value goes to TOAST, every 97th is NULL.
std::string csv() {
  std::string out = "id,doc\n";
  for (int id = 1; id <= kRows; ++id)
    out += std::to_string(id) + "," + (id % 97 == 0 ? "" : letters(id % 50 == 0 ? 10000 : 150, id)) + "\n";
  return out;
}

TEST(VisibilityMap, ServerTrustsTheMapOfEveryPage) {
  PLANK_REQUIRE_SERVER();
  PgCluster& pg = PgCluster::shared();
  const std::string data = csv();
  struct Case {
    const char* table;
    bool map;
  } cases[] = {{"visible", true}, {"unmapped", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string t = c.table;
    LoadResult r = load_both_ways({t, kConfig, data, "FORMAT csv, HEADER true", false, {}},
                                  c.map ? "" : "  visibility_map: false\n");
    ASSERT_EQ(r.insert.status, 0) << r.insert.err;
    const bool has_map =
        std::any_of(r.files.begin(), r.files.end(), [](const std::string& f) { return f.ends_with("_vm"); });
    ASSERT_EQ(has_map, c.map);
    // The first full read finds nothing to do on any page: no pruning of
    // pages that claim a pending one, so no page is dirtied and (checksums
    // on) logged whole.
    {
      const std::string before = pg.query_value("SELECT pg_current_wal_lsn();");
      ASSERT_EQ(pg.query_value("SELECT count(*) FROM " + t + ";"), std::to_string(kRows));
      const double wal = std::stod(pg.query_value("SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '" + before + "');"));
      const double size = std::stod(pg.query_value("SELECT pg_relation_size('" + t + "');"));
      EXPECT_LT(wal, size / 100) << "the first read wrote " << wal << " bytes of WAL for a table of " << size;
    }

    ASSERT_EQ(rows_differing(t, t + "_copy"), 0) << differing_examples(t, t + "_copy");

    ASSERT_TRUE(pg.psql("CREATE EXTENSION IF NOT EXISTS pg_visibility;"));
    const std::string toast =
        pg.query_value("SELECT reltoastrelid::regclass FROM pg_class WHERE oid = '" + t + "'::regclass;");
    for (const std::string& rel : {t, toast}) {
      SCOPED_TRACE(rel);
      const std::string pages = pg.query_value("SELECT pg_relation_size('" + rel + "') / 8192;");
      ASSERT_NE(pages, "0");
      // Both bits of every page, or (without the map) of none.
      EXPECT_EQ(
          pg.query_value("SELECT all_visible || ' ' || all_frozen FROM pg_visibility_map_summary('" + rel + "');"),
          c.map ? pages + " " + pages : "0 0");
      // No page is marked beyond what its tuples are.
      EXPECT_EQ(pg.query_value("SELECT (SELECT count(*) FROM pg_check_visible('" + rel +
                               "')) + "
                               "(SELECT count(*) FROM pg_check_frozen('" +
                               rel + "'));"),
                "0");
    }

    // An index-only scan visits the heap only for pages the map does not vouch for.
    auto plan = pg.psql("CREATE INDEX ON " + t +
                        " (id);\nSET enable_seqscan = off;\nSET enable_bitmapscan = off;\n"
                        "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) SELECT count(id) FROM " +
                        t + " WHERE id > 0;");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_NE(plan->find("Index Only Scan"), std::string::npos) << *plan;
    EXPECT_NE(plan->find(c.map ? "Heap Fetches: 0\n" : "Heap Fetches: " + std::to_string(kRows)), std::string::npos)
        << *plan;

    // The first VACUUM skips every page: next to no WAL (without the map it
    // reads every page and logs setting its bits).
    const std::string before = pg.query_value("SELECT pg_current_wal_lsn();");
    ASSERT_TRUE(pg.psql("VACUUM " + t + ";"));
    const double wal = std::stod(pg.query_value("SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '" + before + "');"));
    const double size = std::stod(pg.query_value("SELECT pg_relation_size('" + t + "');"));
    if (c.map) {
      EXPECT_LT(wal, size / 100) << "VACUUM wrote " << wal << " bytes of WAL for a table of " << size;
    }

    EXPECT_EQ(heap_problems(t), "");
  }
  EXPECT_EQ(checksum_problems(), "");
}

}  // namespace
}  // namespace plank::testing
