#include "page_generator/writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include "page/visibility_map.h"

namespace plank {
namespace {

namespace fs = std::filesystem;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  // Writers only create new files: a load clears the directory first.
  void clear() const {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
  }

  // Sends `count` empty pages through a writer and returns its result.
  std::expected<void, LoaderError> write_pages(size_t count, WriterSettings settings, FileSystem* file_system = nullptr,
                                               std::function<void(RawPage&, size_t)> edit = {},
                                               WriterStats* stats = nullptr) {
    auto [tx, rx] = make_channel<RawPage>(4);
    std::expected<void, LoaderError> result;
    std::thread writer([&, rx = std::move(rx)]() mutable {
      result = file_system ? run_writer(std::move(rx), settings, *file_system, stats)
                           : run_writer(std::move(rx), settings, stats);
    });
    for (size_t i = 0; i < count; ++i) {
      RawPage page;
      if (edit) edit(page, i);
      if (!tx.send(std::move(page))) break;  // the writer has gone
    }
    tx.reset();
    writer.join();
    return result;
  }

  WriterSettings settings(uint64_t segment_size = 131072, bool checksum = true, bool visibility_map = true) {
    return WriterSettings{segment_size, 16384, dir_, checksum, visibility_map};
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static uint16_t checksum_at(const std::string& file, size_t page) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(page * 8192 + 8));
    uint8_t b[2] = {};
    in.read(reinterpret_cast<char*>(b), 2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
  }

