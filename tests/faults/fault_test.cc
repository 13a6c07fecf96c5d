// Faults from outside: a disk that fills up or refuses writes, inputs that
// fail, vanish or cannot be opened, closed standard streams, huge fields and
// wide records. Every run must end by itself, within its bound, with the
// exit status and report that plank promises, and never by a signal.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A file system of `bytes` mounted on `dir`, in a mount namespace of the
// calling thread's own (inherited by the runs it starts), so that no mount
// outlives the test process; false where mounting is not permitted.
bool mount_small_disk(const fs::path& dir, size_t bytes) {
  static const bool own_namespace =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return own_namespace && mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
}

// Stops the threads of process `pid` that are named `name` where they are,
// leaving its other threads running, until resume(). Must be used from one
// thread: the tracer is the thread that stopped them.
class StoppedThreads {
 public:
  StoppedThreads(int pid, const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string thread_name;
      if (!std::getline(comm, thread_name) || thread_name != name) continue;
      const int tid = std::stoi(task.path().filename());
      if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
        refused_ = true;
        continue;
      }
      int status = 0;
      if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && waitpid(tid, &status, __WALL) == tid)
        tids_.push_back(tid);
      else
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    }
  }
  ~StoppedThreads() { resume(); }
  void resume() {
    for (int tid : tids_) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    tids_.clear();
  }
  size_t count() const { return tids_.size(); }
  bool refused() const { return refused_; }

 private:
  std::vector<int> tids_;
  bool refused_ = false;
};

// How many threads of process `pid` are named `name`.
size_t threads_named(int pid, const std::string& name) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    if (std::getline(comm, thread_name) && thread_name == name) ++n;
  }
  return n;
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
  EXPECT_TRUE(contains(o.err, "Failed to write page in file " + (out() / "16384").string() +
                                  "\nCaused by:\n  -> File too large (os error 27)"))
      << o.err;
  EXPECT_EQ(size_of(out() / "16384"), 3u * 8192 + 4096);
}

// The table's writer fails (its file reaches the size limit) while the
// TOAST table's stays under it: that writer still writes every page it
// receives, and its file stays whole.
TEST_F(Fault, FailingTableWriterLeavesTheToastFileWhole) {
  // Mostly short rows; every 1000th has a value that goes to TOAST.
  std::string csv = "id,name\n";
  for (int i = 1; i <= 20000; ++i)
    csv +=
        std::to_string(i) + "," + (i % 1000 == 1 ? std::string(9000, 'a' + i % 26) : "row " + std::to_string(i)) + "\n";
  constexpr uint64_t kLimit = 32 * 8192;
  BoundedRun run;
  run.args = load_args(file("cfg.yaml", config()), file("data.csv", csv));
  run.file_size_limit = kLimit;
  Outcome o = run_bounded(run);
  ASSERT_TRUE(o.ended_with(1)) << o.describe();
  EXPECT_TRUE(contains(o.err, "Failed to write page in file " + (out() / "16384").string() +
                                  "\nCaused by:\n  -> File too large (os error 27)"))
      << o.err;
  EXPECT_FALSE(contains(o.err, (out() / "16387").string())) << o.err;
  const uintmax_t toast = size_of(out() / "16387");
  EXPECT_GT(toast, 0u);
  EXPECT_LT(toast, kLimit);
  EXPECT_EQ(toast % 8192, 0u);
}

