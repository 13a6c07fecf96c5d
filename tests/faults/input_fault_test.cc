// Inputs and outputs that are not what plank expects: a data path that is a
// directory, a FIFO whose writer stops early, files it may not read or write,
// closed standard streams, a 100 MB field and a record of 1,000 columns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/plank_run.h"
#include "faults/bounded_run.h"

namespace plank::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string config(int columns = 0) {
  std::string text =
      "general: {threads: 2}\ninput: {delimiter: \",\"}\noutput:\n  oid: 16384\n  toast_oid: 16387\n"
      "table:\n  name: t\n  fields:\n";
  if (columns == 0) return text + "    id: integer\n    name: text [nullable]\n";
  for (int i = 0; i < columns; ++i) text += "    c" + std::to_string(i) + ": integer [nullable]\n";
  return text;
}

class Input : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fs::permissions(dir_.path(), fs::perms::all);
    fs::create_directory(out());
    cfg_ = dir_.write("cfg.yaml", config());
  }
  fs::path out() const { return dir_.path() / "out"; }
  // `command` is "validate" or "insert_values".
  std::vector<std::string> args(const std::string& data, const std::string& command,
                                const std::string& cfg = {}) const {
    std::vector<std::string> a{"-c", cfg.empty() ? cfg_ : cfg, "-d", data, command};
    if (command == "insert_values") a.insert(a.end(), {"-o", out().string()});
    return a;
  }

  TempDir dir_;
  std::string cfg_;
};

const char* const kCommands[] = {"validate", "insert_values"};

TEST_F(Input, DataPathIsADirectory) {
  const std::string data = (dir_.path() / "out").string();
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    BoundedRun run;
    run.args = args(data, command);
    Outcome o = run_bounded(run);
    ASSERT_TRUE(o.ended_with(1)) << o.describe();
    EXPECT_TRUE(contains(o.err, "CSV read error\n  -> Is a directory (os error 21)") ||
                contains(o.err, "CSV read error\nCaused by:\n  -> Is a directory (os error 21)"))
        << o.err;
  }
}

// The FIFO's writer sends part of the input and closes it in the middle of a
// record: the input simply ends there, as a file would.
TEST_F(Input, FifoClosedEarly) {
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    BoundedRun run;
    run.args = args(fifo.string(), command);
    run.during = [&](int) {
      // Waits (bounded) for plank to open its end, then writes and closes.
      for (int i = 0; i < 3000; ++i) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          const std::string part = "id,name\n1,first\n2,sec";
          EXPECT_EQ(write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
          close(fd);
          return;
        }
        usleep(10000);
      }
      ADD_FAILURE() << "plank never opened the FIFO";
    };
    Outcome o = run_bounded(run);
    ASSERT_TRUE(o.ended_with(0)) << o.describe();
  }
  EXPECT_EQ(fs::file_size(out() / "16384"), 8192u);
}

// Root reads and writes everything, so these run as nobody.
TEST_F(Input, UnreadableDataFile) {
  const std::string data = dir_.write("data.csv", "id,name\n1,a\n");
  fs::permissions(data, fs::perms::none);
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    BoundedRun run;
    run.args = args(data, command);
    run.unprivileged = true;
    Outcome o = run_bounded(run);
    if (o.status == 126 || o.status == 127) GTEST_SKIP() << "cannot run plank as nobody here: " << o.describe();
    ASSERT_TRUE(o.ended_with(1)) << o.describe();
    EXPECT_TRUE(contains(o.err, "Failed to open table file\nCaused by:\n  -> Permission denied (os error 13)"))
        << o.err;
  }
}

