/*
 * Exercises place_files and its helpers against a throwaway data directory and load output that
 * each test builds under /tmp. The PlaceTest fixture writes the server side: the version file, a
 * control file with a valid CRC, and empty relation files. It also writes the load's segment files
 * and their manifest. It then calls place_files with a sink that keeps the emitted SQL in sql_.
 * snapshot() records all of PGDATA, so a test can show that every refusal or failed move leaves
 * the tree exactly as it was. check_manifest and after_placement_sql are tested on their own,
 * without any files.
 */
#include "place/place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "place/pg_control.h"

namespace plank {
namespace {

namespace fs = std::filesystem;

// kTable and kToast are the nodes config_ names for the table and its TOAST table, and kLob is the
// node the load wrote large objects under. kLargeObjectNode is the server file those large objects
// replace, which gives the mapping 2613 ← 20000 in the first test.
constexpr uint32_t kTable = 16384, kToast = 16387, kLob = 20000, kLargeObjectNode = 2613;

// One 8192-byte page per count, so page_bytes(2, 'a') is 16384 bytes of 'a'.
std::string page_bytes(size_t pages, char fill) { return std::string(pages * 8192, fill); }

void write_file(const fs::path& path, const std::string& bytes) {
  // Parents are created first so a case can drop a file anywhere in the tree, and trunc replaces
  // earlier content, which the refusal cases rely on to overwrite fixture files.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fills in only the fields placement reads, at their byte offsets: version at 8, state at 16,
// block size at 216, pages per segment at 220 and checksum version at 252. The CRC of the first
// 288 bytes goes at 288, so editing any of those bytes later, as the damaged-file case does at
// 220, makes the CRC disagree.
std::string control_file(uint32_t state, uint32_t relseg, uint32_t checksums) {
  std::string b(8192, '\0');
  auto put = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  put(8, kPgControlVersion15);
  put(16, state);
  put(216, 8192);
  put(220, relseg);
  put(252, checksums);
  put(288, crc32c(std::span(reinterpret_cast<const unsigned char*>(b.data()), 288)));
  return b;
}

// Names follow the server's layout: node, then "_vm" for the visibility map, then ".N" for segment
// N > 0. For example, (16384, "main", 2, 1) gives "16384.2" with 8192 bytes and 1 page.
ManifestFile segment_file(uint32_t node, const char* fork, uint64_t segment, uint64_t pages) {
  std::string name = std::to_string(node) + (std::string(fork) == "vm" ? "_vm" : "");
  if (segment > 0) name += "." + std::to_string(segment);
  return {name, fork, segment, pages * 8192, pages};
}

// A stopped cluster's data directory as far as placement looks at it (the
// version, the control file, database directories with the empty table, its
// TOAST table and pg_largeobject), and a finished load for it: segment size
// 2, the table in three main segments plus its map, TOAST in one segment,
// large objects in one.
class PlaceTest : public ::testing::Test {
 public:
  // mkdtemp replaces the XXXXXX, so every run gets its own root, which TearDown removes whole.
  void SetUp() override {
    char pattern[] = "/tmp/plank-place-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    pgdata_ = root_ / "pgdata";
    out_ = root_ / "out";
    db_ = pgdata_ / "base" / "5";
    write_file(pgdata_ / "PG_VERSION", "15\n");
    // State, 2 pages per segment and checksums on all agree with the manifest below, so the
    // unchanged fixture places successfully.
    write_file(pgdata_ / "global" / "pg_control", control_file(kDbShutdowned, 2, 1));
    // A second database directory that holds none of the three nodes, so the lookup has to pick
    // base/5.
    write_file(pgdata_ / "base" / "1" / "1259", "x");
    // The three relation files exist but are empty. Only the table gets mode 0640, so the test can
    // see that modes carry over per file.
    for (uint32_t node : {kTable, kToast, kLargeObjectNode}) write_file(db_ / std::to_string(node), "");
    ::chmod((db_ / std::to_string(kTable)).c_str(), 0640);
    // A free-space map beside the large-object file, which placement is expected to remove.
    write_file(db_ / (std::to_string(kLargeObjectNode) + "_fsm"), page_bytes(3, 'f'));
    // An unrelated file that must come through untouched.
    write_file(db_ / "1259", page_bytes(1, 'c'));

    manifest_.plank_version = "1.5.3";
    manifest_.table = "orders";
    manifest_.segment_size = 2;
    manifest_.checksums = true;
    manifest_.rows = 9;
    manifest_.toast_values = 1;
    manifest_.large_objects = 2;
    // With segment size 2, the table's main fork is 2 + 2 + 1 pages, and only the last segment is
    // short.
    manifest_.relations = {
        {"table",
         kTable,
         {segment_file(kTable, "main", 0, 2), segment_file(kTable, "main", 1, 2), segment_file(kTable, "main", 2, 1),
          segment_file(kTable, "vm", 0, 1)}},
        {"toast", kToast, {segment_file(kToast, "main", 0, 1)}},
        {"large_objects", kLob, {segment_file(kLob, "main", 0, 1)}},
    };
    // Fill letters follow manifest order, 'a' for 16384 through 'f' for 20000, so a file placed
    // under the wrong name shows as wrong content.
    char fill = 'a';
    for (const ManifestRelation& relation : manifest_.relations)
      for (const ManifestFile& file : relation.files) write_file(out_ / file.name, page_bytes(file.pages, fill++));
    write_manifest_file();

    config_.table.name = "orders";
    config_.table.fields = {{"id", PgType::of(PgTypeKind::BigInt), true},
                            {"photo", PgType::of(PgTypeKind::Bytea), false}};
    config_.output.oid = kTable;
    config_.output.toast_oid = kToast;
    config_.output.lob_oid = kLob;
    config_.output.lob_columns = {"photo"};
    config_.output.segment_size = 2;
    request_ = {out_, pgdata_, kLargeObjectNode, false};
  }
  void TearDown() override { fs::remove_all(root_); }

  // An ASSERT in a void helper only leaves the helper, so the caller goes on after a failed write.
  void write_manifest_file() { ASSERT_TRUE(write_manifest(out_, manifest_)); }

  std::expected<void, ErrorPtr> place(const EmitSql& emit = nullptr) {
    // Cleared first so that a refused placement can be told apart from one that emitted SQL.
    sql_.clear();
    return place_files(
        config_, request_, emit ? emit : [this](std::string_view sql) -> std::expected<void, ErrorPtr> {
          sql_ = sql;
          return {};
        });
  }

  // Every entry under PGDATA with its type, size, mode and bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(pgdata_)) {
      struct stat st;
      ::lstat(entry.path().c_str(), &st);
      std::string key = fs::relative(entry.path(), pgdata_).string();
      // Mode, size and, for regular files, the full bytes: any change of content, permission or
      // type makes two snapshots differ.
      entries[key] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) +
                     (S_ISREG(st.st_mode) ? " " + read_file(entry.path()) : "");
    }
    return entries;
  }

