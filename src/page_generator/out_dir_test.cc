/*
 * Tests of the output directory's lock and stale-file removal: each test builds files in a fresh
 * temporary "out" directory and then checks which names remain. The fixture's remove() locks the
 * directory and removes the stale files of the given nodes in one step, and releases the lock
 * before it returns. Other tests cover the lock's exclusion, a missing directory, descriptors kept
 * clear of standard input, and prepare_output_directory's choice of relations from the
 * configuration.
 */
#include "page_generator/out_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include "page_generator/writer.h"

namespace plank {
namespace {

namespace fs = std::filesystem;

class OutDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty temporary path would turn out() into the relative "out", so the tests would write
    // into the working directory.
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    fs::create_directory(out());
  }

  fs::path out() const { return root_ / "out"; }
  // Only names are checked, except for the symbolic link's target, whose text is read back.
  void touch(const fs::path& path, const std::string& text = "old") const { std::ofstream(path) << text; }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    // The listing does not recurse, and it shows links and directories as entries without
    // following them.
    for (const auto& e : fs::directory_iterator(out())) found.push_back(e.path().filename());
    // Sorted so that comparisons do not depend on the directory's order.
    std::sort(found.begin(), found.end());
    return found;
  }
  std::expected<void, OutDirError> remove(std::vector<uint32_t> nodes) const {
    // The lock lives only for this call, so the tests' later lock attempts and listings see it
    // released.
    auto dir = OutputDirectory::lock(out());
    if (!dir) return std::unexpected(std::move(dir.error()));
    return dir->remove_stale_files(nodes);
  }

  testing::TempDir tmp_;
  fs::path root_;
};

TEST_F(OutDirTest, RemovesExactlyTheFilesOfTheNodes) {
  // Each of these is N, N.k with k a number without a leading zero, N_vm, N_vm.k, the manifest or
  // its temporary file.
  const std::vector<std::string> stale = {"16384",
                                          "16384.1",
                                          "16384.12",
                                          "16384_vm",
                                          "16384_vm.3",
                                          "16387",
                                          "16387.200",
                                          "plank-manifest.yaml",
                                          "plank-manifest.yaml.tmp"};
  // Near misses: a prefix or extension of the node number, segment 0 or a leading zero, an empty
  // or non-numeric suffix, other forks, another node, and other manifest names.
  const std::vector<std::string> kept = {"1638",
                                         "163840",
                                         "16384.0",
                                         "16384.01",
                                         "16384.",
                                         "16384.1a",
                                         "16384.1.tmp",
                                         "16384._vm",
                                         "16384_fsm",
                                         "16384_init",
                                         "16384_vm.0",
                                         "16384_vm.",
                                         "16384_vm1",
                                         "16384_vmx",
                                         "x16384",
                                         "16385",
                                         "16384.x",
                                         "16387_fsm",
                                         "plank-manifest.yaml.bak",
                                         "plank-manifest"};
  for (const auto& name : stale) touch(out() / name);
  for (const auto& name : kept) touch(out() / name);
  // 16385 lies between the two nodes and must still be kept.
  ASSERT_TRUE(remove({16384, 16387}));
  std::vector<std::string> sorted_kept = kept;
  std::sort(sorted_kept.begin(), sorted_kept.end());
  EXPECT_EQ(names(), sorted_kept);
}

TEST_F(OutDirTest, SymbolicLinkIsRemovedNotItsTarget) {
  touch(root_ / "target", "keep me");
  fs::create_symlink(root_ / "target", out() / "16384");
  // A dangling link must be removed too.
  fs::create_symlink(root_ / "missing", out() / "16384.1");
  fs::create_directory(root_ / "elsewhere");
  // A link to a directory is removed as a link and is not an IsDirectory error.
  fs::create_directory_symlink(root_ / "elsewhere", out() / "16384.2");
  ASSERT_TRUE(remove({16384}));
  EXPECT_TRUE(names().empty());
  std::ifstream in(root_ / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  EXPECT_TRUE(fs::is_directory(root_ / "elsewhere"));
}

TEST_F(OutDirTest, FifoIsRemovedWithoutOpeningIt) {
  // A FIFO opened without O_NONBLOCK blocks until a writer comes, so removal must work on the name
  // alone.
  ASSERT_EQ(mkfifo((out() / "16384_vm").c_str(), 0600), 0);
  ASSERT_TRUE(remove({16384}));
  EXPECT_TRUE(names().empty());
}

TEST_F(OutDirTest, DirectoryOfAFileNameIsAnErrorAndNothingIsRemoved) {
  touch(out() / "16384");
  touch(out() / "plank-manifest.yaml");
  // The check covers every name before anything goes, even the manifest that would otherwise be
  // removed first.
  fs::create_directory(out() / "16384.1");
  touch(out() / "16384.1" / "inside");
  auto removed = remove({16384});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), OutDirError::Kind::IsDirectory);
  EXPECT_EQ(error_report(removed.error()),
            "cannot replace \"" + (out() / "16384.1").string() + "\" with a segment file: it is a directory");
  EXPECT_EQ(names(), (std::vector<std::string>{"16384", "16384.1", "plank-manifest.yaml"}));
  EXPECT_TRUE(fs::exists(out() / "16384.1" / "inside"));
}

