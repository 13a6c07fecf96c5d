// The command line as a user sees it: streams, exit statuses, reports.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/plank_run.h"
#include "support/table_script.h"

namespace plank::testing {
namespace {

// Valid for create_table but has no input section, so a validate run fails for want of CSV
// settings.
constexpr const char* kConfig = R"(general: {}
output: {oid: 16384}
table:
  name: t
  fields:
    id: bigint
    note: text [nullable]
)";

struct Case {
  const char* name;
  std::vector<std::string> args;  // "{cfg}" is replaced by a config path
  std::vector<std::string> env;
  std::string config;  // written to {cfg}
  int status;
  std::string out;  // exact
  // Runs that fail on arguments exit 2, those that fail while working exit 1, and success exits 0.
  std::string err;  // exact after masking; "*" means: anything non-empty
};

class CommandLineRun : public ::testing::TestWithParam<Case> {};

// Each case gets a fresh directory. The config is written even when a case passes another path, so
// "{cfg}" always names a real file.
TEST_P(CommandLineRun, StreamsAndStatus) {
  const Case& c = GetParam();
  TempDir dir;
  std::string cfg = dir.write("cfg.yaml", c.config);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a == "{cfg}" ? cfg : a);
  CommandResult r = run_plank(args, c.env);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  // Timestamps become " TS" and the temporary config path becomes "{cfg}", so the expected text
  // does not depend on the run.
  std::string err = mask_timestamps(r.err);
  size_t at = err.find(cfg);
  // Searching again from the start after each replacement still ends, since the absolute path
  // never appears inside "{cfg}".
  while (at != std::string::npos) {
    err.replace(at, cfg.size(), "{cfg}");
    at = err.find(cfg);
  }
  if (c.err == "*")
    EXPECT_FALSE(err.empty());
  else
    EXPECT_EQ(err, c.err);
}

// Follows each argument error. It begins with a blank line, so "error: ...\n" plus kUsage leaves
// one empty line before Usage.
const std::string kUsage =
    "\nUsage: plank [OPTIONS] --config <CONFIG> --data <DATA> <COMMAND>\n\nFor more information, try '--help'.\n";

