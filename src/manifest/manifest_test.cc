/*
 * Tests the manifest module. to_yaml is checked against a fixed text, and parsing is checked by
 * round trips. A table of edited texts must each be refused as Invalid with a given fragment of
 * the report. File tests in a temporary directory cover replacing an existing manifest, a leftover
 * symlink under the temporary name, and read and write errors that name the file.
 */
#include "manifest/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace plank {
namespace {

namespace fs = std::filesystem;

// Built to pass check_files. Segment 0 is full at 131072 pages and 1073741824 bytes, and segment 1
// holds one page, so the 131073 main pages need 5 map pages, or 40960 bytes. toast has no files.
Manifest sample() {
  Manifest m;
  m.plank_version = "1.5.3";
  m.table = "orders";
  m.segment_size = 131072;
  m.checksums = true;
  m.rows = 1000;
  m.toast_values = 12;
  m.large_objects = 3;
  m.relations = {
      {"table",
       16384,
       {{"16384", "main", 0, 1073741824, 131072}, {"16384.1", "main", 1, 8192, 1}, {"16384_vm", "vm", 0, 40960, 5}}},
      {"toast", 16387, {}},
  };
  return m;
}

// Must equal to_yaml(sample()) byte for byte. Many bad cases edit this text by search and replace,
// so its exact lines matter to those cases.
const std::string kSampleText = R"(format: 1
plank_version: "1.5.3"
table: "orders"
segment_size: 131072
checksums: true
rows: 1000
toast_values: 12
large_objects: 3
relations:
  - role: table
    node: 16384
    files:
      - {name: "16384", fork: main, segment: 0, size: 1073741824, pages: 131072}
      - {name: "16384.1", fork: main, segment: 1, size: 8192, pages: 1}
      - {name: "16384_vm", fork: vm, segment: 0, size: 40960, pages: 5}
  - role: toast
    node: 16387
    files: []
)";

// Formats the whole error chain, including each "Caused by" line, which is the text the cases
// search.
std::string report(const ErrorBase& error) { return error_report(error); }

TEST(Manifest, WritesTheDocumentedShape) { EXPECT_EQ(to_yaml(sample()), kSampleText); }

// Checks the reverse of WritesTheDocumentedShape: the fixed text parses to a value equal to
// sample().
TEST(Manifest, ReadsWhatItWrites) {
  auto parsed = parse_manifest(kSampleText);
  ASSERT_TRUE(parsed) << report(*parsed.error());
  EXPECT_EQ(*parsed, sample());
}

// Table names are whatever the configuration allows: none may change the
// document's structure or come back different.
TEST(Manifest, TableNamesSurviveTheRoundTrip) {
  // The names include YAML booleans, numbers, null spellings, the empty string, indicator
  // characters, quotes and backslashes, line breaks, non-ASCII UTF-8 and control bytes. Each must
  // parse back unchanged.
  for (const std::string name : {"true", "123", "~", "null", "", "a: b", "- x", "#c", "it's \"q\" \\ back",
                                 "line\nbreak\ttab", "caf\xc3\xa9 \xe2\x82\xac", "{x}", "&a *a", "ctl\x01\x7f"}) {
    Manifest m = sample();
    m.table = name;
    auto parsed = parse_manifest(to_yaml(m));
    ASSERT_TRUE(parsed) << name << ": " << report(*parsed.error());
    EXPECT_EQ(parsed->table, name);
  }
}

// Uses the largest row count and node. It also pairs table with large_objects, skipping toast, and
// gives large_objects node 0 with no files.
TEST(Manifest, LargestValuesRoundTrip) {
  Manifest m = sample();
  m.rows = UINT64_MAX;
  m.relations = {{"table", UINT32_MAX, {}}, {"large_objects", 0, {}}};
  m.checksums = false;
  auto parsed = parse_manifest(to_yaml(m));
  ASSERT_TRUE(parsed) << report(*parsed.error());
  EXPECT_EQ(*parsed, m);
}

// Replaces only the first occurrence. When the pattern is absent, a test failure is recorded and
// the text is returned unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos)
    ADD_FAILURE() << "not in the sample: " << from;
  else
    text.replace(at, from.size(), to);
  return text;
}

struct BadCase {
  std::string name;
  std::string text;
  // Need not be the whole report; the test only searches for it.
  std::string expected;  // part of the report
};

