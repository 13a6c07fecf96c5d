// Faults from outside: a disk that fills up or refuses writes, inputs that
// fail, vanish or cannot be opened, closed standard streams, huge fields and
// wide records. Every run must end by itself, within its bound, with the
// exit status and report that plank promises, and never by a signal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cli/plank_run.h"
#include "faults/bounded_run.h"

namespace plank::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHead = " ERROR plank > Direct loader terminated with error\nCaused by:\n";

std::string config(const std::string& general = "threads: 2", const std::string& output_extra = {}) {
  return "general: {" + general + "}\ninput: {delimiter: \",\"}\noutput:\n  oid: 16384\n  toast_oid: 16387\n" +
         output_extra + "table:\n  name: t\n  fields:\n    id: integer\n    name: text [nullable]\n";
}

// The header and `n` rows of about 40 bytes; row `bad` (from 1), if any, has
// an id that is not a number.
std::string rows(int n, int bad = 0) {
  std::string csv = "id,name\n";
  csv.reserve(static_cast<size_t>(n) * 40);
  for (int i = 1; i <= n; ++i)
    csv += (i == bad ? std::string("x") : std::to_string(i)) + ",the name of row number " + std::to_string(i) + "\n";
  return csv;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

class Fault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fs::permissions(dir_.path(), fs::perms::all);  // reachable when a run drops root
    fs::create_directory(out());
  }
  fs::path out() const { return dir_.path() / "out"; }
  std::string file(const std::string& name, const std::string& text) const { return dir_.write(name, text); }
  std::vector<std::string> load_args(const std::string& cfg, const std::string& data) const {
    return {"-c", cfg, "-d", data, "insert_values", "-o", out().string()};
  }

  TempDir dir_;
};

// A segment write that fails with EFBIG in the middle of a load: the writer
// names its file, the partial page written before stays, and the workers
// still sending to it are released.
TEST_F(Fault, FileSizeLimitFailsTheWriterMidLoad) {
  BoundedRun run;
  run.args = load_args(file("cfg.yaml", config()), file("data.csv", rows(100000)));
  run.file_size_limit = 3 * 8192 + 4096;
  Outcome o = run_bounded(run);
  ASSERT_TRUE(o.ended_with(1)) << o.describe();
  EXPECT_TRUE(contains(o.err, kHead)) << o.err;
  EXPECT_TRUE(contains(o.err, "Failed to write page in file " + (out() / "16384").string() + "\nCaused by:\n  -> File too large (os error 27)"))
      << o.err;
  EXPECT_EQ(size_of(out() / "16384"), 3u * 8192 + 4096);
}

// A full disk under one relation: the other relation's writer still writes
// every page it receives, and its file stays whole.
TEST_F(Fault, FullDiskForTheTableLeavesTheToastFileWhole) {
  std::string csv = "id,name\n";
  for (int i = 1; i <= 400; ++i) csv += std::to_string(i) + "," + std::string(9000, 'a' + i % 26) + "\n";
  fs::create_symlink("/dev/full", out() / "16384");
  BoundedRun run;
  run.args = load_args(file("cfg.yaml", config()), file("data.csv", csv));
  Outcome o = run_bounded(run);
  ASSERT_TRUE(o.ended_with(1)) << o.describe();
  EXPECT_TRUE(contains(o.err, "Failed to write page in file " + (out() / "16384").string() +
                                  "\nCaused by:\n  -> No space left on device (os error 28)"))
      << o.err;
  const uintmax_t toast = size_of(out() / "16387");
  EXPECT_GT(toast, 0u);
  EXPECT_EQ(toast % 8192, 0u);
}

// The segment written before the disk filled up stays as it was.
TEST_F(Fault, FullDiskAtTheSecondSegmentKeepsTheFirst) {
  fs::create_symlink("/dev/full", out() / "16384.1");
  BoundedRun run;
  run.args = load_args(file("cfg.yaml", config("threads: 1", "  segment_size: 2\n")), file("data.csv", rows(20000)));
  Outcome o = run_bounded(run);
  ASSERT_TRUE(o.ended_with(1)) << o.describe();
  EXPECT_TRUE(contains(o.err, "Failed to write page in file " + (out() / "16384.1").string())) << o.err;
  EXPECT_EQ(size_of(out() / "16384"), 2u * 8192);
}

