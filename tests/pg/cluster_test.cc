/*
 * Checks that the shared cluster is up, uses data checksums and reports server major version 15.
 */
#include "pg/cluster.h"

#include <gtest/gtest.h>

namespace plank::testing {
namespace {

TEST(PgCluster, RunsWithDataChecksums) {
  PLANK_REQUIRE_SERVER();
  auto& pg = PgCluster::shared();
  EXPECT_EQ(pg.query_value("SHOW data_checksums;"), "on");
  EXPECT_EQ(pg.query_value("SELECT current_setting('server_version_num')::int / 10000;"), "15");
}

}  // namespace
}  // namespace plank::testing
