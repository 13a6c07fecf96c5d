#include "page_generator/writer.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace plank {
namespace {

namespace fs = std::filesystem;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/plank-writer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Sends `count` empty pages through a writer and returns its result.
  std::expected<void, LoaderError> write_pages(size_t count, WriterSettings settings, FileSystem* file_system = nullptr,
                                               std::function<void(RawPage&, size_t)> edit = {}) {
    auto [tx, rx] = make_channel<RawPage>(4);
    std::expected<void, LoaderError> result;
    std::thread writer([&, rx = std::move(rx)]() mutable {
      result = file_system ? run_writer(std::move(rx), settings, *file_system) : run_writer(std::move(rx), settings);
    });
    for (size_t i = 0; i < count; ++i) {
      RawPage page;
      if (edit) edit(page, i);
      if (tx.send(std::move(page))) break;  // the writer has gone
    }
    tx.reset();
    writer.join();
    return result;
  }

  WriterSettings settings(uint64_t segment_size = 131072, bool checksum = true) {
    return WriterSettings{segment_size, 16384, dir_, checksum};
  }

  static uint16_t checksum_at(const std::string& file, size_t page) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(page * 8192 + 8));
    uint8_t b[2] = {};
    in.read(reinterpret_cast<char*>(b), 2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
  }

  fs::path dir_;
};

TEST_F(WriterTest, SegmentsAreNamedAndFilledInBlockOrder) {
  ASSERT_TRUE(write_pages(5, settings(2)));
  EXPECT_EQ(fs::file_size(dir_ / "16384"), 2u * 8192);
  EXPECT_EQ(fs::file_size(dir_ / "16384.1"), 2u * 8192);
  EXPECT_EQ(fs::file_size(dir_ / "16384.2"), 8192u);
  EXPECT_FALSE(fs::exists(dir_ / "16384.3"));
  // Empty pages checksum to 0x1D2E as block 0 and 0x1D2D as block 1: block
  // numbers continue across segment files.
  EXPECT_EQ(checksum_at((dir_ / "16384").string(), 0), 0x1D2E);
  EXPECT_EQ(checksum_at((dir_ / "16384").string(), 1), 0x1D2D);
  EXPECT_NE(checksum_at((dir_ / "16384.1").string(), 0), 0x1D2E);
}

TEST_F(WriterTest, ExactlyOneSegmentThenASuffixedOne) {
  ASSERT_TRUE(write_pages(3, settings(3)));
  EXPECT_FALSE(fs::exists(dir_ / "16384.1"));
  ASSERT_TRUE(write_pages(4, settings(3)));
  EXPECT_EQ(fs::file_size(dir_ / "16384.1"), 8192u);
}

TEST_F(WriterTest, NoPagesNoFile) {
  ASSERT_TRUE(write_pages(0, settings()));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(WriterTest, ExistingFileIsTruncated) {
  std::ofstream(dir_ / "16384") << std::string(100000, 'x');
  ASSERT_TRUE(write_pages(1, settings()));
  EXPECT_EQ(fs::file_size(dir_ / "16384"), 8192u);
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
  EXPECT_EQ(error_report(result.error()),
            "Unable to initialize data page\nCaused by:\n  -> Checksum calculation error\n  -> Possibly encrypted block");
}

// Writes in small pieces, interrupting every other call, or fails on demand.
class FlakyFileSystem : public FileSystem {
 public:
  size_t piece = 1000;
  int fail_errno = 0;        // fail every write with this errno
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
  auto read_file = [&] {
    std::ifstream in(dir_ / "16384", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Distinct pages, so a byte written twice or skipped shows.
  auto mark = [](RawPage& page, size_t i) { page.bytes()[8000] = static_cast<uint8_t>(i + 1); };
  ASSERT_TRUE(write_pages(40, settings(), nullptr, mark));
  const std::string expected = read_file();
  ASSERT_EQ(expected.size(), 40u * 8192);
  for (size_t piece : {1000u, 5000u, 20000u}) {
    SCOPED_TRACE(piece);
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

}  // namespace
}  // namespace plank