// The segment written before the disk filled up stays as it was.
TEST_F(Fault, FullDiskAtTheSecondSegmentKeepsTheFirst) {
  // Room for the first segment's two pages and one page more.
  if (!mount_small_disk(out(), 3 * 8192)) GTEST_SKIP() << "cannot mount a small file system here";
  struct Unmount {
    fs::path dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{out()};
  BoundedRun run;
  run.args = load_args(file("cfg.yaml", config("threads: 1", "  segment_size: 2\n")), file("data.csv", rows(20000)));
  Outcome o = run_bounded(run);
  ASSERT_TRUE(o.ended_with(1)) << o.describe();
  EXPECT_TRUE(contains(o.err, "Failed to write page in file " + (out() / "16384.1").string() +
                                  "\nCaused by:\n  -> No space left on device (os error 28)"))
      << o.err;
  EXPECT_EQ(size_of(out() / "16384"), 2u * 8192);
}

// The writers are held still until every worker is blocked on the full page
// channel and the reader on the chunk channel; then the table's file gets a
// size limit it is already past, the writers go on, the next write fails, and
// everyone blocked must be released.
TEST_F(Fault, WorkersBlockedOnAFullChannelAreReleased) {
  bool blocked = false, stopped = false, refused = false;
  BoundedRun run;
  run.args = load_args(file("cfg.yaml", config()), file("data.csv", rows(400000)));
  run.file_size_limit = uint64_t{1} << 40;  // none to speak of, but SIGXFSZ ignored
  run.during = [&](int pid) {
    for (int i = 0; i < 1000 && threads_named(pid, "writer") < 2; ++i) std::this_thread::sleep_for(10ms);
    StoppedThreads writers(pid, "writer");
    stopped = writers.count() == 2;
    refused = writers.refused();
    blocked = wait_until_blocked(pid, 700ms, 60s);
    const rlimit limit{1, 1};
    prlimit(pid, RLIMIT_FSIZE, &limit, nullptr);
  };
  Outcome o = run_bounded(run);
  if (refused) GTEST_SKIP() << "cannot stop a thread of another process here";
  EXPECT_TRUE(stopped) << "the writers were not held";
  EXPECT_TRUE(blocked) << "the load never stood still";
  ASSERT_TRUE(o.ended_with(1)) << o.describe();
  EXPECT_TRUE(contains(o.err, "Failed to write page in file " + (out() / "16384").string() +
                                  "\nCaused by:\n  -> File too large (os error 27)"))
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
  EXPECT_TRUE(contains(o.err,
                       "Failed to load raw tuple\nCaused by:\n  -> CSV read error\n"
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

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultCombination,
    ::testing::Values(Combination{"Reader", true, false, false}, Combination{"Worker", false, true, false},
                      Combination{"Writer", false, false, true}, Combination{"ReaderWorker", true, true, false},
                      Combination{"ReaderWriter", true, false, true}, Combination{"WorkerWriter", false, true, true},
                      Combination{"All", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO where a segment file goes is removed with the earlier load's
// files: the load neither waits on it nor writes into it.
TEST_F(Fault, FifoNamedLikeTheTableIsReplaced) {
  ASSERT_EQ(mkfifo((out() / "16384").c_str(), 0600), 0);
  BoundedRun run;
  run.args = load_args(file("cfg.yaml", config()), file("data.csv", rows(5)));
  run.bound = 30s;
  Outcome o = run_bounded(run);
  ASSERT_TRUE(o.ended_with(0)) << o.describe();
  EXPECT_EQ(fs::symlink_status(out() / "16384").type(), fs::file_type::regular);
  EXPECT_EQ(size_of(out() / "16384"), 8192u);
}

// A load holds its output directory for as long as it runs: a second one
// started meanwhile fails at once and changes nothing there, and the first
// still finishes.
TEST_F(Fault, SecondLoadIntoADirectoryInUseFails) {
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const std::string head = rows(3);
  ASSERT_EQ(write(input[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const std::string cfg = file("cfg.yaml", config());
  const std::string data = file("data.csv", rows(5));
  bool blocked = false, vm_kept = false;
  Outcome second;
  BoundedRun first;
  first.args = load_args(cfg, "-");
  first.in = BoundedRun::Stream::Fd;
  first.stdin_fd = input[0];
  first.bound = 60s;
  first.during = [&](int pid) {
    // Still reading its input, so past the lock and the clean-up.
    blocked = wait_until_blocked(pid, 300ms, 30s);
    // A stale map segment: a load that got the lock would remove it, and
    // this one never writes it (its map is one page, 16384_vm).
    std::ofstream(out() / "16384_vm.1") << "not this run's to remove";
    BoundedRun again;
    again.args = load_args(cfg, data);
    again.bound = 30s;
    second = run_bounded(again);
    vm_kept = fs::exists(out() / "16384_vm.1");
    close(input[1]);
  };
  Outcome o = run_bounded(first);
  close(input[0]);
  EXPECT_TRUE(blocked) << "the first load never waited for input";
  ASSERT_TRUE(second.ended_with(1)) << second.describe();
  EXPECT_TRUE(
      contains(second.err, " ERROR plank > Direct loader terminated with error\nCaused by:\n  -> output directory \"" +
                               out().string() + "\" is in use by another plank run\n"))
      << second.err;
  EXPECT_TRUE(vm_kept);
  ASSERT_TRUE(o.ended_with(0)) << o.describe();
  EXPECT_EQ(size_of(out() / "16384"), 8192u);
}

}  // namespace
}  // namespace plank::testing