// The table's writer waits on a FIFO nobody reads until every worker is
// blocked on its full page channel and the reader on the chunk channel;
// then the FIFO is opened and closed at once, the write fails with EPIPE,
// and everyone blocked must be released.
TEST_F(Fault, WorkersBlockedOnAFullChannelAreReleased) {
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, out() / "16384");
  bool blocked = false;
  BoundedRun run;
  run.args = load_args(file("cfg.yaml", config()), file("data.csv", rows(400000)));
  run.during = [&](int pid) {
    blocked = wait_until_blocked(pid, 700ms, 60s);
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  };
  Outcome o = run_bounded(run);
  EXPECT_TRUE(blocked) << "the load never stood still";
  ASSERT_TRUE(o.ended_with(1)) << o.describe();
  EXPECT_TRUE(contains(o.err, "Failed to write page in file " + (out() / "16384").string() +
                                  "\nCaused by:\n  -> Broken pipe (os error 32)"))
      << o.err;
  EXPECT_TRUE(contains(o.err, "Failed to pass Varnel RawPage in writer internal channel.")) << o.err;
}

// Standard input as a non-blocking pipe that stays open: once the rows in
// it are read, read(2) fails with EAGAIN, a read error in the middle of the
// input. `rows_text` goes into the pipe first (up to its 1 MiB capacity).
class StdinPipe {
 public:
  explicit StdinPipe(const std::string& rows_text, bool fail_at_end) {
    if (pipe2(fds_, O_CLOEXEC) != 0) return;
    fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
    size_t put = 0;
    while (put < rows_text.size()) {
      ssize_t n = write(fds_[1], rows_text.data() + put, rows_text.size() - put);
      if (n <= 0) break;
      put += static_cast<size_t>(n);
    }
    if (fail_at_end) {
      fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    } else {
      close(fds_[1]);
      fds_[1] = -1;
    }
  }
  ~StdinPipe() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int read_end() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(Fault, ReadErrorInTheMiddleOfTheInput) {
  StdinPipe in(rows(5000), true);
  BoundedRun run;
  run.args = load_args(file("cfg.yaml", config()), "-");
  run.in = BoundedRun::Stream::Fd;
  run.stdin_fd = in.read_end();
  Outcome o = run_bounded(run);
  ASSERT_TRUE(o.ended_with(1)) << o.describe();
  EXPECT_TRUE(contains(o.err, kHead)) << o.err;
  EXPECT_TRUE(contains(o.err, "Failed to load raw tuple\nCaused by:\n  -> CSV read error\n"
                              "  -> Resource temporarily unavailable (os error 11)"))
      << o.err;
  // The rows read before the error were stored.
  EXPECT_GT(size_of(out() / "16384"), 0u);
}

// Every combination of a failing reader, a failing worker and a failing
// writer ends the process: no thread waits for ever on a full channel or on
// one whose other side is gone.
struct Combination {
  const char* name;
  bool reader, worker, writer;
};

class FaultCombination : public Fault, public ::testing::WithParamInterface<Combination> {};

TEST_P(FaultCombination, EndsWithTheReport) {
  const Combination& c = GetParam();
  StdinPipe in(rows(20000, c.worker ? 3000 : 0), c.reader);
  BoundedRun run;
  run.args = load_args(file("cfg.yaml", config("threads: 2, chunk_size: 50")), "-");
  run.in = BoundedRun::Stream::Fd;
  run.stdin_fd = in.read_end();
  if (c.writer) run.file_size_limit = 3 * 8192;
  run.bound = 60s;
  Outcome o = run_bounded(run);
  ASSERT_TRUE(o.ended_with(1)) << o.describe();
  EXPECT_TRUE(contains(o.err, kHead)) << o.err;
  // Which failure gets reported first depends on timing; at least one of
  // the injected ones is, and nothing else went wrong.
  const bool reader = contains(o.err, "Resource temporarily unavailable");
  const bool worker = contains(o.err, "Failed to parse row");
  const bool writer = contains(o.err, "File too large");
  EXPECT_TRUE((c.reader && reader) || (c.worker && worker) || (c.writer && writer)) << o.err;
  EXPECT_TRUE((!reader || c.reader) && (!worker || c.worker) && (!writer || c.writer)) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultCombination,
                         ::testing::Values(Combination{"Reader", true, false, false},
                                           Combination{"Worker", false, true, false},
                                           Combination{"Writer", false, false, true},
                                           Combination{"ReaderWorker", true, true, false},
                                           Combination{"ReaderWriter", true, false, true},
                                           Combination{"WorkerWriter", false, true, true},
                                           Combination{"All", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plank::testing