  testing::TempDir tmp_;
  fs::path dir_;
};

TEST_F(WriterTest, SegmentsAreNamedAndFilledInBlockOrder) {
  WriterStats stats;
  ASSERT_TRUE(write_pages(5, settings(2), nullptr, {}, &stats));
  EXPECT_EQ(files(), (std::vector<std::string>{"16384", "16384.1", "16384.2", "16384_vm"}));
  EXPECT_EQ(fs::file_size(dir_ / "16384"), 2u * 8192);
  EXPECT_EQ(fs::file_size(dir_ / "16384.1"), 2u * 8192);
  EXPECT_EQ(fs::file_size(dir_ / "16384.2"), 8192u);
  EXPECT_EQ(stats.pages, 5u);
  EXPECT_EQ(stats.files, 3u);
  EXPECT_EQ(stats.vm_pages, 1u);
  EXPECT_EQ(stats.vm_files, 1u);
  // Empty pages checksum to 0xEFE5 as block 0 and 0xEFE4 as block 1: block
  // numbers continue across segment files.
  EXPECT_EQ(checksum_at((dir_ / "16384").string(), 0), 0xEFE5);
  EXPECT_EQ(checksum_at((dir_ / "16384").string(), 1), 0xEFE4);
  EXPECT_NE(checksum_at((dir_ / "16384.1").string(), 0), 0xEFE5);
}

TEST_F(WriterTest, ExactlyOneSegmentThenASuffixedOne) {
  ASSERT_TRUE(write_pages(3, settings(3, true, false)));
  EXPECT_EQ(files(), std::vector<std::string>{"16384"});
  clear();
  ASSERT_TRUE(write_pages(4, settings(3, true, false)));
  EXPECT_EQ(files(), (std::vector<std::string>{"16384", "16384.1"}));
  EXPECT_EQ(fs::file_size(dir_ / "16384.1"), 8192u);
}

TEST_F(WriterTest, NoPagesNoFile) {
  ASSERT_TRUE(write_pages(0, settings()));
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Whatever holds a segment's name when the writer gets to it was put there
// during the load: the writer neither writes through it nor waits on it.
TEST_F(WriterTest, ExistingNameIsNeverOpened) {
  const fs::path outside = dir_ / "outside";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"regular file", [](const fs::path& p) { std::ofstream(p) << "old"; }},
      {"symbolic link", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
      {"dangling symbolic link", [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    std::ofstream(outside) << "outside";
    c.make(dir_ / "16384.1");
    auto result = write_pages(3, settings(2));
    ASSERT_FALSE(result);
    EXPECT_EQ(error_report(result.error()), "Failed to create file " + (dir_ / "16384.1").string() +
                                                "\nCaused by:\n  -> something else created this file during the load; "
                                                "it is left as it is\n  -> File exists (os error 17)");
    EXPECT_EQ(fs::file_size(dir_ / "16384"), 2u * 8192);
    EXPECT_EQ(fs::file_size(outside), 7u);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  }
}

TEST_F(WriterTest, FilesAreCreatedWithMode0666BeforeUmask) {
  mode_t old = umask(022);
  auto result = write_pages(1, settings());
  umask(old);
  ASSERT_TRUE(result);
  EXPECT_EQ(fs::status(dir_ / "16384").permissions(), fs::perms(0644));
}

TEST_F(WriterTest, ChecksumOffLeavesZero) {
  ASSERT_TRUE(write_pages(1, settings(131072, false)));
  EXPECT_EQ(checksum_at((dir_ / "16384").string(), 0), 0);
}

TEST_F(WriterTest, MissingDirectoryIsCreateFile) {
  WriterSettings s = settings();
  s.out_dir = dir_ / "missing";
  auto result = write_pages(2, s);
  ASSERT_FALSE(result);
  EXPECT_EQ(error_report(result.error()), "Failed to create file " + (dir_ / "missing" / "16384").string() +
                                              "\nCaused by:\n  -> No such file or directory (os error 2)");
}

TEST_F(WriterTest, BadPageVersionIsPageInitialize) {
  auto result = write_pages(1, settings(), nullptr, [](RawPage& page, size_t) { page.bytes()[18] = 0x05; });
  ASSERT_FALSE(result);
  EXPECT_EQ(
      error_report(result.error()),
      "Unable to initialize data page\nCaused by:\n  -> Checksum calculation error\n  -> Possibly encrypted block");
}

// Writes in small pieces, interrupting every other call, or fails on demand.
class FlakyFileSystem : public FileSystem {
 public:
  size_t piece = 1000;
  int fail_errno = 0;  // fail every write with this errno
  bool accept_nothing = false;
  size_t calls = 0;
  ssize_t writev(int fd, const iovec* parts, int count) override {
    ++calls;
    if (fail_errno) {
      errno = fail_errno;
      return -1;
    }
    if (accept_nothing) return 0;
    if (calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    // At most `piece` bytes, which may end in the middle of any part.
    std::vector<iovec> cut;
    for (size_t left = piece; count > 0 && left > 0; ++parts, --count) {
      cut.push_back(iovec{parts->iov_base, std::min(parts->iov_len, left)});
      left -= cut.back().iov_len;
    }
    return FileSystem::writev(fd, cut.data(), static_cast<int>(cut.size()));
  }
};

TEST_F(WriterTest, InterruptedAndPartialWritesAreContinued) {
  auto read_file = [&] { return WriterTest::read_file(dir_ / "16384"); };
  // Distinct pages, so a byte written twice or skipped shows.
  auto mark = [](RawPage& page, size_t i) { page.bytes()[8000] = static_cast<uint8_t>(i + 1); };
  ASSERT_TRUE(write_pages(40, settings(), nullptr, mark));
  const std::string expected = read_file();
  ASSERT_EQ(expected.size(), 40u * 8192);
  for (size_t piece : {1000u, 5000u, 20000u}) {
    SCOPED_TRACE(piece);
    clear();
    FlakyFileSystem flaky;
    flaky.piece = piece;
    ASSERT_TRUE(write_pages(40, settings(), &flaky, mark));
    EXPECT_TRUE(read_file() == expected);
    EXPECT_GT(flaky.calls, 40u * 8192 / piece);
  }
}

TEST_F(WriterTest, FailedWriteIsWritePageWithPath) {
  FlakyFileSystem full;
  full.fail_errno = ENOSPC;
  auto result = write_pages(2, settings(), &full);
  ASSERT_FALSE(result);
  EXPECT_EQ(error_report(result.error()), "Failed to write page in file " + (dir_ / "16384").string() +
                                              "\nCaused by:\n  -> No space left on device (os error 28)");
}

TEST_F(WriterTest, WriteAcceptingNothingFails) {
  FlakyFileSystem stuck;
  stuck.accept_nothing = true;
  auto result = write_pages(1, settings(), &stuck);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause()->message(), "failed to write whole buffer");
}

// The map pages written: the map of the pages the writer wrote, every map page
// checksummed as its own block of the fork, segmented like the main fork.
TEST_F(WriterTest, VisibilityMapCoversEveryPageWritten) {
  std::array<uint8_t, kPageSize> expected;
  for (bool checksum : {true, false}) {
    SCOPED_TRACE(checksum);
    clear();
    ASSERT_TRUE(write_pages(7, settings(131072, checksum)));
    build_visibility_map_page(expected, 0, 7, checksum);
    EXPECT_TRUE(read_file(dir_ / "16384_vm") == std::string(expected.begin(), expected.end()));
  }
  clear();
  ASSERT_TRUE(write_pages(2, settings(131072, true, false)));
  EXPECT_EQ(files(), std::vector<std::string>{"16384"});
}

// Writes nothing to disk; keeps what goes into map files and, per file, the
// order of the calls that matter for durability.
class RecordingFileSystem : public FileSystem {
 public:
  struct Call {
    char op;  // 'w' write, 'b' start write-back, 's' sync, 'c' close
    uint64_t offset = 0, bytes = 0;
  };
  // Fails the first `op` on a file whose name ends in `fail_file` with `fail_errno`.
  char fail_op = 0;
  std::string fail_file;
  int fail_errno = 0;

  std::map<std::string, std::vector<Call>> calls;  // by file name, in creation order of names
  std::vector<std::string> created;
  std::map<std::string, std::string> map_bytes;

  ~RecordingFileSystem() override {
    for (auto& [fd, name] : open_) ::close(fd);
  }
  int create_new(const fs::path& path) override {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    open_[fd] = path.filename();
    created.push_back(path.filename());
    return fd;
  }
  ssize_t writev(int fd, const iovec* parts, int count) override {
    if (fails(fd, 'w')) return -1;
    uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
      if (open_[fd].find("_vm") != std::string::npos)
        map_bytes[open_[fd]].append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
      bytes += parts[i].iov_len;
    }
    auto& list = calls[open_[fd]];
    list.push_back({'w', size_[fd], bytes});
    size_[fd] += bytes;
    return static_cast<ssize_t>(bytes);
  }
  int sync_file_range(int fd, off_t offset, off_t bytes, unsigned flags) override {
    EXPECT_EQ(flags, unsigned{SYNC_FILE_RANGE_WRITE});
    if (fails(fd, 'b')) return -1;
    calls[open_[fd]].push_back({'b', static_cast<uint64_t>(offset), static_cast<uint64_t>(bytes)});
    return 0;
  }
  int fdatasync(int fd) override {
    if (fails(fd, 's')) return -1;
    calls[open_[fd]].push_back({'s'});
    return 0;
  }
  int close(int fd) override {
    const std::string name = open_[fd];
    open_.erase(fd);
    ::close(fd);
    calls[name].push_back({'c'});
    if (fails_name(name, 'c')) return -1;
    return 0;
  }
  // The operations on `name` as letters, e.g. "wwbws c".
  std::string ops(const std::string& name) {
    std::string out;
    for (const Call& c : calls[name]) out += c.op;
    return out;
  }

 private:
  bool fails(int fd, char op) { return fails_name(open_[fd], op); }
  bool fails_name(const std::string& name, char op) {
    if (op != fail_op || !name.ends_with(fail_file)) return false;
    fail_op = 0;
    errno = fail_errno;
    return true;
  }
  std::map<int, std::string> open_;
  std::map<int, uint64_t> size_;
};

// Two map pages need a relation of more than 32672 pages; with one page a
// segment the map has two files too.
TEST_F(WriterTest, VisibilityMapSpansPagesAndSegments) {
  RecordingFileSystem recording;
  WriterStats stats;
  const uint64_t pages = kHeapBlocksPerMapPage + 1;
  ASSERT_TRUE(write_pages(pages, settings(1), &recording, {}, &stats));
  EXPECT_EQ(stats.files, pages);
  EXPECT_EQ(stats.vm_files, 2u);
  EXPECT_EQ(stats.vm_pages, 2u);
  EXPECT_EQ(recording.created.back(), "16384_vm.1");
  EXPECT_EQ(recording.created[recording.created.size() - 2], "16384_vm");
  std::array<uint8_t, kPageSize> expected;
  build_visibility_map_page(expected, 0, pages, true);
  EXPECT_TRUE(recording.map_bytes["16384_vm"] == std::string(expected.begin(), expected.end()));
  build_visibility_map_page(expected, 1, pages, true);
  EXPECT_TRUE(recording.map_bytes["16384_vm.1"] == std::string(expected.begin(), expected.end()));
}

// Every file is synced, then closed, after its last write; write-back is
// started along the way on consecutive ranges of at least kWritebackBytes
// that end at what has been written.
TEST_F(WriterTest, EveryFileIsSyncedBeforeItIsClosed) {
  RecordingFileSystem recording;
  const uint64_t pages_per_segment = 3 * kWritebackBytes / kPageSize + 100;  // three ranges and a rest
  ASSERT_TRUE(write_pages(pages_per_segment + 5, settings(pages_per_segment), &recording));
  EXPECT_EQ(recording.created, (std::vector<std::string>{"16384", "16384.1", "16384_vm"}));
  for (const std::string& name : recording.created) {
    SCOPED_TRACE(name);
    std::string ops = recording.ops(name);
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(ops.substr(ops.size() - 2), "sc");
    EXPECT_EQ(ops.find_first_of("sc"), ops.size() - 2);
    uint64_t written = 0, started = 0;
    for (const auto& call : recording.calls[name]) {
      if (call.op == 'w') written += call.bytes;
      if (call.op != 'b') continue;
      EXPECT_EQ(call.offset, started);
      EXPECT_GE(call.bytes, kWritebackBytes);
      EXPECT_EQ(call.offset + call.bytes, written);
      started += call.bytes;
    }
    if (name == "16384") {
      EXPECT_EQ(std::count(ops.begin(), ops.end(), 'b'), 3);
    }
  }
}

// A file that cannot be synced, closed or written back is a write error of
// that file, and a failed run writes no map; write-back that the system does
// not offer is left to the sync.
TEST_F(WriterTest, SyncFailuresAreWriteErrorsOfTheirFile) {
  const std::string main = (dir_ / "16384").string(), vm = (dir_ / "16384_vm").string();
  const uint64_t big = 2 * kWritebackBytes / kPageSize;
  struct Case {
    char op;
    const char* file;
    int code;
    uint64_t pages;
    std::string report;  // empty: the load succeeds
  } cases[] = {
      {'s', "16384", EIO, 3,
       "Failed to write page in file " + main +
           "\nCaused by:\n  -> cannot sync the file to disk\n  -> Input/output error (os error 5)"},
      {'s', "_vm", ENOSPC, 3,
       "Failed to write page in file " + vm +
           "\nCaused by:\n  -> cannot sync the file to disk\n  -> No space left on device (os error 28)"},
      {'c', "16384", EIO, 3,
       "Failed to write page in file " + main +
           "\nCaused by:\n  -> cannot close the file\n  -> Input/output error (os error 5)"},
      {'b', "16384", EIO, big,
       "Failed to write page in file " + main +
           "\nCaused by:\n  -> cannot start writing the file to disk\n  -> Input/output error (os error 5)"},
      {'b', "16384", ENOSYS, big, ""},
      {'b', "16384", EINTR, big, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.op << " " << c.file << " " << c.code);
    RecordingFileSystem recording;
    recording.fail_op = c.op;
    recording.fail_file = c.file;
    recording.fail_errno = c.code;
    auto result = write_pages(c.pages, settings(), &recording);
    if (c.report.empty()) {
      ASSERT_TRUE(result) << error_report(result.error());
      const std::string ops = recording.ops("16384");
      EXPECT_TRUE(ops.ends_with("sc"));
      // Not offered: never asked again. Interrupted: asked again later.
      EXPECT_EQ(ops.find('b') == std::string::npos, c.code == ENOSYS) << ops;
      EXPECT_EQ(recording.created.back(), "16384_vm");
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(error_report(result.error()), c.report);
    // The map comes after the pages, and only after they all were synced.
    const std::vector<std::string> created = std::string(c.file) == "_vm"
                                                 ? std::vector<std::string>{"16384", "16384_vm"}
                                                 : std::vector<std::string>{"16384"};
    EXPECT_EQ(recording.created, created);
  }
}

// A run that fails writes no map and syncs nothing: its output is not used.
TEST_F(WriterTest, FailedRunWritesNoMap) {
  RecordingFileSystem recording;
  recording.fail_op = 'w';
  recording.fail_file = "16384";
  recording.fail_errno = ENOSPC;
  ASSERT_FALSE(write_pages(2, settings(), &recording));
  EXPECT_EQ(recording.created, std::vector<std::string>{"16384"});
  EXPECT_EQ(recording.ops("16384"), "c");
}

}  // namespace
}  // namespace plank
