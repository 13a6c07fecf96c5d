// insert_values failure paths and file layout, checked on the files and the
// reports (the server round trip is in e2e/insert_values_server_test.cc).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/plank_run.h"

namespace plank::testing {
namespace {

namespace fs = std::filesystem;

// output_extra lands inside the output mapping, so it must be indented two spaces and end with a
// newline.
std::string config(const std::string& general, const std::string& output_extra = {}) {
  return "general: {" + general + "}\ninput: {delimiter: \",\"}\noutput:\n  oid: 16384\n" + output_extra +
         "table:\n  name: t\n  fields:\n    id: integer\n    name: text [nullable]\n";
}

// Row i is "i,row number i". The header "id,name" counts toward the input but is not a row.
std::string rows(int n, int from = 1) {
  std::string csv = "id,name\n";
  for (int i = from; i < from + n; ++i) csv += std::to_string(i) + ",row number " + std::to_string(i) + "\n";
  return csv;
}

struct LoadRun {
  CommandResult result;
  std::vector<std::string> files;
};

LoadRun insert(const TempDir& dir, const std::string& cfg_text, const std::string& csv,
               const std::string& out = "out") {
  // Both the config and the data file are rewritten on each call, so a second insert in one
  // directory replaces them.
  std::string cfg = dir.write("cfg.yaml", cfg_text);
  std::string data = dir.write("data.csv", csv);
  // "out" is always created and always listed, even when the load is pointed elsewhere.
  // MissingOutputDirectory therefore sees an existing but untouched "out".
  fs::create_directories(dir.path() / "out");
  LoadRun run{run_plank({"-c", cfg, "-d", data, "insert_values", "-o", (dir.path() / out).string()}), {}};
  // The manifest of a successful load is checked in manifest_e2e_test.cc.
  if (fs::exists(dir.path() / "out"))
    for (const auto& e : fs::directory_iterator(dir.path() / "out"))
      if (e.path().filename() != "plank-manifest.yaml") run.files.push_back(e.path().filename());
  // Names sort bytewise: "16384" < "16384.1" < "16384_vm", because '.' comes before '_'. Tests
  // rely on the base segment first and maps last.
  std::sort(run.files.begin(), run.files.end());
  return run;
}

std::string report(const std::string& tail) {
  return " TS ERROR plank > Direct loader terminated with error\nCaused by:\n  -> " + tail + "\n";
}

TEST(InsertValuesFiles, SmallSegmentsAreNamedAndSized) {
  TempDir dir;
  // segment_size is in 8192-byte pages. Two pages per segment spread 2000 rows over at least three
  // segment files.
  LoadRun run = insert(dir, config("threads: 1", "  segment_size: 2\n"), rows(2000));
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  ASSERT_GE(run.files.size(), 4u);
  EXPECT_EQ(run.files[0], "16384");
  EXPECT_EQ(run.files[1], "16384.1");
  // The visibility map, one page for all of them, sorts last.
  ASSERT_EQ(run.files.back(), "16384_vm");
  EXPECT_EQ(fs::file_size(dir.path() / "out" / "16384_vm"), 8192u);
  run.files.pop_back();
  // Every segment but the last is exactly 2 pages. The last holds whatever remains, one or two
  // pages.
  for (size_t i = 0; i + 1 < run.files.size(); ++i)
    EXPECT_EQ(fs::file_size(dir.path() / "out" / run.files[i]), 2u * 8192) << run.files[i];
  uintmax_t last = fs::file_size(dir.path() / "out" / run.files.back());
  EXPECT_TRUE(last == 8192 || last == 16384);
}

TEST(InsertValuesFiles, HeaderOnlyWritesNothing) {
  TempDir dir;
  LoadRun run = insert(dir, config(""), "id,name\n");
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  // A header-only input writes no segment and no visibility map.
  EXPECT_TRUE(run.files.empty());
}

TEST(InsertValuesFiles, ChecksumOffLeavesItZero) {
  TempDir dir;
  LoadRun run = insert(dir, config("checksum: false"), rows(10));
  ASSERT_EQ(run.result.status, 0);
  std::ifstream in(dir.path() / "out" / "16384", std::ios::binary);
  char header[10];
  in.read(header, 10);
  // Bytes 8 and 9 of the first page are the checksum, which checksum: false leaves zero.
  EXPECT_EQ(header[8], 0);
  EXPECT_EQ(header[9], 0);
}

TEST(InsertValuesFailures, MissingDataFileCreatesNothing) {
  TempDir dir;
  std::string cfg = dir.write("cfg.yaml", config(""));
  fs::create_directory(dir.path() / "out");
  CommandResult r = run_plank(
      {"-c", cfg, "-d", (dir.path() / "none.csv").string(), "insert_values", "-o", (dir.path() / "out").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(mask_timestamps(r.err),
            " TS ERROR plank > Failed to open table file\nCaused by:\n  -> No such file or directory (os error 2)\n");
  // The data file is opened before any output is created, so the output directory stays empty.
  EXPECT_TRUE(fs::is_empty(dir.path() / "out"));
}

TEST(InsertValuesFailures, MissingOutputDirectory) {
  TempDir dir;
  LoadRun run = insert(dir, config(""), rows(3), "missing");
  EXPECT_EQ(run.result.status, 1);
  std::string path = (dir.path() / "missing" / "16384").string();
  std::string entry = "Failed to create file " + path + "\nCaused by:\n  -> No such file or directory (os error 2)";
  // The same entry is nested twice: a captured list of one error whose cause is again that entry,
  // wrapped once more by the outer report.
  std::string inner = "Captured 1 error(s)\n#1: " + entry + "\n\nCaused by:\n  -> " + entry;
  EXPECT_EQ(mask_timestamps(run.result.err), report("Captured 1 error(s)\n#1: " + inner + "\n\n  -> " + inner));
}

TEST(InsertValuesFailures, BadRowIsOneCombinedEntry) {
  TempDir dir;
  // Two workers with one row per chunk still yield a single entry, for data row 3, whose id "x" is
  // not an integer.
  LoadRun run = insert(dir, config("threads: 2, chunk_size: 1"), "id,name\n1,a\nx,b\n3,c\n");
  EXPECT_EQ(run.result.status, 1);
  std::string entry =
      "Failed to parse row\nCaused by:\n  -> Line 0, row 3\n  -> Failed parsing of field id\n  -> Cannot to parse "
      "\"x\" as integer\n  -> invalid digit found in string";
  std::string inner = "Captured 1 error(s)\n#1: " + entry + "\n\nCaused by:\n  -> " + entry;
  EXPECT_EQ(mask_timestamps(run.result.err), report("Captured 1 error(s)\n#1: " + inner + "\n\n  -> " + inner));
}

TEST(InsertValuesFailures, FieldCountMismatchNamesColumnsThenFields) {
  TempDir dir;
  LoadRun run = insert(dir, config("threads: 1"), "id,name\n1,a,extra\n");
  EXPECT_EQ(run.result.status, 1);
  EXPECT_NE(
      run.result.err.find("Failed to parse row\nCaused by:\n  -> Source (\"2\") and tuple (\"3\") lengths mismatch."),
      std::string::npos)
      << run.result.err;
}

TEST(InsertValuesFailures, NoWorkersWithData) {
  TempDir dir;
  // With no workers the first chunk has no receiver, so the load fails on a closed channel before
  // any file is written.
  LoadRun run = insert(dir, config("threads: 0"), rows(1));
  EXPECT_EQ(run.result.status, 1);
  std::string entry =
      "Failed to pass `RecordChunk` in workers queue manager.\nCaused by:\n  -> sending on a closed channel";
  EXPECT_EQ(mask_timestamps(run.result.err), report("Captured 1 error(s)\n#1: " + entry + "\n\n  -> " + entry));
  EXPECT_TRUE(run.files.empty());
}

TEST(InsertValuesFailures, NoWorkersWithoutDataSucceeds) {
  TempDir dir;
  // Without rows, no chunk is ever sent, so the missing workers are never noticed.
  LoadRun run = insert(dir, config("threads: 0"), "id,name\n");
  EXPECT_EQ(run.result.status, 0) << run.result.err;
}

TEST(InsertValuesFailures, RowNeedingToastWithoutToastTable) {
  TempDir dir;
  // A 9000-byte text cannot fit in an 8192-byte page. It needs a toast table, and config gives no
  // toast_oid.
  std::string csv = "id,name\n1,short\n2," + std::string(9000, 'x') + "\n";
  LoadRun run = insert(dir, config("threads: 1"), csv);
  EXPECT_EQ(run.result.status, 1);
  EXPECT_NE(run.result.err.find("#1: Toast required, but no toast table OID provided\n"), std::string::npos)
      << run.result.err;
}

TEST(InsertValuesFailures, InvalidUtf8InTextFailsTheRecord) {
  TempDir dir;
  // The message shows the invalid byte 0xFF replaced by U+FFFD, written as EF BF BD. Index 2 is
  // the byte after "ab".
  LoadRun run = insert(dir, config("threads: 1"), "id,name\n1,ab\xff\n");
  EXPECT_EQ(run.result.status, 1);
  EXPECT_NE(
      run.result.err.find("-> Failed parsing of field name\n  -> Cannot to parse \"ab\xEF\xBF\xBD\" as text\n  -> "
                          "invalid UTF-8 near byte index 2"),
      std::string::npos)
      << run.result.err;
}

}  // namespace
}  // namespace plank::testing

// The output directory: what an earlier load left there, names taken by
// something else, and a directory locked by another run.
namespace plank::testing {
namespace {

std::string plank_load_report(const std::string& cause) {
  return " TS ERROR plank > Direct loader terminated with error\nCaused by:\n  -> " + cause + "\n";
}

TEST(InsertValuesOutputDirectory, SmallerSecondLoadLeavesNoStaleFiles) {
  TempDir dir;
  const std::string output = "  segment_size: 1\n  toast_oid: 16387\n";
  // Segments of one page plus a 9000-byte row make the first load leave extra segments and toast
  // files, 16387 and 16387.1.
  LoadRun first = insert(dir, config("threads: 1", output), rows(1000) + "1001," + std::string(9000, 'x') + "\n");
  ASSERT_EQ(first.result.status, 0) << first.result.err;
  ASSERT_GE(first.files.size(), 4u);
  for (const char* name : {"16384.1", "16384.2", "16387", "16387.1"})
    ASSERT_TRUE(fs::exists(dir.path() / "out" / name)) << name;
  // Stale maps and an unrelated file are planted to see which ones the next load removes.
  for (const char* name : {"16384_vm", "16384_vm.1", "16384_fsm", "notes.txt"})
    dir.write(std::string("out/") + name, "old");

  LoadRun second = insert(dir, config("threads: 1", output), rows(3));
  ASSERT_EQ(second.result.status, 0) << second.result.err;
  // The second load removes stale segments, toast files and 16384_vm.1. It keeps 16384_fsm and
  // notes.txt, and replaces 16384_vm with its own single page.
  EXPECT_EQ(second.files, (std::vector<std::string>{"16384", "16384_fsm", "16384_vm", "notes.txt"}));
  EXPECT_EQ(fs::file_size(dir.path() / "out" / "16384"), 8192u);
  EXPECT_EQ(fs::file_size(dir.path() / "out" / "16384_vm"), 8192u);  // this load's own map
}

TEST(InsertValuesOutputDirectory, SymbolicLinkNamedLikeASegmentIsReplacedNotFollowed) {
  TempDir dir;
  const std::string target = dir.write("precious", "not a table");
  fs::create_directory(dir.path() / "out");
  // The link points at a file outside the output directory, which must survive unchanged.
  fs::create_symlink(target, dir.path() / "out" / "16384");
  LoadRun run = insert(dir, config("threads: 1"), rows(5));
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(fs::symlink_status(dir.path() / "out" / "16384").type(), fs::file_type::regular);
  EXPECT_EQ(fs::file_size(dir.path() / "out" / "16384"), 8192u);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a table");
}

TEST(InsertValuesOutputDirectory, DirectoryNamedLikeASegmentStopsTheLoadBeforeAnyChange) {
  TempDir dir;
  // The directory check runs before any write, so the planted 3-byte "old" segment keeps its size.
  fs::create_directories(dir.path() / "out" / "16384.1");
  dir.write("out/16384", "old");
  LoadRun run = insert(dir, config("threads: 1"), rows(5));
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(mask_timestamps(run.result.err),
            plank_load_report("cannot replace \"" + (dir.path() / "out" / "16384.1").string() +
                              "\" with a segment file: it is a directory"));
  EXPECT_EQ(fs::file_size(dir.path() / "out" / "16384"), 3u);
}

TEST(InsertValuesOutputDirectory, DirectoryLockedByAnotherRunIsLeftAsItIs) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  dir.write("out/16384.1", "old");
  // The lock a running load holds on its directory.
  const int held = open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  LoadRun refused = insert(dir, config("threads: 1"), rows(5));
  // The lock is released right after the refused run, so the next insert can take it.
  close(held);
  EXPECT_EQ(refused.result.status, 1);
  EXPECT_EQ(mask_timestamps(refused.result.err),
            plank_load_report("output directory \"" + out.string() + "\" is in use by another plank run"));
  EXPECT_EQ(refused.files, std::vector<std::string>{"16384.1"});