  fs::path root_, pgdata_, out_, db_;
  Manifest manifest_;
  Config config_;
  PlaceRequest request_;
  std::string sql_;
};

TEST_F(PlaceTest, PlacesEveryFileUnderTheServersNamesOwnerAndMode) {
  auto placed = place();
  ASSERT_TRUE(placed) << error_report(*placed.error());
  // Pairs of a server name and the load file whose bytes it must now hold. The large-object file
  // 2613 receives the load's 20000.
  const std::pair<const char*, std::string> expected[] = {
      {"16384", "16384"},       {"16384.1", "16384.1"}, {"16384.2", "16384.2"},
      {"16384_vm", "16384_vm"}, {"16387", "16387"},     {"2613", "20000"},
  };
  for (const auto& [server_name, out_name] : expected) {
    EXPECT_EQ(read_file(db_ / server_name), read_file(out_ / out_name)) << server_name;
    struct stat st;
    ASSERT_EQ(::stat((db_ / server_name).c_str(), &st), 0);
    // The table's files, including segments and a map the server did not have before, take the
    // 0640 that SetUp gave 16384. The rest are expected at 0644.
    EXPECT_EQ(st.st_mode & 07777, std::string(server_name).starts_with("16384") ? 0640u : 0644u) << server_name;
  }
  EXPECT_FALSE(fs::exists(db_ / "2613_fsm")) << "a stale map of the emptied relation stays";
  EXPECT_EQ(read_file(db_ / "1259"), page_bytes(1, 'c'));
  // No temporary name may be left behind after success.
  for (const auto& entry : fs::directory_iterator(db_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".plank-tmp-")) << entry.path();
  EXPECT_TRUE(fs::exists(out_ / "16384")) << "copying leaves the load's files";
  EXPECT_NE(sql_.find("REINDEX TABLE pg_largeobject;"), std::string::npos) << sql_;
}

