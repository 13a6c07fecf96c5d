/*
 * Tests how the row check judges summarised fields. Each case writes a header line and one field
 * to an in-memory file and reads it with tight limits, so that long fields are summarised instead
 * of kept. It then runs check_row against a one-column table and compares the error_report texts.
 * The second test checks that a field gets as many reports under those limits as under the default
 * ones.
 */
#include "data_source/csv/validate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/type_string.h"

namespace plank {
namespace {

// memfd_create gives an anonymous file with no path; the offset is rewound to 0 after the write so
// that the reader starts at the first byte.
int memory_fd(const std::string& content) {
  const int fd = memfd_create("csv", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

// Parses a type string such as "varchar(11)" or "date [nullable]"; the column is always named "c",
// which is why every report says "Failed parsing of field c".
Column column(const std::string& type) {
  auto parsed = parse_type_string(type);
  EXPECT_TRUE(parsed.has_value()) << type;
  return Column{"c", parsed->type, parsed->not_null};
}

// The row check's reports for a one-field record `field` read with `limits`.
std::vector<std::string> check(const std::string& type, const std::string& field, csv::Limits limits) {
  csv::CsvReader reader = csv::CsvReader::adopt_fd(memory_fd("h\n" + field + "\n"), csv::Dialect{}, 5, limits);
  csv::RecordBatch batch;
  EXPECT_EQ(reader.read_raw(batch), true);
  const Column columns[] = {column(type)};
  Arena arena;
  std::vector<RecordError> errors;
  // limits.max_field is passed on, so the too-large check uses the same 40-byte bound that the
  // reader was given.
  check_row(batch.record(0), columns, arena, errors, limits.max_field);
  std::vector<std::string> reports;
  for (const RecordError& e : errors) reports.push_back(error_report(e));
  return reports;
}

// Fields from 9 bytes on are summarised, from 41 bytes on too large.
constexpr csv::Limits kLimits{40, 8, csv::kMaxKeptFields};

// The expected report: the record's line, then one "  -> " line per cause. `shown` is what
// summary_error prints: the field's first bytes followed by "...".
std::string report(const std::string& shown, const std::string& type, const std::string& why) {
  return "Line 1, row 2\nCaused by:\n  -> Failed parsing of field c\n  -> Cannot to parse \"" + shown + "\" as " +
         type + "\n  -> " + why;
}

// Worked cases. 40 bytes is exactly the limit, so no report; 41 bytes is reported for every type,
// even bytea, and shows only the first 32 bytes. Any non-text type that is summarised is "Too
// long", even a value that would parse, such as "000000000001".
TEST(SummarisedFieldTest, JudgedByTheColumnType) {
  struct Case {
    const char* type;
    std::string field;
    std::vector<std::string> reports;
  };
  // "abc" plus nine of these is 21 bytes but 12 characters, so varchar(12) and char(12) accept it
  // while varchar(11) reports "Detected: 12".
  const std::string e = "\xC3\xA9";  // one character, two bytes
  const Case cases[] = {
      {"text", std::string(40, 'a'), {}},
      {"text",
       std::string(41, 'a'),
       {report(std::string(32, 'a') + "...", "text",
               "Too large field: 41 bytes, the largest value the server stores is 40 bytes")}},
      {"bytea",
       std::string(41, 'a'),
       {report(std::string(32, 'a') + "...", "bytea",
               "Too large field: 41 bytes, the largest value the server stores is 40 bytes")}},
      {"varchar",
       "0123456789\xC3(",
       {report("0123456789\xEF\xBF\xBD(...", "varchar", "invalid UTF-8 near byte index 10")}},
      {"xml", "0123456789\xC3", {report("0123456789\xEF\xBF\xBD...", "xml", "invalid UTF-8 near byte index 10")}},
      {"bytea", "0123456789\xC3(", {}},
      {"varchar(12)", "abc" + e + e + e + e + e + e + e + e + e, {}},
      {"varchar(11)",
       "abc" + e + e + e + e + e + e + e + e + e,
       {report("abc" + e + e + e + e + e + e + e + e + e + "...", "varchar(11)",
               "Too many chars. Maximal: 11. Detected: 12.")}},
      {"char(12)", "abc" + e + e + e + e + e + e + e + e + e, {}},
      {"char(10)",
       std::string(20, ' '),
       {report(std::string(20, ' ') + "...", "char(10)", "Too many chars. Maximal: 10. Detected: 20.")}},
      {"integer", "000000000001", {report("000000000001...", "integer", "Too long for integer: 12 bytes")}},
      {"numeric(10,2)",
       "12.500000000",
       {report("12.500000000...", "numeric(10,2)", "Too long for numeric(10,2): 12 bytes")}},
      {"date [nullable]", "2024-01-01 xyz", {report("2024-01-01 xyz...", "date", "Too long for date: 14 bytes")}},
      // The first bytes shown stop before a character they would cut.
      {"varchar(1)",
       std::string(31, 'a') + e + "b",
       {report(std::string(31, 'a') + "...", "varchar(1)", "Too many chars. Maximal: 1. Detected: 33.")}},
  };
  // SCOPED_TRACE names the case, since all cases share one EXPECT in the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.field);
    EXPECT_EQ(check(c.type, c.field, kLimits), c.reports);
  }
}

// A text field is valid or not whether it is kept or summarised; only the
// value shown differs.
TEST(SummarisedFieldTest, TextsJudgedAsWhenKept) {
  // A three-byte character; the fields mix it with ASCII, cut it short ("abcdefgh\xE2\x82") or
  // start with the invalid byte 0xFF.
  const std::string e = "\xE2\x82\xAC";
  const char* types[] = {"text", "varchar", "xml", "bytea", "varchar(9)", "varchar(10)", "char(9)", "char(10)"};
  // All longer than kLimits.keep_field.
  const std::string fields[] = {"abcdefghij",
                                "abc" + e + "defghi",
                                "abc" + e + e + e + e + e + e + e,
                                "abcdefgh\xE2\x82",
                                "\xFF"
                                "abcdefghij",
                                "abcdefghi",
                                "abcdefg" + e + "bc"};
  for (const char* type : types) {
    for (const std::string& field : fields) {
      SCOPED_TRACE(std::string(type) + " " + field);
      // Only the counts are compared: a summarised field is shown as its first bytes plus "...",
      // while a kept field is shown whole.
      EXPECT_EQ(check(type, field, kLimits).size(), check(type, field, csv::Limits{}).size());
    }
  }
}

}  // namespace
}  // namespace plank