  LoadRun after = insert(dir, config("threads: 1"), rows(5));
  EXPECT_EQ(after.result.status, 0) << after.result.err;
  // Once unlocked, the load removes the stale 16384.1 and writes its own files.
  EXPECT_EQ(after.files, (std::vector<std::string>{"16384", "16384_vm"}));
}

}  // namespace
}  // namespace plank::testing

namespace plank::testing {
namespace {

std::string lob_config(const std::string& output_extra, const std::string& top_extra) {
  // top_extra is added at the top level after the table mapping. It is where the free-OID settings
  // go.
  return "general: {threads: 1}\ninput: {delimiter: \",\"}\noutput:\n  oid: 16384\n  lob_columns: [doc]\n" +
         output_extra + "table:\n  name: t\n  fields:\n    id: integer\n    doc: bytea [nullable]\n" + top_extra;
}

TEST(InsertValuesLargeObjects, RunningOutOfOids) {
  TempDir dir;
  // Rows 1, 3 and 4 hold documents, three in all, but the free list covers only 100 to 101.
  std::string csv = "id,doc\n1,a\n2,\n3,b\n4,c\n";
  LoadRun run = insert(dir, lob_config("  lob_oid: 16390\n", "lob_free_oids_vec: {oids: [[100, 101]]}\n"), csv);
  EXPECT_EQ(run.result.status, 1);
  EXPECT_NE(run.result.err.find("#1: Out of free LOB oids\nCaused by:\n  -> Out of free lob oids\n"), std::string::npos)
      << run.result.err;
}

TEST(InsertValuesLargeObjects, NoGeneratorConfigured) {
  TempDir dir;
  // Neither lob_free_oids nor lob_free_oids_vec is given, so the first document finds no
  // generator.
  LoadRun run = insert(dir, lob_config("  lob_oid: 16390\n", ""), "id,doc\n1,a\n");
  EXPECT_EQ(run.result.status, 1);
  EXPECT_NE(run.result.err.find("#1: Out of free LOB oids\nCaused by:\n  -> Lob Oid Generator not supplied\n"),
            std::string::npos)
      << run.result.err;
}

TEST(InsertValuesLargeObjects, MissingOidsFileIsReportedBeforeLoading) {
  TempDir dir;
  LoadRun run =
      insert(dir, lob_config("  lob_oid: 16390\n", "lob_free_oids: /nonexistent/free.yaml\n"), "id,doc\n1,a\n");
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(mask_timestamps(run.result.err),
            " TS ERROR plank > Failed to create LOB oids generator\nCaused by:\n  -> Could not open Free LOB Oids "
            "file\n  -> No such file or directory (os error 2)\n");
}

TEST(InsertValuesLargeObjects, PagesWithoutALargeObjectWriter) {
  // Without lob_oid no writer takes large-object pages. A full page that
  // cannot be handed over is lost with a delayed message for the object being
  // written; a last page that still holds rows ends the load.
  auto csv = [](int rows) {
    std::string text = "id,doc\n";
    for (int i = 1; i <= rows; ++i) text += std::to_string(i) + "," + std::string(2048, 'a' + i) + "\n";
    return text;
  };
  const std::string config = lob_config("", "lob_free_oids_vec: {oids: [[100, 199]]}\n");
  {
    TempDir dir;
    // Two documents do not fill a page, so the last page still holds rows and the load fails.
    LoadRun run = insert(dir, config, csv(2));
    EXPECT_EQ(run.result.status, 1);
    EXPECT_NE(run.result.err.find("#1: Failed to pass Varnel RawPage in writer internal channel.\nCaused by:\n  -> "
                                  "sending on a closed channel\n"),
              std::string::npos)
        << run.result.err;
  }
  {
    TempDir dir;
    // Three objects fill a page; the fourth cannot hand it over and stops, and
    // the last page is then empty, so the load itself ends normally.
    LoadRun run = insert(dir, config, csv(4));
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err,
              "Reporting 1 delayed messages:\n"
              "Large Object with OID = 103 segment write failure, reason: Failed to pass Varnel RawPage in writer "
              "internal channel.\nCaused by:\n  -> sending on a closed channel\n\n");
  }
}

// A quoted field still open at the end of the input (a truncated file or
// pipe) fails the load, naming the record, instead of loading the rest of the
// input as one value.
TEST(InsertValuesFailures, UnclosedQuoteAtTheEndFailsTheLoad) {
  TempDir dir;
  const std::string csv = rows(3) + "4,\"row number 4\n5,row number 5\n";
  // The byte offset is where record 4 starts, right after the header and three rows. Line numbers
  // count the header; record numbers do not.
  const std::string error =
      "CSV parse error: record 4 (line 5, byte " + std::to_string(rows(3).size()) + "): unterminated quoted field";
  LoadRun run = insert(dir, config("threads: 1"), csv);
  EXPECT_EQ(run.result.status, 1);
  EXPECT_NE(run.result.err.find(error), std::string::npos) << run.result.err;
  std::string cfg = dir.write("cfg.yaml", config(""));
  // "-d -" reads the same text from standard input, which must fail the same way.
  CommandResult piped =
      run_plank({"-c", cfg, "-d", "-", "insert_values", "-o", (dir.path() / "out").string()}, {}, csv);
  EXPECT_EQ(piped.status, 1);
  EXPECT_NE(piped.err.find(error), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace plank::testing