// A plain error report is " TS ERROR plank > context", then "Caused by:" and one "  -> cause" line
// per cause. MissingConfigWithLogOff and RegexFiltersTheReport show that PLANK_LOG can silence the
// report while the exit status stays 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineRun,
    ::testing::Values(
        Case{"Version", {"--version"}, {}, "", 0, "plank 1.7.0\n", ""},
        Case{"ShortVersion", {"-V"}, {}, "", 0, "plank 1.7.0\n", ""},
        Case{"NoArgumentsPrintsHelpOnStderr", {}, {}, "", 2, "", "*"},
        Case{
            "MissingData", {"-c", "{cfg}", "create_table"}, {}, kConfig, 2, "", "error: --data is required\n" + kUsage},
        Case{"OptionAfterCommand", {"-c", "{cfg}", "-d", "x", "create_table", "-v"}, {}, kConfig, 2, "", "*"},
        Case{"UnknownDataSource",
             {"-c", "{cfg}", "-d", "x", "-s", "json", "validate"},
             {},
             kConfig,
             2,
             "",
             "error: --data-source: json not in {csv}\n" + kUsage},
        Case{"CreateTable", {"-c", "{cfg}", "-d", "x", "create_table"}, {}, kConfig, 0, kTableScriptOfT, ""},
        Case{"VerboseChangesNothing",
             {"-c", "{cfg}", "-d", "x", "-v", "create_table"},
             {},
             kConfig,
             0,
             kTableScriptOfT,
             ""},
        Case{"MissingConfig",
             {"-c", "missing.yaml", "-d", "x", "create_table"},
             {},
             "",
             1,
             "",
             " TS ERROR plank > Read config \"missing.yaml\"\nCaused by:\n  -> No such file or directory (os error "
             "2)\n"},
        Case{"ConfigIsADirectory",
             {"-c", "/", "-d", "x", "create_table"},
             {},
             "",
             1,
             "",
             " TS ERROR plank > Read config \"/\"\nCaused by:\n  -> Is a directory (os error 21)\n"},
        Case{"MissingConfigWithLogOff",
             {"-c", "missing.yaml", "-d", "x", "create_table"},
             {"PLANK_LOG=off"},
             "",
             1,
             "",
             ""},
        Case{"EmptyConfig",
             {"-c", "{cfg}", "-d", "x", "create_table"},
             {},
             "",
             1,
             "",
             " TS ERROR plank > Failed to read configuration file: ''\nCaused by:\n  -> EOF while parsing a value: no "
             "YAML document\n"},
        Case{"BadTypeString",
             {"-c", "{cfg}", "-d", "x", "create_table"},
             {},
             "general: {}\noutput: {oid: 1}\ntable: {name: t, fields: {a: integers}}\n",
             1,
             "",
             " TS ERROR plank > Failed to read configuration file: 'general: {}\noutput: {oid: 1}\ntable: {name: t, "
             "fields: {a: integers}}\n'\nCaused by:\n  -> table.fields.a: Cannot parse: \"integers\" at line 3 column "
             "30\n"},
        Case{"NoCsvSettingsForValidate",
             {"-c", "{cfg}", "-d", "x", "validate"},
             {},
             kConfig,
             1,
             "",
             " TS ERROR plank > CSV settings not found, check configuration file\n"},
        Case{
            "InvalidLevelWarnsThenDefaults",
            {"-c", "missing.yaml", "-d", "x", "create_table"},
            {"PLANK_LOG=plank=loud"},
            "",
            1,
            "",
            "warning: invalid logging spec 'loud', ignoring it\n TS ERROR plank > Read config \"missing.yaml\"\nCaused "
            "by:\n  -> No such file or directory (os error 2)\n"},
        Case{"TooManySlashes",
             {"-c", "missing.yaml", "-d", "x", "create_table"},
             {"PLANK_LOG=a/b/c"},
             "",
             1,
             "",
             "warning: invalid logging spec 'a/b/c', ignoring it (too many '/'s)\n TS ERROR plank > Read config "
             "\"missing.yaml\"\nCaused by:\n  -> No such file or directory (os error 2)\n"},
        // Not UTF-8 (an encoded surrogate): treated as unset, without a warning.
        Case{"NonUtf8LogSpecIsUnset",
             {"-c", "missing.yaml", "-d", "x", "create_table"},
             {"PLANK_LOG=off\xED\xA0\x80"},
             "",
             1,
             "",
             " TS ERROR plank > Read config \"missing.yaml\"\nCaused by:\n  -> No such file or directory (os error "
             "2)\n"},
        Case{"RegexFiltersTheReport",
             {"-c", "missing.yaml", "-d", "x", "create_table"},
             {"PLANK_LOG=info/nomatch"},
             "",
             1,
             "",
             ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Segments of another size load fine but cannot be placed as they are.
TEST(InsertValuesSettings, OtherSegmentSizeIsWarned) {
  // The load succeeds and only warns, at PLANK_LOG=warn, that 2-page segments differ from the
  // 131072 pages the server reads.
  TempDir dir;
  std::string cfg = dir.write("cfg.yaml",
                              "general: {}\ninput: {}\noutput: {oid: 5, segment_size: 2}\n"
                              "table: {name: t, fields: {a: int}}\n");
  std::string data = dir.write("d.csv", "a\n1\n");
  CommandResult r = run_plank({"-c", cfg, "-d", data, "insert_values", "-o", dir.path().string()}, {"PLANK_LOG=warn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(mask_timestamps(r.err),
            " TS WARN  plank > output.segment_size is 2 pages: the server reads segment files of 131072 pages only, "
            "so these files cannot be placed as they are\n");
}

// The process is forked directly because its stdout must be a pipe whose reader is already closed.
// That setup is not available through run_plank.
TEST(CreateTableOutput, ClosedPipeIsAReportedFailure) {
  TempDir dir;
  std::string cfg = dir.write("cfg.yaml", kConfig);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // the reader has gone before anything is written
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  pid_t pid = fork();
  // The child maps stdout to the dead pipe and stderr to a pipe the parent reads.
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    // With PLANK_LOG unset, the default logging still prints the error report being checked.
    unsetenv("PLANK_LOG");
    execl(PLANK_BINARY, PLANK_BINARY, "-c", cfg.c_str(), "-d", "x", "create_table", nullptr);
    // Reached only if execl fails. _exit leaves the child without running the test framework's
    // exit handlers.
    _exit(127);
  }
  // The parent closes its write ends so that read sees end of file once the child exits.
  close(fds[1]);
  close(err_pipe[1]);
  std::string err;
  char buffer[4096];
  // stderr is drained before waitpid, so a child blocked on a full stderr pipe cannot deadlock the
  // test.
  for (ssize_t n; (n = read(err_pipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, n);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A normal exit is required. A write to the closed pipe must surface as the Broken pipe report,
  // not end the process by a signal.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(mask_timestamps(err),
            " TS ERROR plank > Failed to create SQL-script\nCaused by:\n  -> Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace plank::testing