TEST_F(PlaceTest, MoveTakesTheFilesOutOfTheOutputDirectory) {
  const std::string first = read_file(out_ / "16384");
  request_.move = true;
  auto placed = place();
  ASSERT_TRUE(placed) << error_report(*placed.error());
  EXPECT_EQ(read_file(db_ / "16384"), first);
  EXPECT_FALSE(fs::exists(out_ / "16384"));
  EXPECT_FALSE(fs::exists(out_ / "20000"));
}

TEST_F(PlaceTest, MoveAcrossFileSystemsCopies) {
  // The shared-memory file system is another device than the temporary
  // directory on most systems; where it is not, there is nothing to test.
  char pattern[] = "/dev/shm/plank-place-out-XXXXXX";
  struct stat here, there;
  // mkdtemp fails where /dev/shm does not exist, and then there is nothing to test.
  if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no shared-memory file system";
  fs::path other = pattern;
  ASSERT_EQ(::stat(root_.c_str(), &here), 0);
  ASSERT_EQ(::stat(other.c_str(), &there), 0);
  // Equal st_dev means a rename would succeed, so the copying path would never run.
  if (here.st_dev == there.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "one file system only";
  }
  // The load is copied to the other device and named as the output directory, so the move must
  // copy across devices.
  fs::copy(out_, other);
  request_.out_dir = other;
  request_.move = true;
  auto placed = place();
  EXPECT_TRUE(placed) << error_report(*placed.error());
  EXPECT_EQ(read_file(db_ / "16384.2"), read_file(other / "16384.2"));
  // Unlike a same-device move, the source files stay in place.
  EXPECT_TRUE(fs::exists(other / "16384.2")) << "a copy leaves the source";
  fs::remove_all(other);
}

