// The fuzz seeds as real inputs of the plank binary: every configuration,
// CSV text and field value of fuzz/corpus must end a run by itself, within
// its bound, with status 0 or 1, and a failure must come with its report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/plank_run.h"
#include "faults/bounded_run.h"

namespace plank::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads every file under PLANK_FUZZ_CORPUS/target as raw bytes, in directory iteration order, so
// the seed numbers in failure messages follow that order.
std::vector<std::string> seeds(const std::string& target) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(PLANK_FUZZ_CORPUS) / target)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.push_back(text.str());
  }
  return out;
}

// A YAML double-quoted scalar holding `text`; nullopt when a byte of 0x80
// or above would be read back as another character.
std::optional<std::string> yaml_quoted(const std::string& text) {
  // For example a"b followed by a newline becomes "a\"b\x0A".
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x80) return std::nullopt;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

class Corpus : public ::testing::Test {
 protected:
  // insert_values writes its output files here.
  void SetUp() override { fs::create_directory(dir_.path() / "out"); }

  // Runs one command and checks how it ended.
  void run(const std::string& cfg, const std::string& data, const std::string& command, const std::string& what) {
    // A run passes when it ends by itself with status 0 or 1 within 60 seconds; status 1 must also
    // leave the error line in stderr.
    BoundedRun r;
    r.args = {"-c", cfg, "-d", data, command};
    if (command == "insert_values") r.args.insert(r.args.end(), {"-o", (dir_.path() / "out").string()});
    r.bound = 60s;
    Outcome o = run_bounded(r);
    ++runs_;
    EXPECT_TRUE(o.ended_with(0) || o.ended_with(1)) << what << " " << command << ": " << o.describe();
    if (o.ended_with(1)) {
      EXPECT_NE(o.err.find(" ERROR plank "), std::string::npos) << what << ": " << o.err;
    }
  }

  TempDir dir_;
  int runs_ = 0;
};

TEST_F(Corpus, Configurations) {
  // Every configuration seed is tried against this one column of one row, with each of the three
  // commands.
  const std::string data = dir_.write("data.csv", "id\n1\n");
  int i = 0;
  for (const std::string& text : seeds("config")) {
    const std::string cfg = dir_.write("cfg.yaml", text);
    for (const char* command : {"create_table", "validate", "insert_values"})
      run(cfg, data, command, "config seed " + std::to_string(i));
    ++i;
  }
  EXPECT_GT(runs_, 0);
}

// CSV seeds start with the dialect: mode (bit 0: double quotes), delimiter,
// escape and comment; the rest is the data.
TEST_F(Corpus, CsvTexts) {
  int i = 0;
  for (const std::string& seed : seeds("csv")) {
    // A seed too short for its four header bytes has no data and is skipped.
    if (seed.size() < 4) continue;
    std::optional<std::string> chars[3];
    // The delimiter, escape and comment come from bytes 1 to 3; one of them at 0x80 or above skips
    // the seed.
    for (int k = 0; k < 3; ++k) chars[k] = yaml_quoted(std::string(1, seed[1 + k]));
    if (!chars[0] || !chars[1] || !chars[2]) continue;
    const std::string cfg = dir_.write(
        "cfg.yaml", "general: {threads: 2}\noutput: {oid: 16384, toast_oid: 16387}\ninput: {delimiter: " + *chars[0] +
                        ", escape: " + *chars[1] + ", comment: " + *chars[2] +
                        ", double_quote: " + (seed[0] & 1 ? "true" : "false") +
                        "}\ntable:\n  name: t\n  fields:\n    a: text [nullable]\n    b: text [nullable]\n"
                        "    c: varchar(5) [nullable]\n");
    // Everything after the four header bytes is the CSV text.
    const std::string data = dir_.write("data.csv", seed.substr(4));
    for (const char* command : {"validate", "insert_values"}) run(cfg, data, command, "csv seed " + std::to_string(i));
    ++i;
  }
  EXPECT_GT(runs_, 0);
}

// Conversion seeds: flags (bit 0 not null, bit 1 quoted), the column type's
// number and its parameters, then the field.
TEST_F(Corpus, FieldValues) {
  static const char* const kTypes[] = {"bool",
                                       "integer",
                                       "varchar",
                                       "smallint",
                                       "bigint",
                                       "real",
                                       "double precision",
                                       "numeric",
                                       "numeric",
                                       "oid",
                                       "smallserial",
                                       "serial",
                                       "bigserial",
                                       "varchar",
                                       "char",
                                       "text",
                                       "date",
                                       "timestamp",
                                       "time",
                                       "time with time zone",
                                       "uuid",
                                       "bytea",
                                       "xml"};
  int i = 0;
  for (const std::string& seed : seeds("convert")) {
    if (seed.size() < 2) continue;
    // Modulo 23 fits the kind into kTypes; indexes 7 and 8 are both numeric, and only 8 gets
    // parameters, just as only 13 of the two varchar entries gets a length.
    const unsigned flags = static_cast<unsigned char>(seed[0]), kind = static_cast<unsigned char>(seed[1]) % 23;
    size_t at = 2;
    // Bytes past the end of the seed read as 0, so a short seed still gives parameters.
    auto next = [&] { return at < seed.size() ? static_cast<unsigned char>(seed[at++]) : 0u; };
    std::string type = kTypes[kind];
    if (kind == 8) {
      // For example bytes 12 and 50 give numeric(12,5); a precision byte that comes to 39 is
      // replaced by a value from 1000 to 66535 taken from two further bytes.
      unsigned precision = next() % 40, scale = next() % 45;
      if (precision == 39) precision = 1000 + next() + 256 * next();
      type += "(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
    } else if (kind == 13 || kind == 14) {
      // A length from 1 to 40.
      type += "(" + std::to_string(1 + next() % 40) + ")";
    } else if (kind >= 16 && kind <= 19) {
      // The date and time kinds take a format up to the next NUL byte or the end, and the field
      // starts after that NUL.
      const size_t end = std::min(seed.find('\0', at), seed.size());
      std::string format = seed.substr(at, end - at);
      at = std::min(end + 1, seed.size());
      if (format.find('\\') != std::string::npos) continue;  // no way to write it in a type string
      std::string quoted;
      // A double quote inside the format is escaped, since the format sits in double quotes in the
      // type string.
      for (char c : format) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
      type += " \"" + quoted + "\"";
    }
    if (!(flags & 1)) type += " [nullable]";
    // The whole type string must be ASCII to be written as YAML.
    std::optional<std::string> type_yaml = yaml_quoted(type);
    if (!type_yaml) continue;
    const std::string field = seed.substr(at);
    // The field always goes into one double-quoted CSV value under the header c, with a backslash
    // before each double quote or backslash.
    std::string csv = "c\n\"";
    for (char c : field) {
      if (c == '"' || c == '\\') csv += '\\';
      csv += c;
    }
    csv += "\"\n";
    const std::string cfg = dir_.write("cfg.yaml",
                                       "general: {}\ninput: {}\noutput: {oid: 16384, toast_oid: 16387}\n"
                                       "table:\n  name: t\n  fields:\n    c: " +
                                           *type_yaml + "\n");
    const std::string data = dir_.write("data.csv", csv);
    for (const char* command : {"validate", "insert_values"})
      run(cfg, data, command, "field seed " + std::to_string(i));
    ++i;
  }
  EXPECT_GT(runs_, 0);
}

}  // namespace
}  // namespace plank::testing
