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
// is a terminal; returns everything the terminal received. `env` holds `env`
// arguments, applied with PLANK_LOG and NO_COLOR unset.
std::string under_terminal(const std::string& command, const std::vector<std::string>& env = {"TERM=xterm"}) {
  std::vector<std::string> argv = {"env", "-u", "PLANK_LOG", "-u", "NO_COLOR"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"script", "-qfec", command, "/dev/null"});
  return run_command(argv).out;
}

struct TerminalCase {
  const char* name;
  std::vector<std::string> env;  // `env` arguments
  bool progress;                 // the progress line is drawn
  bool report;                   // the error report is logged
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class ProgressWhere : public ::testing::TestWithParam<TerminalCase> {};

// A failing validate on a terminal: the progress line appears exactly where
// log lines get colours, and never when the filter silences the program.
TEST_P(ProgressWhere, FollowsTheLogStylesAndFilter) {
  const TerminalCase& c = GetParam();
  TempDir dir;
  std::string cfg = dir.write("cfg.yaml", kConfig);
  std::string data = dir.write("data.csv", rows(300000) + "x,bad\n");
  std::string out = under_terminal(plank_binary() + " -c " + cfg + " -d " + data + " validate", c.env);
  EXPECT_EQ(out.find("validate: ") != std::string::npos, c.progress) << out.substr(0, 200);
  EXPECT_EQ(out.find("Total errors in csv file") != std::string::npos, c.report) << out.substr(0, 200);
  // Where the line is not drawn, log lines have no colours either: no escape
  // sequence at all reaches the terminal.
  if (!c.progress) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out.substr(0, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Environments, ProgressWhere,
                         ::testing::Values(TerminalCase{"Xterm", {"TERM=xterm"}, true, true},
                                           TerminalCase{"XtermInfo", {"TERM=xterm", "PLANK_LOG=info"}, true, true},
                                           TerminalCase{"Dumb", {"TERM=dumb"}, false, true},
                                           TerminalCase{"TermUnset", {"-u", "TERM"}, false, true},
                                           TerminalCase{"NoColor", {"TERM=xterm", "NO_COLOR=1"}, false, true},
                                           TerminalCase{"LogOff", {"TERM=xterm", "PLANK_LOG=off"}, false, false},
                                           TerminalCase{
                                               "ProgramOff", {"TERM=xterm", "PLANK_LOG=plank=off"}, false, false}),
                         [](const auto& info) { return info.param.name; });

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
  std::string out = under_terminal(plank_binary() + " -c " + cfg + " -d " + data + " insert_values -o " +
                                   (dir.path() / "out").string());
  ASSERT_NE(out.find("\r\x1b[Kinsert_values: "), std::string::npos) << out;
  EXPECT_NE(out.find(" records, "), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\x1b[K")) << out.substr(out.size() > 80 ? out.size() - 80 : 0);
}

}  // namespace
}  // namespace plank::testing