// Each refusal names what it found and leaves PGDATA as it was.
TEST_F(PlaceTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(PlaceTest&)> arrange;
    const char* words;
  };
  // Each case has a name for failure messages, a change to a fresh fixture, and words the error
  // report must contain.
  const Case cases[] = {
      {"server running",
       [](PlaceTest& t) { write_file(t.pgdata_ / "postmaster.pid", std::to_string(getpid()) + "\n"); },
       "the server is running"},
      {"PostgreSQL 14", [](PlaceTest& t) { write_file(t.pgdata_ / "PG_VERSION", "14\n"); }, "says \"14\""},
      {"damaged control file",
       [](PlaceTest& t) {
         std::string c = control_file(kDbShutdowned, 2, 1);
         // Changes the pages-per-segment field after the CRC was computed, so only the CRC check
         // can catch it.
         c[220] = 3;
         write_file(t.pgdata_ / "global" / "pg_control", c);
       },
       "CRC"},
      {"crashed server", [](PlaceTest& t) { write_file(t.pgdata_ / "global" / "pg_control", control_file(6, 2, 1)); },
       "\"in production\""},
      {"segment size",
       [](PlaceTest& t) { write_file(t.pgdata_ / "global" / "pg_control", control_file(1, 131072, 1)); },
       "segment files of 131072 pages"},
      {"checksums off", [](PlaceTest& t) { write_file(t.pgdata_ / "global" / "pg_control", control_file(1, 2, 0)); },
       "data checksums off"},
      {"checksums missing",
       [](PlaceTest& t) {
         t.manifest_.checksums = false;
         t.write_manifest_file();
       },
       "general.checksum: false"},
      {"table not empty", [](PlaceTest& t) { write_file(t.db_ / "16384", page_bytes(1, 'z')); }, "has 8192 bytes"},
      {"TOAST table not empty", [](PlaceTest& t) { write_file(t.db_ / "16387", "z"); }, "has 1 bytes"},
      {"pg_largeobject not empty", [](PlaceTest& t) { write_file(t.db_ / "2613", "z"); }, "pg_largeobject"},
      {"segment beside the table", [](PlaceTest& t) { write_file(t.db_ / "16384.1", ""); }, "segment file there"},
      {"unlogged table", [](PlaceTest& t) { write_file(t.db_ / "16384_init", ""); }, "unlogged"},
      {"no manifest", [](PlaceTest& t) { fs::remove(t.out_ / "plank-manifest.yaml"); }, "did not finish"},
      {"listed file missing", [](PlaceTest& t) { fs::remove(t.out_ / "16384.1"); }, "16384.1\" is missing"},
      {"listed file changed", [](PlaceTest& t) { write_file(t.out_ / "16387", "short"); }, "has 5 bytes"},
      {"unlisted file", [](PlaceTest& t) { write_file(t.out_ / "16384.3", page_bytes(1, 'q')); },
       "holds 16384.3, which the manifest does not list"},
      {"other table", [](PlaceTest& t) { t.config_.table.name = "orders2"; }, "table.name is \"orders2\""},
      {"other TOAST node", [](PlaceTest& t) { t.config_.output.toast_oid = 16390; }, "toast 16390"},
      {"no --lob-node", [](PlaceTest& t) { t.request_.lob_node.reset(); }, "--lob-node"},
      {"lob node is the table", [](PlaceTest& t) { t.request_.lob_node = kTable; }, "--lob-node 16384"},
      {"no table file", [](PlaceTest& t) { fs::remove(t.db_ / "16384"); }, "no database directory"},
      {"table file twice", [](PlaceTest& t) { write_file(t.pgdata_ / "base" / "1" / "16384", ""); },
       "more than one database"},
      {"TOAST file elsewhere", [](PlaceTest& t) { fs::remove(t.db_ / "16387"); }, "same database directory"},
      {"NUL in the table name", [](PlaceTest& t) { t.config_.table.name = std::string("orders\0x", 8); }, "NUL byte"},
      {"not a data directory", [](PlaceTest& t) { t.request_.pgdata = t.root_ / "nowhere"; }, "nowhere"},
  };
  // Every case starts fresh: TearDown deletes the previous case's root and SetUp builds a new one.
  // gtest's own TearDown removes the last one.
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    c.arrange(*this);
    // Taken after arranging, so the comparison shows only what place_files changed.
    auto before = snapshot();
    auto placed = place();
    ASSERT_FALSE(placed) << c.name;
    std::string report = error_report(*placed.error());
    EXPECT_NE(report.find(c.words), std::string::npos) << c.name << ": " << report;
    EXPECT_EQ(snapshot(), before) << c.name;
    // No SQL may be emitted for a refused placement either.
    EXPECT_TRUE(sql_.empty()) << c.name;
  }
}

TEST_F(PlaceTest, AStaleProcessIdDoesNotCountAsARunningServer) {
  // A child that has exited and been reaped leaves a process id that names no running process,
  // unless the id is reused.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  // The second line names this PGDATA, as a server's pid file would, so only the dead process
  // makes the file stale.
  write_file(pgdata_ / "postmaster.pid", std::to_string(child) + "\n" + pgdata_.string() + "\n");
  auto placed = place();
  EXPECT_TRUE(placed) << error_report(*placed.error());
}

TEST_F(PlaceTest, AFailedMoveIsUndone) {
  // The temporary name of the second file is taken by a directory that
  // cannot be removed, after the first file was moved beside the server's.
  write_file(db_ / ".plank-tmp-16384.1" / "keep", "");
  request_.move = true;
  auto before = snapshot();
  auto placed = place();
  ASSERT_FALSE(placed);
  EXPECT_NE(error_report(*placed.error()).find("nothing was changed"), std::string::npos)
      << error_report(*placed.error());
  EXPECT_EQ(snapshot(), before);
  // With move set, the first file had left out_. It must be back with its original 2 pages of 'a'.
  EXPECT_EQ(read_file(out_ / "16384"), page_bytes(2, 'a')) << "the moved file went back";
}

