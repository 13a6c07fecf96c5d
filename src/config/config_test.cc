/*
 * Checks the configuration reader: parse_config_text on YAML text and read_config on files. A
 * minimal document supplies the required general, output and table sections. The tests check each
 * default it yields, each key a full document sets, and the dialect lookup that prefers
 * data_source.csv over input. A parameterised suite feeds malformed documents and requires the
 * error message to contain a given cause, usually with its key path and line. The file tests write
 * into a temporary directory and check the error chain for missing, unreadable, non-UTF-8 and
 * invalid files.
 */
#include "config/config.h"

#include <sched.h>

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace plank {
namespace {

// The smallest document the reader accepts: the three required sections, output.oid as the only
// key under output, and one column. Helpers append further lines to it, so it ends with a newline.
constexpr const char* kMinimal = R"(general: {}
output:
  oid: 16384
table:
  name: t
  fields:
    id: integer
)";

// One worker per processor the process may run on, up to 4: more would
// only take turns with the reading thread.
TEST(Config, DefaultThreadsFollowTheProcessorsAllowed) {
  // The affinity is saved so the same set can be put back, and so it can give the expected count
  // afterwards.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks the lowest-numbered processor in the saved set as the single one to pin to.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  auto pinned = parse_config_text(kMinimal);
  // Restored before any assertion on the result, so a failing check does not leave the rest of the
  // suite on one processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->general.threads, 1u);
  auto free = parse_config_text(kMinimal);
  ASSERT_TRUE(free);
  // With the saved set restored, the count comes from it: 8 allowed processors give 4, and 2 give
  // 2.
  EXPECT_EQ(free->general.threads, std::min<uint64_t>(4, CPU_COUNT(&saved)));
}

TEST(Config, MinimalFileTakesEveryDefault) {
  auto config = parse_config_text(kMinimal);
  ASSERT_TRUE(config) << config.error()->message();
  // The default depends on the processors this process may use, so only its range is checked.
  EXPECT_GE(config->general.threads, 1u);
  EXPECT_LE(config->general.threads, 4u);
  EXPECT_EQ(config->general.chunk_size, 80u);
  EXPECT_TRUE(config->general.checksum);
  EXPECT_EQ(config->output.segment_size, 131072u);
  EXPECT_EQ(config->output.fill_factor, 100u);
  EXPECT_EQ(config->output.toast_min_chunk, 128u);
  // Keys with no default stay empty rather than taking a value.
  EXPECT_FALSE(config->output.toast_max_chunk_size);
  EXPECT_FALSE(config->output.toast_oid);
  EXPECT_FALSE(config->output.lob_oid);
  EXPECT_FALSE(config->output.lob_bytes_limit);
  EXPECT_TRUE(config->output.lob_columns.empty());
  EXPECT_EQ(config->output.compression, Compression::None);
  EXPECT_EQ(config->output.oid, 16384u);
  EXPECT_EQ(config->table.name, "t");
  ASSERT_EQ(config->table.fields.size(), 1u);
  // A type string without [nullable] makes the column NOT NULL, so the third member is true.
  EXPECT_EQ(config->table.fields[0], (Column{"id", PgType::of(PgTypeKind::Integer), true}));
  // Neither data_source nor input is present, so no CSV dialect can be formed and the lookup
  // reports this.
  EXPECT_FALSE(csv_dialect(*config).has_value());
  EXPECT_EQ(csv_dialect(*config).error().message(), "CSV settings not found, check configuration file");
}

TEST(Config, EveryKeyIsRead) {
  auto config = parse_config_text(R"(
general: {threads: 2, chunk_size: 10, checksum: false, treads: 9}
data_source:
  csv: {delimiter: ",", double_quote: true, escape: "^", comment: "%", header: false}
input: {delimiter: "|", comment: ""}
output:
  segment_size: 2
  fill_factor: 90
  toast_max_chunk_size: 1996
  toast_min_chunk: 200
  oid: 1
  toast_oid: 2
  lob_oid: 3
  lob_columns: [photo, doc]
  lob_bytes_limit: 4096
  visibility_map: false
  compression: lz4
table:
  name: Events
  fields:
    b: text [nullable]
    a: varchar(20)
lob_free_oids: free.yaml
lob_free_oids_vec:
  oids:
    - {start: 100, end: 102}
    - [200, 200]
)");
  ASSERT_TRUE(config) << config.error()->message();
  // An unknown key such as treads in the same mapping neither fails the parse nor changes threads.
  EXPECT_EQ(config->general.threads, 2u);
  EXPECT_EQ(config->general.chunk_size, 10u);
  EXPECT_FALSE(config->general.checksum);
  // data_source.csv wins over input: its comma is the delimiter, not the pipe given in input.
  EXPECT_EQ(*csv_dialect(*config), (CsvDataSource{',', true, '^', '%', false}));
  // An empty comment string in input maps to nullopt.
  EXPECT_EQ(config->input->comment, std::nullopt);  // comment lines off
  // header is absent from input and defaults to true.
  EXPECT_TRUE(config->input->header);
  EXPECT_EQ(config->output.segment_size, 2u);
  EXPECT_EQ(config->output.fill_factor, 90u);
  EXPECT_EQ(config->output.toast_max_chunk_size, 1996u);
  EXPECT_EQ(config->output.toast_min_chunk, 200u);
  EXPECT_EQ(config->output.toast_oid, 2u);
  EXPECT_EQ(config->output.lob_oid, 3u);
  EXPECT_EQ(config->output.lob_columns, (std::vector<std::string>{"photo", "doc"}));
  EXPECT_EQ(config->output.lob_bytes_limit, 4096u);
  EXPECT_FALSE(config->output.visibility_map);
  EXPECT_EQ(config->output.compression, Compression::Lz4);
  ASSERT_EQ(config->table.fields.size(), 2u);
  EXPECT_EQ(config->table.fields[0].name, "b");
  EXPECT_FALSE(config->table.fields[0].not_null);
  // varchar with a length becomes the sized VarcharN kind, not plain Varchar.
  EXPECT_EQ(config->table.fields[1].type, PgType::sized(PgTypeKind::VarcharN, 20));
  EXPECT_EQ(config->lob_free_oids, std::filesystem::path("free.yaml"));
  // Ranges may be written as a start/end mapping or as a two-element list, and both give the same
  // OidRange.
  EXPECT_EQ(config->lob_free_oids_vec->oids, (std::vector<OidRange>{{100, 102}, {200, 200}}));
}

TEST(Config, DialectFallsBackToInput) {
  // The C++ escape puts a backslash and t inside YAML double quotes, which YAML decodes to a tab.
  // data_source without csv leaves input to supply the dialect.
  std::string text = std::string(kMinimal) + "data_source: {}\ninput: {delimiter: \"\\t\"}\n";
  auto config = parse_config_text(text);
  ASSERT_TRUE(config) << config.error()->message();
  EXPECT_EQ(csv_dialect(*config)->delimiter, '\t');
}

// One malformed document, the name for its generated test, and a substring the error must contain.
struct Rejected {
  const char* name;
  std::string text;
  std::string cause;  // the reader's message must contain this
};

class ConfigRejects : public ::testing::TestWithParam<Rejected> {};

// Only containment is checked, so an expected cause may leave out the position or the rest of the
// message.
TEST_P(ConfigRejects, WithPositionedCause) {
  auto config = parse_config_text(GetParam().text);
  ASSERT_FALSE(config.has_value());
  EXPECT_NE(config.error()->message().find(GetParam().cause), std::string::npos) << config.error()->message();
}

std::string with_output(const std::string& output_lines) {
  return "general: {}\noutput:\n" + output_lines + "table:\n  name: t\n  fields:\n    id: integer\n";
}

// Appends an input mapping, built from the given flow-style entries, after the minimal document.
std::string with_csv(const std::string& csv) { return std::string(kMinimal) + "input: {" + csv + "}\n"; }

std::string with_columns(int n) {
  std::string text = "general: {}\noutput: {oid: 1}\ntable:\n  name: t\n  fields:\n";
  for (int i = 0; i < n; ++i) text += "    c" + std::to_string(i) + ": integer [nullable]\n";
  return text;
}

// A tuple header cannot describe more columns than the server allows.
TEST(Config, ColumnLimitIsTheServers) {
  // 1600 columns are the most accepted; 1601 appears among the rejected cases.
  auto config = parse_config_text(with_columns(1600));
  ASSERT_TRUE(config.has_value()) << config.error()->message();
  EXPECT_EQ(config->table.fields.size(), 1600u);
}

// Each case is named by its name member. A repeated key in any mapping is rejected with its path,
// even an unknown key or one inside a list element. toast_oid and lob_oid must differ from oid and
// from each other. Zero sizes are rejected. oid must be an unquoted value that fits an unsigned
// 32-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRejects,
    ::testing::Values(
        Rejected{"Empty", "", "EOF while parsing"},
        Rejected{"TwoDocuments", std::string(kMinimal) + "---\n" + kMinimal, "more than one document"},
        // yaml-cpp reads endless empty documents from a stray comma.
        Rejected{"StrayComma", ",n:", "more than one document"}, Rejected{"SyntaxError", "general: {\n", "line"},
        Rejected{"MissingOid", "general: {}\noutput: {}\ntable: {name: t, fields: {id: integer}}\n",
                 "output: missing field `oid` at line 2"},
        Rejected{"MissingGeneral", "output: {oid: 1}\ntable: {name: t, fields: {id: integer}}\n",
                 "missing field `general`"},
        Rejected{"MissingOutput", "general: {}\ntable: {name: t, fields: {id: integer}}\n", "missing field `output`"},
        Rejected{"MissingTable", "general: {}\noutput: {oid: 1}\n", "missing field `table`"},
        Rejected{"RepeatedKey", with_output("  oid: 1\n  oid: 2\n"), "output: duplicate field `oid` at line 4"},
        // The built document keeps one of two equal keys: a repeated column
        // would silently vanish, a repeated unknown key hide a typo.
        Rejected{
            "RepeatedColumn",
            "general: {}\noutput: {oid: 1}\ntable:\n  name: t\n  fields:\n    id: int\n    x: text\n    id: text\n",
            "table.fields: duplicate field `id` at line 8 column 5"},
        Rejected{"RepeatedUnknownKey", std::string(kMinimal) + "notes: {a: 1, a: 2}\n", "notes: duplicate field `a`"},
        Rejected{"RepeatedInList",
                 std::string(kMinimal) + "lob_free_oids_vec: {oids: [{start: 1, start: 2, end: 3}]}\n",
                 "lob_free_oids_vec.oids[0]: duplicate field `start`"},
        Rejected{"RepeatedTopLevel", std::string(kMinimal) + "general: {}\n", "duplicate field `general` at line"},
        Rejected{"ToastOidIsOid", with_output("  oid: 7\n  toast_oid: 7\n"),
                 "output.toast_oid: invalid value: 7, the same file node as output.oid"},
        Rejected{"LobOidIsOid", with_output("  oid: 7\n  lob_oid: 7\n"),
                 "output.lob_oid: invalid value: 7, the same file node as output.oid"},
        Rejected{"LobOidIsToastOid", with_output("  oid: 1\n  toast_oid: 9\n  lob_oid: 9\n"),
                 "output.lob_oid: invalid value: 9, the same file node as output.toast_oid"},
        Rejected{"UnknownCompression", with_output("  oid: 1\n  compression: zstd\n"),
                 "output.compression: unknown variant `zstd`, expected `none` or `lz4` at line 4"},
        Rejected{"CompressionNull", with_output("  oid: 1\n  compression: ~\n"),
                 "output.compression: invalid type: unit value, expected a string"},
        Rejected{"CommentNull", with_csv("comment: ~"), "input.comment: invalid type: unit value"},
        Rejected{"HeaderNotBool", with_csv("header: no"),
                 "input.header: invalid type: string \"no\", expected a boolean"},
        Rejected{"SegmentSizeZero", with_output("  oid: 1\n  segment_size: 0\n"),
                 "output.segment_size: invalid value: 0"},
        Rejected{"ChunkSizeZero", "general: {chunk_size: 0}\noutput: {oid: 1}\ntable: {name: t, fields: {a: int}}\n",
                 "general.chunk_size: invalid value: 0, a chunk must hold at least one record"},
        Rejected{"ToastChunkZero", with_output("  oid: 1\n  toast_max_chunk_size: 0\n"),
                 "output.toast_max_chunk_size: invalid value: 0"},
        Rejected{
            "ToastChunkTheServerCannotRead", with_output("  oid: 1\n  toast_max_chunk_size: 1000\n"),
            "output.toast_max_chunk_size: invalid value: 1000, the server reads TOAST chunks of exactly 1996 bytes "
            "at line 4"},
        Rejected{"OidTooLarge", with_output("  oid: 4294967296\n"),
                 "invalid value: integer `4294967296`, expected u32"},
        Rejected{"OidNegative", with_output("  oid: -1\n"), "invalid value: integer `-1`, expected u32"},
        Rejected{"OidText", with_output("  oid: abc\n"), "invalid type: string \"abc\", expected u32"},
        Rejected{"OidQuoted", with_output("  oid: \"5\"\n"), "invalid type: string \"5\""},
        Rejected{"TwoCommas", with_csv("delimiter: \",,\""), "expected a character"},
        Rejected{"NonAscii", with_csv("delimiter: \"é\""), "input.delimiter: Only ASCII characters are allowed"},
        Rejected{"LoneNonAsciiByte", with_csv("delimiter: \"\xCE\""),
                 "input.delimiter: Only ASCII characters are allowed"},
        Rejected{"BadTypeString", "general: {}\noutput: {oid: 1}\ntable:\n  name: t\n  fields:\n    id: varchar(0)\n",
                 "table.fields.id: Cannot parse: \"varchar(0)\" at line 6 column 9"},
        Rejected{"TooManyColumns", with_columns(1601),
                 "table.fields: invalid length 1601, expected at most 1600 columns at line 6"},
        Rejected{"ChecksumNotBool", "general: {checksum: yes}\noutput: {oid: 1}\ntable: {name: t, fields: {a: int}}\n",
                 "expected a boolean"}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives each test a fresh temporary directory and a helper that writes files into it.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path fails the test before any file is written.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // Binary mode writes the text byte for byte, so a byte such as 0xFF reaches the file
    // unchanged.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Owns the directory for the test's lifetime.
  testing::TempDir tmp_;
  std::filesystem::path dir_;
};

TEST_F(ConfigFile, MissingFileIsReadCfgWithTheOsError) {
  // A relative name that does not exist: the report names the file, and its cause carries the
  // operating system's error text and number.
  auto config = read_config("missing.yaml");
  ASSERT_FALSE(config);
  EXPECT_EQ(error_report(config.error()),
            "Read config \"missing.yaml\"\nCaused by:\n  -> No such file or directory (os error 2)");
}

TEST_F(ConfigFile, DirectoryIsReadCfgWithTheOsError) {
  // A directory path fails, with the operating system's is-a-directory error as the cause.
  auto config = read_config(dir_.string());
  ASSERT_FALSE(config);
  EXPECT_EQ(error_report(config.error()),
            "Read config \"" + dir_.string() + "\"\nCaused by:\n  -> Is a directory (os error 21)");
}

TEST_F(ConfigFile, NonUtf8IsReadCfg) {
  // The file is rejected as a read error even though the invalid byte sits inside a YAML comment.
  std::string path = write("bad.yaml", "general: {}\n# \xff\n");
  auto config = read_config(path);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind(), Error::Kind::ReadCfg);
  EXPECT_EQ(config.error().cause()->message(), "stream did not contain valid UTF-8");
}

TEST_F(ConfigFile, ParseConfigRepeatsTheWholeText) {
  // The text is valid YAML but lacks output.oid and table, so it fails after reading. The top
  // message quotes the whole file, and the detail is in the cause.
  std::string text = "general: {}\noutput: {}\n";
  auto config = read_config(write("c.yaml", text));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "Failed to read configuration file: '" + text + "'");
  EXPECT_NE(config.error().cause(), nullptr);
}

}  // namespace
}  // namespace plank