TEST(Manifest, RefusesWhatNoLoadWrites) {
  // The exact line of segment 1 in kSampleText, used as the anchor for inserting a third main
  // segment.
  const std::string seg1_line = "      - {name: \"16384.1\", fork: main, segment: 1, size: 8192, pages: 1}\n";
  // Some expected messages follow from sample's numbers. In SegmentTooLarge, lowering segment_size
  // to 131071 leaves segment 0's 131072 pages over the limit. In MapTooLarge, 131073 main pages
  // still need 5 map pages, so 6 fails. In RolesOutOfOrder, large_objects comes first, so table
  // fails at relations[1].
  const std::vector<BadCase> cases = {
      {"Empty", "", "no YAML document"},
      {"NotAMapping", "- 1\n", "expected a mapping"},
      {"Syntax", "format: [1\n", "invalid manifest"},
      {"TwoDocuments", kSampleText + "---\n" + kSampleText, "more than one document"},
      {"MissingKey", replaced(kSampleText, "rows: 1000\n", ""), "missing key `rows`"},
      {"MissingFileKey", replaced(kSampleText, ", pages: 1}", "}"), "relations[0].files[1]: missing key `pages`"},
      {"UnknownKey", kSampleText + "extra: 1\n", "unknown key `extra`"},
      {"RepeatedKey", replaced(kSampleText, "rows: 1000\n", "rows: 1000\nrows: 1000\n"),
       "duplicate field `rows` at line 7"},
      {"RepeatedNestedKey", replaced(kSampleText, "segment: 1,", "segment: 1, segment: 1,"),
       "relations[0].files[1]: duplicate field `segment`"},
      {"Alias", replaced(replaced(kSampleText, "rows: 1000", "rows: &n 1000"), "toast_values: 12", "toast_values: *n"),
       "aliases are not allowed"},
      {"QuotedInteger", replaced(kSampleText, "rows: 1000", "rows: \"1000\""), "rows: expected an unsigned integer"},
      {"Negative", replaced(kSampleText, "rows: 1000", "rows: -1"), "rows: expected an unsigned integer, found \"-1\""},
      {"Hex", replaced(kSampleText, "rows: 1000", "rows: 0x10"), "found \"0x10\""},
      {"LeadingZero", replaced(kSampleText, "rows: 1000", "rows: 010"), "found \"010\""},
      {"Fraction", replaced(kSampleText, "rows: 1000", "rows: 1e3"), "found \"1e3\""},
      {"Overflow", replaced(kSampleText, "rows: 1000", "rows: 18446744073709551616"), "out of range"},
      {"NodeOverflow", replaced(kSampleText, "node: 16387", "node: 4294967296"),
       "relations[1].node: integer 4294967296 is out of range"},
      {"YesIsNotABool", replaced(kSampleText, "checksums: true", "checksums: yes"),
       "checksums: expected true or false"},
      {"NullString", replaced(kSampleText, "table: \"orders\"", "table: ~"), "table: expected a string"},
      {"MappingForString", replaced(kSampleText, "table: \"orders\"", "table: {a: 1}"), "table: expected a string"},
      {"Format2", replaced(kSampleText, "format: 1", "format: 2"), "unsupported manifest format 2"},
      {"SegmentSize0", replaced(kSampleText, "segment_size: 131072", "segment_size: 0"), "segment_size: must not be 0"},
      {"UnknownRole", replaced(kSampleText, "role: toast", "role: index"), "expected table, toast or large_objects"},
      {"RolesOutOfOrder",
       replaced(replaced(kSampleText, "role: table", "role: large_objects"), "role: toast", "role: table"),
       "relations[1].role: relation table repeated or out of order"},
      {"RepeatedRole", replaced(kSampleText, "role: toast", "role: table"), "relation table repeated or out of order"},
      {"NoTable",
       "format: 1\nplank_version: \"1\"\ntable: t\nsegment_size: 1\nchecksums: true\nrows: 0\n"
       "toast_values: 0\nlarge_objects: 0\nrelations: []\n",
       "the table's relation is missing"},
      {"RelationsNotASequence", replaced(kSampleText, "files: []", "files: {}"),
       "relations[1].files: expected a sequence"},
      {"NameOfAnotherFile", replaced(kSampleText, "name: \"16384.1\"", "name: \"../16384.1\""),
       "relations[0].files[1].name: expected \"16384.1\", found \"../16384.1\""},
      {"NameOfAnotherNode", replaced(kSampleText, "name: \"16384_vm\"", "name: \"16387_vm\""), "expected \"16384_vm\""},
      {"UnknownFork", replaced(kSampleText, "fork: vm", "fork: fsm"), "expected main or vm, found \"fsm\""},
      {"SegmentGap",
       replaced(replaced(kSampleText, "name: \"16384.1\"", "name: \"16384.2\""), "segment: 1", "segment: 2"),
       "relations[0].files[1].segment: expected segment 1, found 2"},
      {"SizeNotPages",
       replaced(kSampleText, "size: 8192, pages: 1}\n      - {name: \"16384_vm\"",
                "size: 8000, pages: 1}\n      - {name: \"16384_vm\""),
       "relations[0].files[1].size: expected 8192 bytes for 1 pages, found 8000"},
      {"EmptyFile",
       replaced(kSampleText, "size: 8192, pages: 1}\n      - {name: \"16384_vm\"",
                "size: 0, pages: 0}\n      - {name: \"16384_vm\""),
       "expected 1 to 131072 pages, found 0"},
      {"SegmentTooLarge", replaced(kSampleText, "segment_size: 131072", "segment_size: 131071"),
       "expected 1 to 131071 pages, found 131072"},
      {"SegmentAfterShortOne",
       replaced(kSampleText, seg1_line,
                seg1_line + "      - {name: \"16384.2\", fork: main, segment: 2, size: 8192, pages: 1}\n"),
       "a segment after a segment with fewer than segment_size pages"},
      {"MapTooLarge", replaced(kSampleText, "size: 40960, pages: 5}", "size: 49152, pages: 6}"),
       "relations[0].files: 131073 main pages need 5 visibility map pages, found 6"},
  };
  for (const BadCase& c : cases) {
    auto parsed = parse_manifest(c.text);
    ASSERT_FALSE(parsed) << c.name;
    const std::string text = report(*parsed.error());
    // Every refusal must be an Invalid manifest error, whatever the detail.
    EXPECT_NE(text.find("invalid manifest"), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
  }
}

TEST(Manifest, RefusesTheMapBeforeTheMainFork) {
  Manifest m = sample();
  // Moves the vm file ahead of 16384.1, so files[2] is a main file after the map. The order check
  // fires before the segment check.
  std::swap(m.relations[0].files[1], m.relations[0].files[2]);
  auto parsed = parse_manifest(to_yaml(m));
  ASSERT_FALSE(parsed);
  EXPECT_NE(report(*parsed.error()).find("relations[0].files[2]: a main fork file after the visibility map's files"),
            std::string::npos)
      << report(*parsed.error());
}

class ManifestFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary directory could not be created.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  std::string contents(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes, so it compares exactly with kSampleText.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir tmp_;
  fs::path dir_;
};

TEST_F(ManifestFileTest, WritesReplacesAndReads) {
  // A manifest already present must be replaced by the rename, not appended to.
  std::ofstream(dir_ / "plank-manifest.yaml") << "an older manifest";
  ASSERT_TRUE(write_manifest(dir_, sample()));
  EXPECT_EQ(contents(dir_ / "plank-manifest.yaml"), kSampleText);
  // The temporary name must not survive a successful write.
  EXPECT_FALSE(fs::exists(dir_ / "plank-manifest.yaml.tmp"));
  auto read = read_manifest(dir_);
  ASSERT_TRUE(read) << report(*read.error());
  EXPECT_EQ(*read, sample());
}

// A link left under the temporary name must not send the text elsewhere.
TEST_F(ManifestFileTest, LeftoverTemporaryLinkIsNotFollowed) {
  const fs::path outside = dir_ / "outside";
  std::ofstream(outside) << "keep me";
  // The symlink sits under the temporary name. write_manifest must remove the link and create a
  // new file in its place.
  fs::create_symlink(outside, dir_ / "plank-manifest.yaml.tmp");
  ASSERT_TRUE(write_manifest(dir_, sample()));
  // The link's target keeps its text, so nothing was written through the link.
  EXPECT_EQ(contents(outside), "keep me");
  EXPECT_EQ(contents(dir_ / "plank-manifest.yaml"), kSampleText);
}

TEST_F(ManifestFileTest, FailuresNameTheFile) {
  const std::string path = (dir_ / "plank-manifest.yaml").string();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    ManifestError::Kind kind;
    std::string expected;
  };
  // The cases share one directory and run in order, each building on the last. Missing needs no
  // file. Invalid writes a document that passes format but lacks plank_version, the first missing
  // key in order. Directory swaps that file for a directory.
  const std::vector<Case> cases = {
      {"Missing", [] {}, ManifestError::Kind::Missing, "no manifest \"" + path + "\""},
      {"Invalid", [&] { std::ofstream(path) << "format: 1\n"; }, ManifestError::Kind::Invalid,
       "invalid manifest \"" + path + "\"\nCaused by:\n  -> missing key `plank_version`"},
      {"Directory",
       [&] {
         fs::remove(path);
         fs::create_directory(path);
       },
       ManifestError::Kind::Read, "cannot read manifest \"" + path + "\"\nCaused by:\n  -> not a regular file"},
  };
  for (const Case& c : cases) {
    c.prepare();
    auto read = read_manifest(dir_);
    ASSERT_FALSE(read) << c.name;
    // The top-level error must itself be a ManifestError, not only contain one.
    auto* error = dynamic_cast<const ManifestError*>(read.error().get());
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->kind(), c.kind) << c.name;
    EXPECT_NE(report(*error).find(c.expected), std::string::npos) << c.name << ": " << report(*error);
  }
}

TEST_F(ManifestFileTest, WriteIntoMissingDirectoryFails) {
  // Opening the directory fails first, so the error is Write and names the manifest path inside
  // the missing directory.
  auto written = write_manifest(dir_ / "missing", sample());
  ASSERT_FALSE(written);
  EXPECT_NE(
      report(*written.error()).find("cannot write manifest \"" + (dir_ / "missing" / "plank-manifest.yaml").string()),
      std::string::npos)
      << report(*written.error());
}

}  // namespace
}  // namespace plank
