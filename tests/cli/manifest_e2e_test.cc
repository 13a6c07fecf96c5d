// The manifest insert_values leaves in its output directory: there, exact and
// matching the files after a successful load; never there after a load that
// failed or was killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "cli/plank_run.h"
#include "manifest/manifest.h"

namespace plank::testing {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The toast and large-object relations are configured; `output_extra` adds
// keys to `output`.
std::string config(const std::string& general, const std::string& output_extra = {}) {
  return "general: {" + general +
         "}\ninput: {delimiter: \",\"}\noutput:\n  oid: 16384\n  toast_oid: 16387\n  lob_oid: 16390\n"
         "  lob_columns: [doc]\n" +
         output_extra +
         "table:\n  name: \"it's \\\"t\\\"\"\n  fields:\n    id: integer\n    name: text [nullable]\n"
         "    doc: bytea [nullable]\n"
         "lob_free_oids_vec: {oids: [[100000, 199999]]}\n";
}

CommandResult load(const TempDir& dir, const std::string& cfg_text, const std::string& csv) {
  std::string cfg = dir.write("cfg.yaml", cfg_text);
  std::string data = dir.write("data.csv", csv);
  fs::create_directories(dir.path() / "out");
  return run_plank({"-c", cfg, "-d", data, "insert_values", "-o", (dir.path() / "out").string()});
}

fs::path manifest_path(const TempDir& dir) { return dir.path() / "out" / "plank-manifest.yaml"; }
fs::path tmp_path(const TempDir& dir) { return dir.path() / "out" / "plank-manifest.yaml.tmp"; }

const std::string kHead = "format: 1\nplank_version: \"1.7.0\"\ntable: \"it's \\\"t\\\"\"\n";

TEST(Manifest, EmptyLoadListsEveryRelationWithoutFiles) {
  TempDir dir;
  CommandResult r = load(dir, config("checksum: false"), "id,name,doc\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(manifest_path(dir)),
            kHead +
                "segment_size: 131072\nchecksums: false\nrows: 0\ntoast_values: 0\nlarge_objects: 0\nrelations:\n"
                "  - role: table\n    node: 16384\n    files: []\n"
                "  - role: toast\n    node: 16387\n    files: []\n"
                "  - role: large_objects\n    node: 16390\n    files: []\n");
}

TEST(Manifest, SmallLoadIsExact) {
  const std::string map_line = "      - {name: \"16384_vm\", fork: vm, segment: 0, size: 8192, pages: 1}\n";
  for (const bool map : {true, false}) {
    TempDir dir;
    const std::string output = map ? "" : "  visibility_map: false\n";
    CommandResult r = load(dir, config("threads: 1", output), "id,name,doc\n1,a,\n2,b,\n3,,\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(manifest_path(dir)),
              kHead +
                  "segment_size: 131072\nchecksums: true\nrows: 3\ntoast_values: 0\nlarge_objects: 0\nrelations:\n"
                  "  - role: table\n    node: 16384\n    files:\n"
                  "      - {name: \"16384\", fork: main, segment: 0, size: 8192, pages: 1}\n" +
                  (map ? map_line : "") +
                  "  - role: toast\n    node: 16387\n    files: []\n"
                  "  - role: large_objects\n    node: 16390\n    files: []\n");
  }
}

// Several segments in every relation, several threads: the counts are the
// load's, and every file in the directory is listed with its size.
TEST(Manifest, ListsEveryFileWithItsSize) {
  TempDir dir;
  // An old manifest and a stale temporary file from an interrupted write.
  dir.write("out/plank-manifest.yaml", "old");
  dir.write("out/plank-manifest.yaml.tmp", "old");
  std::string csv = "id,name,doc\n";
  uint64_t rows = 0, toasted = 0, objects = 0;
  uint32_t seed = 1;
  // Letters that do not compress: the value goes out of line whole.
  auto noise = [&seed](size_t n) {
    std::string text(n, ' ');
    for (char& c : text) c = static_cast<char>('a' + (seed = seed * 1103515245 + 12345) / 65536 % 26);
    return text;
  };
  for (int i = 1; i <= 3000; ++i, ++rows) {
    const bool is_long = i % 7 == 0;
    const bool has_doc = i % 3 == 0;
    toasted += is_long;
    objects += has_doc;
    csv += std::to_string(i) + "," + (is_long ? noise(9000) : "short " + std::to_string(i)) + "," +
           (has_doc ? "\\x" + std::string(3000, 'f') : "") + "\n";
  }
  CommandResult r = load(dir, config("threads: 2, chunk_size: 50", "  segment_size: 3\n"), csv);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(fs::exists(tmp_path(dir)));

  const std::string text = read_file(manifest_path(dir));
  EXPECT_TRUE(text.starts_with(kHead + "segment_size: 3\nchecksums: true\nrows: " + std::to_string(rows) +
                               "\ntoast_values: " + std::to_string(toasted) +
                               "\nlarge_objects: " + std::to_string(objects) + "\nrelations:\n"))
      << text;
  auto manifest = parse_manifest(text);
  ASSERT_TRUE(manifest) << error_report(*manifest.error());
  EXPECT_EQ(to_yaml(*manifest), text);

  std::map<std::string, uintmax_t> on_disk;
  for (const auto& e : fs::directory_iterator(dir.path() / "out"))
    if (e.path().filename() != "plank-manifest.yaml") on_disk[e.path().filename()] = e.file_size();
  std::map<std::string, uintmax_t> listed;
  ASSERT_EQ(manifest->relations.size(), 3u);
  for (const ManifestRelation& relation : manifest->relations) {
    EXPECT_GT(relation.files.size(), 2u) << relation.role;  // several segments, and the map
    for (const ManifestFile& file : relation.files) {
      listed[file.name] = file.size;
      EXPECT_EQ(file.size, file.pages * 8192) << file.name;
    }
  }
  EXPECT_EQ(listed, on_disk);
}

TEST(Manifest, FailedLoadLeavesNone) {
  TempDir dir;
  ASSERT_EQ(load(dir, config("threads: 1"), "id,name,doc\n1,a,\n").status, 0);
  ASSERT_TRUE(fs::exists(manifest_path(dir)));
  CommandResult r = load(dir, config("threads: 1"), "id,name,doc\n1,a,\nx,b,\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(manifest_path(dir)));
  EXPECT_FALSE(fs::exists(tmp_path(dir)));
}

// A load still reading its input when it is killed: the earlier load's
// manifest is gone and none takes its place.
TEST(Manifest, KilledLoadLeavesNone) {
  TempDir dir;
  ASSERT_EQ(load(dir, config("threads: 1"), "id,name,doc\n1,a,\n").status, 0);
  ASSERT_TRUE(fs::exists(manifest_path(dir)));
  const std::string cfg = dir.write("cfg.yaml", config("threads: 1"));
  const std::string out = (dir.path() / "out").string();

  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    unsetenv("PLANK_LOG");
    execl(PLANK_BINARY, PLANK_BINARY, "-c", cfg.c_str(), "-d", "-", "insert_values", "-o", out.c_str(), nullptr);
    _exit(127);
  }
  close(in[0]);
  std::string rows = "id,name,doc\n";
  for (int i = 1; i <= 100000; ++i) rows += std::to_string(i) + ",row " + std::to_string(i) + ",\n";
  signal(SIGPIPE, SIG_IGN);  // a load that ended early shows as a short write
  // Returns once the load has taken in all but a pipe's worth.
  const bool sent = write(in[1], rows.data(), rows.size()) == static_cast<ssize_t>(rows.size());
  // The input stays open: the load cannot finish.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(manifest_path(dir)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(in[1]);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the load ended before it was killed";
  EXPECT_FALSE(fs::exists(manifest_path(dir)));
  EXPECT_FALSE(fs::exists(tmp_path(dir)));
}

}  // namespace
}  // namespace plank::testing
