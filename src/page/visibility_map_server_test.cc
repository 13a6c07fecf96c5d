// The map pages built here against the ones the server writes: a table whose
// every row is committed and frozen by VACUUM (FREEZE) has both bits set for
// each of its pages, and its map fork is what plank writes for that many
// pages, byte for byte except the LSN (the server logs its changes).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include "page/visibility_map.h"
#include "pg/cluster.h"

namespace plank {
namespace {

using testing::PgCluster;

TEST(VisibilityMapServer, SameBytesAsTheServersMapAfterVacuumFreeze) {
  PLANK_REQUIRE_SERVER();
  PgCluster& pg = PgCluster::shared();
  // 1, 2, 7 and 1000 pages: 1, 2, 3 and 4 blocks in the bitmap's last byte.
  for (int rows : {10, 300, 1500, 226000}) {
    SCOPED_TRACE(rows);
    auto made = pg.psql(
        "CREATE EXTENSION IF NOT EXISTS pg_visibility;\n"
        "DROP TABLE IF EXISTS vm_known;\nCREATE TABLE vm_known (a integer);\n"
        // VACUUM leaves a page unmarked while its rows' commit
        // may still be unflushed in the WAL.
        "SET synchronous_commit = on;\n"
        "INSERT INTO vm_known SELECT generate_series(1, " +
        std::to_string(rows) +
        ");\n"
        "VACUUM (FREEZE) vm_known;\nCHECKPOINT;\n");
    ASSERT_TRUE(made) << made.error();
    const uint64_t heap_pages = std::stoull(pg.query_value("SELECT pg_relation_size('vm_known') / 8192;"));
    ASSERT_EQ(pg.query_value("SELECT all_visible || ' ' || all_frozen FROM pg_visibility_map_summary('vm_known');"),
              std::to_string(heap_pages) + " " + std::to_string(heap_pages))
        << "the server did not freeze every page; the comparison would mean nothing";
    const std::string path = pg.query_value("SELECT pg_relation_filepath('vm_known');") + "_vm";

    std::ifstream in(pg.data_dir() / path, std::ios::binary);
    std::array<uint8_t, kPageSize> theirs{};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(theirs.data()), kPageSize)) << path;
    EXPECT_EQ(in.peek(), EOF) << "one map page expected";
    std::array<uint8_t, kPageSize> ours;
    build_visibility_map_page(ours, 0, heap_pages, true);

    // Everything after pd_lsn and pd_checksum is the same; the checksum is the
    // data page checksum of the map page as block 0 of its fork, LSN included.
    EXPECT_EQ(std::memcmp(theirs.data() + 10, ours.data() + 10, kPageSize - 10), 0);
    EXPECT_EQ(theirs[8] | theirs[9] << 8, page_checksum(theirs, 0));
  }
}

}  // namespace
}  // namespace plank
