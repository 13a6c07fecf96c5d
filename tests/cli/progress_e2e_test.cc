// What an administrator sees around a load: the progress line on a terminal
// and the summary at INFO level.
#include <gtest/gtest.h>

#include "cli/plank_run.h"

namespace plank::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfig = R"(general: {threads: 2}
input: {delimiter: ","}
output: {oid: 16384, toast_oid: 16385}
table:
  name: t
  fields:
    id: integer
    name: text
)";

std::string rows(int n) {
  std::string csv = "id,name\n";
  for (int i = 1; i <= n; ++i) csv += std::to_string(i) + ",row " + std::to_string(i) + "\n";
  return csv;
}

TEST(Summary, InfoShowsCountsPagesAndFiles) {
  TempDir dir;
  std::string cfg = dir.write("cfg.yaml", std::string(kConfig) + "\n");
  std::string data = dir.write("data.csv", rows(2000) + "2001," + std::string(9000, 'x') + "\n");
  fs::create_directory(dir.path() / "out");
  CommandResult r =
      run_plank({"-c", cfg, "-d", data, "insert_values", "-o", (dir.path() / "out").string()}, {"PLANK_LOG=info"});
  ASSERT_EQ(r.status, 0) << r.err;
  uintmax_t pages = fs::file_size(dir.path() / "out" / "16384") / 8192;
  uintmax_t toast_pages = fs::file_size(dir.path() / "out" / "16385") / 8192;
  EXPECT_EQ(toast_pages, 2u);  // five chunks of the 9000-byte value, four to a page
  std::string expected_tail = "table (node 16384): " + std::to_string(pages) +
                              " pages in 1 file; TOAST table (node 16385): 2 pages in 1 file; large objects: none\n";
  EXPECT_TRUE(mask_timestamps(r.err).starts_with(" TS INFO  plank > 2001 records loaded from ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(expected_tail)) << r.err;
}

TEST(Summary, SilentByDefault) {
  TempDir dir;
  std::string cfg = dir.write("cfg.yaml", kConfig);
  std::string data = dir.write("data.csv", rows(10));
  fs::create_directory(dir.path() / "out");
  CommandResult r = run_plank({"-c", cfg, "-d", data, "insert_values", "-o", (dir.path() / "out").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Runs plank under a pseudo-terminal (util-linux `script`), so standard error
// is a terminal; returns everything the terminal received.
std::string under_terminal(const std::string& command) {
  CommandResult r = run_command({"env", "-u", "PLANK_LOG", "TERM=xterm", "script", "-qfec", command, "/dev/null"});
  return r.out;
}

TEST(Progress, MovesOnATerminalAndIsErasedBeforeTheReport) {
  TempDir dir;
  std::string cfg = dir.write("cfg.yaml", kConfig);
  std::string data = dir.write("data.csv", rows(300000) + "x,bad\n");
  fs::create_directory(dir.path() / "out");
  std::string out = under_terminal(plank_binary() + " -c " + cfg + " -d " + data + " validate");
  size_t first = out.find("\r\x1b[Kvalidate: ");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("%), ", first), std::string::npos) << "a file shows its percentage";
  // The last progress line is erased before the error report is logged.
  size_t report = out.find("ERROR");
  ASSERT_NE(report, std::string::npos) << out;
  size_t erase = out.rfind("\r\x1b[K", report);
  ASSERT_NE(erase, std::string::npos);
  EXPECT_EQ(out.substr(erase + 4, report - erase - 4).find("validate"), std::string::npos)
      << out.substr(erase, report - erase + 10);
}

TEST(Progress, InsertValuesShowsRecordsAndLeavesNothingBehind) {
  TempDir dir;
  std::string cfg = dir.write("cfg.yaml", kConfig);
  std::string data = dir.write("data.csv", rows(300000));
  fs::create_directory(dir.path() / "out");
  std::string out =
      under_terminal(plank_binary() + " -c " + cfg + " -d " + data + " insert_values -o " + (dir.path() / "out").string());
  ASSERT_NE(out.find("\r\x1b[Kinsert_values: "), std::string::npos) << out;
  EXPECT_NE(out.find(" records, "), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\x1b[K")) << out.substr(out.size() > 80 ? out.size() - 80 : 0);
}

}  // namespace
}  // namespace plank::testing