TEST_F(Input, OutputDirectoryNotWritable) {
  const std::string data = dir_.write("data.csv", "id,name\n1,a\n");
  fs::permissions(out(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  BoundedRun run;
  run.args = args(data, "insert_values");
  run.unprivileged = true;
  Outcome o = run_bounded(run);
  if (o.status == 126 || o.status == 127) GTEST_SKIP() << "cannot run plank as nobody here: " << o.describe();
  ASSERT_TRUE(o.ended_with(1)) << o.describe();
  EXPECT_TRUE(contains(o.err, "Failed to create file " + (out() / "16384").string() +
                                  "\nCaused by:\n  -> Permission denied (os error 13)"))
      << o.err;
}

TEST_F(Input, StandardInputClosed) {
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    BoundedRun run;
    run.args = args("-", command);
    run.in = BoundedRun::Stream::Closed;
    Outcome o = run_bounded(run);
    ASSERT_TRUE(o.ended_with(1)) << o.describe();
    EXPECT_TRUE(contains(o.err, "Bad file descriptor (os error 9)")) << o.err;
  }
}

// create_table with nowhere to write its script.
TEST_F(Input, StandardOutputFailsForCreateTable) {
  struct Case {
    const char* name;
    BoundedRun::Stream out;
    const char* target;  // opened for writing as standard output, or nullptr
    const char* cause;
  };
  const Case cases[] = {
      {"closed", BoundedRun::Stream::Closed, nullptr, "Bad file descriptor (os error 9)"},
      {"full device", BoundedRun::Stream::Fd, "/dev/full", "No space left on device (os error 28)"},
      {"broken pipe", BoundedRun::Stream::Fd, nullptr, "Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedRun run;
    run.args = {"-c", cfg_, "-d", "x", "create_table"};
    run.out = c.out;
    int pipe_fds[2] = {-1, -1};
    if (c.target) {
      run.stdout_fd = open(c.target, O_WRONLY | O_CLOEXEC);
    } else if (c.out == BoundedRun::Stream::Fd) {
      ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
      close(pipe_fds[0]);  // nobody will read
      run.stdout_fd = pipe_fds[1];
    }
    Outcome o = run_bounded(run);
    if (run.stdout_fd >= 0) close(run.stdout_fd);
    ASSERT_TRUE(o.ended_with(1)) << o.describe();
    EXPECT_TRUE(contains(o.err, std::string("ERROR plank > Failed to create SQL-script\nCaused by:\n  -> ") + c.cause))
        << o.err;
  }
}

// A 100 MB field goes to TOAST; validate and insert_values both take it.
TEST_F(Input, FieldOfOneHundredMegabytes) {
  const std::string data = (dir_.path() / "big.csv").string();
  {
    std::ofstream f(data, std::ios::binary);
    f << "id,name\n1,";
    const std::string block(1 << 20, 'z');
    for (int i = 0; i < 100; ++i) f << block;
    f << "\n2,small\n";
  }
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    BoundedRun run;
    run.args = args(data, command);
    run.bound = 300s;
    Outcome o = run_bounded(run);
    ASSERT_TRUE(o.ended_with(0)) << o.describe();
  }
  // 100 MiB in chunks of 1996 bytes, four chunk rows to a page.
  const uintmax_t chunks = ((100u << 20) + 1995) / 1996;
  EXPECT_EQ(fs::file_size(out() / "16387"), (chunks + 3) / 4 * 8192);
}

TEST_F(Input, RecordOfOneThousandColumns) {
  const std::string cfg = dir_.write("wide.yaml", config(1000));
  std::string csv;
  for (int i = 0; i < 1000; ++i) csv += (i ? ",c" : "c") + std::to_string(i);
  csv += "\n";
  for (int r = 0; r < 20; ++r) {
    for (int i = 0; i < 1000; ++i) csv += (i ? "," : "") + ((i + r) % 7 ? std::to_string(i * r) : std::string());
    csv += "\n";
  }
  const std::string data = dir_.write("wide.csv", csv);
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    BoundedRun run;
    run.args = args(data, command, cfg);
    Outcome o = run_bounded(run);
    ASSERT_TRUE(o.ended_with(0)) << o.describe();
  }
  // 20 rows of about 3.5 KiB each: two to a page.
  EXPECT_EQ(fs::file_size(out() / "16384"), 10u * 8192);
}

}  // namespace
}  // namespace plank::testing