TEST_F(PlaceTest, NoFileChangesWhenTheSqlCannotBeWritten) {
  auto before = snapshot();
  auto placed = place(
      [](std::string_view) -> std::expected<void, ErrorPtr> { return std::unexpected(make_error<OsError>(EPIPE)); });
  ASSERT_FALSE(placed);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(PlaceTest, TakesTheOwnerOfTheServersFile) {
  // Giving a file to another user needs root, so the test skips elsewhere.
  if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  ASSERT_EQ(::chown((db_ / "16384").c_str(), 4321, 4322), 0);
  auto placed = place();
  ASSERT_TRUE(placed) << error_report(*placed.error());
  // Segments and the map that placement creates take the owner and group of the server's 16384.
  for (const char* name : {"16384", "16384.2", "16384_vm"}) {
    struct stat st;
    ASSERT_EQ(::stat((db_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u) << name;
    EXPECT_EQ(st.st_gid, 4322u) << name;
  }
}

// These manifests use 2-page segments, so a full segment is 16384 bytes and only the last one may
// be shorter.
TEST(CheckManifest, RejectsFilesOutsideTheLayoutOfALoad) {
  Config config;
  config.table.name = "t";
  config.output.oid = 100;
  auto manifest_with = [](std::vector<ManifestFile> files) {
    Manifest m;
    m.table = "t";
    m.segment_size = 2;
    m.relations = {{"table", 100, std::move(files)}};
    return m;
  };
  // Each case breaks one rule: a path with separators, a file at the wrong node or segment
  // position, a short segment before another, a skipped segment, an oversized or non-page size, an
  // unsupported fork, and a main fork listed after its map.
  const std::pair<std::vector<ManifestFile>, const char*> cases[] = {
      {{{"../100", "main", 0, 8192, 1}}, "not a plain file name"},
      {{{"a/100", "main", 0, 8192, 1}}, "not a plain file name"},
      {{{"100.1", "main", 0, 8192, 1}}, "where 100 belongs"},
      {{{"101", "main", 0, 8192, 1}}, "where 100 belongs"},
      {{{"100", "main", 0, 8192, 1}, {"100.1", "main", 1, 8192, 1}}, "short of a full segment"},
      {{{"100", "main", 0, 16384, 2}, {"100.2", "main", 2, 8192, 1}}, "where 100.1 belongs"},
      {{{"100", "main", 0, 3 * 8192, 3}}, "not a segment file"},
      {{{"100", "main", 0, 100, 1}}, "not a segment file"},
      {{{"100_fsm", "fsm", 0, 8192, 1}}, "fork \"fsm\""},
      {{{"100_vm", "vm", 0, 8192, 1}, {"100", "main", 0, 8192, 1}}, "after the visibility map"},
  };
  for (const auto& [files, words] : cases) {
    auto checked = check_manifest(config, manifest_with(files));
    ASSERT_FALSE(checked) << words;
    EXPECT_NE(checked.error().find(words), std::string::npos) << checked.error();
  }
  // The accepted layout: a full first segment, a short last one, then the map.
  EXPECT_TRUE(check_manifest(
      config,
      manifest_with({{"100", "main", 0, 16384, 2}, {"100.1", "main", 1, 8192, 1}, {"100_vm", "vm", 0, 8192, 1}})));
}

TEST(AfterPlacementSql, ANameCannotEndTheQuotedBody) {
  Config config;
  // The name holds "$plank$", a single quote and a backslash, so the dollar tag, the literal and
  // the identifier quoting are all exercised.
  config.table.name = "x$plank$'\\";
  config.table.fields = {{"a\"b", PgType::of(PgTypeKind::Oid), false}};
  config.output.oid = 100;
  // "missing" is not among the fields, so it must produce no statement.
  config.output.lob_columns = {"a\"b", "missing"};
  Manifest manifest;
  manifest.rows = 7;
  std::string sql = after_placement_sql(config, manifest, {5, 2613});
  // "$plank$" occurs in the body through the table name, so the next free tag, "$plank1$", is
  // used.
  EXPECT_NE(sql.find("DO $plank1$\n"), std::string::npos) << sql;
  EXPECT_NE(sql.find("END\n$plank1$;\n"), std::string::npos) << sql;
  // The name is not a lower-case word, so it is quoted. The quoted text holds a backslash, so the
  // literal becomes an E-string with the quote and the backslash doubled.
  EXPECT_NE(sql.find("to_regclass(E'\"x$plank$''\\\\\"')"), std::string::npos) << sql;
  EXPECT_NE(sql.find("SELECT count(lo_create(\"a\"\"b\")) FROM \"x$plank$'\\\" WHERE \"a\"\"b\" IS NOT NULL;\n"),
            std::string::npos)
      << sql;
  EXPECT_EQ(sql.find("missing"), std::string::npos) << sql;
}

}  // namespace
}  // namespace plank