TEST_F(OutDirTest, SecondLockIsRefusedUntilTheFirstIsReleased) {
  auto first = OutputDirectory::lock(out());
  ASSERT_TRUE(first);
  touch(out() / "16384.1");
  {
    // A trailing slash names the same directory, and the error message keeps the path as it was
    // given.
    auto second = OutputDirectory::lock(out().string() + "/");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), OutDirError::Kind::InUse);
    EXPECT_EQ(error_report(second.error()),
              "output directory \"" + out().string() + "/\" is in use by another plank run");
  }
  // A refused lock removes nothing.
  EXPECT_TRUE(fs::exists(out() / "16384.1"));
  { OutputDirectory moved = std::move(*first); }  // released with its last holder
  EXPECT_TRUE(OutputDirectory::lock(out()));
}

TEST_F(OutDirTest, MissingDirectoryIsLeftToTheWriters) {
  auto dir = OutputDirectory::lock(root_ / "missing");
  ASSERT_TRUE(dir);
  // Success with nothing removed and no directory created.
  EXPECT_TRUE(dir->remove_stale_files(std::vector<uint32_t>{16384}));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// With standard input closed, neither the locked directory nor a segment
// file may take its number: the CSV reader would read them as input.
TEST_F(OutDirTest, DescriptorsStayClearOfStandardStreams) {
  // Every assertion comes after standard input is restored, so a failing check never leaves the
  // process without it.
  const int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  close(STDIN_FILENO);
  auto dir = OutputDirectory::lock(out());
  // F_GETFD fails on a closed descriptor, so -1 means the lock did not take number 0.
  const bool stdin_free_after_lock = fcntl(STDIN_FILENO, F_GETFD) == -1;
  FileSystem file_system;
  // Number 0 is still free here, so this shows whether the writer's file keeps clear of it.
  const int fd = file_system.create_new(out() / "16384");
  dup2(saved, STDIN_FILENO);
  close(saved);
  if (fd >= 0) close(fd);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(stdin_free_after_lock);
  EXPECT_GT(fd, STDERR_FILENO);
}

TEST_F(OutDirTest, PrepareRemovesTheConfiguredRelationsOnly) {
  // 100 is the table, 200_vm the TOAST table's visibility map, 300.2 a large-object segment; 400
  // belongs to no configured relation.
  for (const char* name : {"100", "100.1", "200_vm", "300.2", "400"}) touch(out() / name);
  OutputConfig output;
  output.oid = 100;
  output.toast_oid = 200;
  output.lob_oid = 300;
  {
    auto dir = prepare_output_directory(out(), output);
    ASSERT_TRUE(dir);
    EXPECT_EQ(names(), std::vector<std::string>{"400"});
    // The first result still holds the lock, so this call fails, with the OutDirError as the cause
    // of a DirectLoader error.
    auto busy = prepare_output_directory(out(), output);
    ASSERT_FALSE(busy);
    EXPECT_EQ(error_report(busy.error()), "Direct loader terminated with error\nCaused by:\n  -> output directory \"" +
                                              out().string() + "\" is in use by another plank run");
  }
  // The lock was released when the scope closed.
  touch(out() / "100.1");
  output.toast_oid.reset();
  output.lob_oid.reset();
  touch(out() / "200");
  // Without TOAST and large objects only node 100's files go, so "200" stays.
  ASSERT_TRUE(prepare_output_directory(out(), output));
  EXPECT_EQ(names(), (std::vector<std::string>{"200", "400"}));
}

}  // namespace
}  // namespace plank
