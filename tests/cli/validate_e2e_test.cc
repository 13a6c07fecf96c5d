// The validate command as an administrator runs it: exact log lines, counts
// and statuses.
#include <gtest/gtest.h>

#include "cli/plank_run.h"

namespace plank::testing {
namespace {

// The default CSV dialect, a comma delimiter; `config` splices it inside the braces of the `input`
// mapping, and every `Case` uses it unless it names another.
constexpr const char* kDialect = R"(delimiter: ",")";

// The table with the CSV dialect `dialect` (the inside of a YAML mapping).
std::string config(const std::string& dialect) {
  // Three columns set what the cases can break: `id` is a non-nullable integer, `name` holds at
  // most 5 characters, and `note` may be null. A record with 4 fields therefore mismatches the
  // tuple's 3, and a 7-letter name fails its type.
  return "general: {}\ninput: {" + dialect + R"(}
output: {oid: 1}
table:
  name: t
  fields:
    id: integer
    name: varchar(5)
    note: text [nullable]
)";
}
// Built once with the default dialect for the tests below that are not parameterized.
const std::string kConfig = config(kDialect);

// The CSV target "plank::data_source::csv" is 23 characters and "plank" is 5, so 18 spaces line up
// the `>` of both targets' log lines.
const std::string kPlankPad(18, ' ');  // "plank" padded to the width of the CSV target

// One validate run: the input text, `env` arguments passed to `run_plank`, the expected exit
// status, and standard error after `mask_timestamps`.
struct Case {
  const char* name;
  std::string csv;
  std::vector<std::string> env;
  int status;
  std::string err;
  std::string dialect = kDialect;
};

class Validate : public ::testing::TestWithParam<Case> {};

// The config and data files are rewritten in a fresh directory for each case, so the cases share
// no state.
TEST_P(Validate, LogsEveryProblem) {
  const Case& c = GetParam();
  TempDir dir;
  std::string cfg = dir.write("cfg.yaml", config(c.dialect));
  std::string data = dir.write("data.csv", c.csv);
  // An empty `env` leaves PLANK_LOG unset, and by the cases below that logs only errors: a valid
  // file prints nothing.
  CommandResult r = run_plank({"-c", cfg, "-d", data, "validate"}, c.env);
  EXPECT_EQ(r.status, c.status);
  // Every message goes to standard error; standard output must stay empty, even on success.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(mask_timestamps(r.err), c.err);
}

// `report` may span several lines (a "Caused by:" chain); only one newline is added, at the end.
std::string csv_error(const std::string& report) { return " TS ERROR plank::data_source::csv > " + report + "\n"; }
// INFO is followed by two spaces where ERROR has one, so the level field is five characters wide
// either way.
std::string csv_info(const std::string& message) { return " TS INFO  plank::data_source::csv > " + message + "\n"; }
// The closing error of a failed validate. In every case below, `n` equals the number of problem
// lines logged before it, e.g. 2 after one length mismatch and one bad field.
std::string summary(int n) {
  return " TS ERROR plank" + kPlankPad + " > Failed to validate table\nCaused by:\n  -> Total errors in csv file: '" +
         std::to_string(n) + "'\n";
}

// "Line N" in these reports is the 1-based field position and "row" the physical line, header and
// blank lines included: in BadFieldsInSeveralColumns, the two blank lines put the bad record on
// row 5. For InvalidUtf8BetweenGoodRecords, the header (13 bytes) plus "1,ab,\n" (6) puts record 2
// at byte 19, and the \xff sits at index 1 of "a\xff".
INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    ::testing::Values(
        Case{"HeaderOnlyIsValid",
             "id,name,note\n",
             {"PLANK_LOG=info"},
             0,
             " TS INFO  plank::data_source::csv > CSV file is valid.\n"},
        Case{"ValidPrintsNothingByDefault", "id,name,note\n1,ab,\n2,\"a;b\",\"\"\n", {}, 0, ""},
        Case{"OneFieldTooMany",
             "id,name,note\n1,ab,c,d\n",
             {},
             1,
             csv_error("Source (\"4\") and tuple (\"3\") lengths mismatch.") + summary(1)},
        // More fields than any table has: the reader keeps 1601 of them, the
        // mismatch still counts them all.
        Case{"MoreFieldsThanAnyTable",
             "id,name,note\n1,ab,c" + [] {
               // 3 fields plus 1697 more makes the 1700 that the mismatch message reports.
               std::string more;
               for (int i = 0; i < 1697; ++i) more += ",x";
               return more;
             }() + "\n",
             {},
             1,
             csv_error("Source (\"1700\") and tuple (\"3\") lengths mismatch.") + summary(1)},
        Case{"TwoTooFewAndABadField",
             "id,name,note\nx\n",
             {},
             1,
             csv_error("Source (\"1\") and tuple (\"3\") lengths mismatch.") +
                 csv_error("Line 1, row 2\nCaused by:\n  -> Failed parsing of field id\n  -> Cannot to parse \"x\" as "
                           "integer\n  -> invalid digit found in string") +
                 summary(2)},
        Case{"BadFieldsInSeveralColumns",
             "id,name,note\n1,ok,\n\n\n12a,toolong,\n",
             {},
             1,
             csv_error("Line 1, row 5\nCaused by:\n  -> Failed parsing of field id\n  -> Cannot to parse \"12a\" as "
                       "integer\n  -> invalid digit found in string") +
                 csv_error("Line 2, row 5\nCaused by:\n  -> Failed parsing of field name\n  -> Cannot to parse "
                           "\"toolong\" as varchar(5)\n  -> Too many chars. Maximal: 5. Detected: 7.") +
                 summary(2)},
        Case{"NotNullViolation",
             "id,name,note\n,ab,\n",
             {},
             1,
             csv_error("Line 1, row 2\nCaused by:\n  -> Unexpected NULL. Column name: 'id'") + summary(1)},
        Case{"QuotedEmptyIntegerIsNull",
             "id,name,note\n\"\",ab,\n",
             {},
             1,
             csv_error("Line 1, row 2\nCaused by:\n  -> Unexpected NULL. Column name: 'id'") + summary(1)},
        Case{"InvalidUtf8BetweenGoodRecords",
             "id,name,note\n1,ab,\n2,a\xff,\n3,x,y\n4,abcdef,\n",
             {},
             1,
             csv_error("CSV parse error: record 2 (line 3, field: 1, byte: 19): invalid utf-8: invalid UTF-8 in field "
                       "1 near byte index 1") +
                 csv_error("Line 2, row 5\nCaused by:\n  -> Failed parsing of field name\n  -> Cannot to parse "
                           "\"abcdef\" as varchar(5)\n  -> Too many chars. Maximal: 5. Detected: 6.") +
                 summary(2)},
        Case{"InfoFilterOnlyForCsvTarget",
             "id,name,note\n1,ab,\n",
             {"PLANK_LOG=plank=warn,plank::data_source::csv=info"},
             0,
             " TS INFO  plank::data_source::csv > CSV file is valid.\n"},
        Case{"RegexKeepsMatchingMessages",
             "id,name,note\n1,ab,\n",
             {"PLANK_LOG=info/valid"},
             0,
             " TS INFO  plank::data_source::csv > CSV file is valid.\n"},
        Case{"LogOffIsSilentButFails", "id,name,note\nx,ab,\n", {"PLANK_LOG=off"}, 1, ""},
        // A lost closing quote would otherwise swallow the rest of the file.
        Case{"UnclosedQuoteAtTheEnd",
             "id,name,note\n1,ab,\n2,\"cd,\n3,x,\n",
             {},
             1,
             csv_error("CSV parse error: record 2 (line 3, byte 19): unterminated quoted field") + summary(1)},
        Case{"UnclosedQuoteAfterABadRecord",
             "id,name,note\nx,ab,\n\n2,ab,\"",
             {},
             1,
             csv_error("Line 1, row 2\nCaused by:\n  -> Failed parsing of field id\n  -> Cannot to parse \"x\" as "
                       "integer\n  -> invalid digit found in string") +
                 csv_error("CSV parse error: record 2 (line 4, byte 20): unterminated quoted field") + summary(2)},
        // Without a header the first line is a row: a forgotten header shows.
        Case{"NoHeaderChecksTheFirstLine",
             "id,name,note\n1,ab,\n",
             {},
             1,
             csv_error("Line 1, row 1\nCaused by:\n  -> Failed parsing of field id\n  -> Cannot to parse \"id\" as "
                       "integer\n  -> invalid digit found in string") +
                 summary(1),
             R"(delimiter: ",", header: false)"},
        Case{"NoHeaderValid",
             "1,ab,\n2,cd,x\n",
             {"PLANK_LOG=info"},
             0,
             csv_info("CSV file is valid."),
             R"(delimiter: ",", header: false)"},
        Case{"CommentLinesCounted",
             "# export of t\nid,name,note\n#1,ab,\n2,cd,\n",
             {"PLANK_LOG=info"},
             0,
             csv_info("Skipped 2 comment lines (lines starting with '#').") + csv_info("CSV file is valid.")},
        Case{"CommentLinesCountedBeforeTheFailure",
             "id,name,note\n%1,ab,\nx,ab,\n",
             {"PLANK_LOG=info"},
             1,
             csv_error("Line 1, row 3\nCaused by:\n  -> Failed parsing of field id\n  -> Cannot to parse \"x\" as "
                       "integer\n  -> invalid digit found in string") +
                 csv_info("Skipped 1 comment line (lines starting with '%').") + summary(1),
             R"(delimiter: ",", comment: "%")"},
        Case{"CommentsOff",
             "id,name,note\n#1,ab,\n",
             {"PLANK_LOG=info"},
             1,
             csv_error("Line 1, row 2\nCaused by:\n  -> Failed parsing of field id\n  -> Cannot to parse \"#1\" as "
                       "integer\n  -> invalid digit found in string") +
                 summary(1),
             R"(delimiter: ",", comment: "")"}),
    [](const auto& info) { return std::string(info.param.name); });

// Records are read many at a time: problems on either side of those
// boundaries, and of every kind, still come out once each and in input order.
TEST(ValidateInput, ProblemsInLongInputsAreLoggedInOrder) {
  TempDir dir;
  std::string cfg = dir.write("cfg.yaml", kConfig);
  std::string csv = "id,name,note\n";
  std::string expected;
  // Seven problems in 300 records: mismatches at 64, 129 and 300, bad UTF-8 at 65 and 128, and
  // non-numeric ids at 1 and 66. The pairs 64-66 and 128-129 sit next to one another, and the
  // total matches `summary(7)`.
  for (int i = 1; i <= 300; ++i) {
    const int line = i + 1;
    // A fourth field against the table's three gives a mismatch with no row number.
    if (i == 64 || i == 129 || i == 300) {
      csv += std::to_string(i) + ",x,y,z\n";
      expected += csv_error("Source (\"4\") and tuple (\"3\") lengths mismatch.");
    } else if (i == 65 || i == 128) {
      // The header is record 0, so data record i is record i.
      expected += csv_error("CSV parse error: record " + std::to_string(i) + " (line " + std::to_string(line) +
                            ", field: 1, byte: " + std::to_string(csv.size()) +
                            "): invalid utf-8: invalid UTF-8 in field 1 near byte index 0");
      // This is appended after the expected message is built, so `csv.size()` there was the offset
      // of this record's first byte, which the parser reports as `byte`. A lone \xc3 lead byte
      // makes field 1 invalid at index 0.
      csv += std::to_string(i) + ",\xc3,\n";
    } else if (i == 66 || i == 1) {
      // Prefixing "n" makes `id` fail integer parsing in field 1.
      csv += "n" + std::to_string(i) + ",ok,\n";
      expected += csv_error("Line 1, row " + std::to_string(line) +
                            "\nCaused by:\n  -> Failed parsing of field id\n  -> Cannot to parse \"n" +
                            std::to_string(i) + "\" as integer\n  -> invalid digit found in string");
    } else {
      csv += std::to_string(i) + ",ok,\n";
    }
  }
  std::string data = dir.write("data.csv", csv);
  // The config is the default one, with no `env`, so only the error lines and the summary are
  // expected.
  CommandResult r = run_plank({"-c", cfg, "-d", data, "validate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(mask_timestamps(r.err), expected + summary(7));
}

// A large object holds bytes: validate takes what the load stores (no UTF-8
// check) and refuses what it refuses (the declared length).
TEST(ValidateInput, LargeObjectColumnsAsTheLoadConvertsThem) {
  TempDir dir;
  // `doc` is a large-object column limited to varchar(3), with free object ids taken from the
  // range 100 to 200.
  std::string cfg = dir.write("cfg.yaml", R"(general: {}
input: {delimiter: ","}
output: {oid: 1, lob_oid: 2, lob_columns: [doc]}
lob_free_oids_vec: {oids: [[100, 200]]}
table:
  name: t
  fields:
    id: integer
    doc: varchar(3) [nullable]
)");
  // Row 2 holds bytes that are not UTF-8, row 3 quotes three bytes, and row 4 has four letters.
  // Only row 4 ("abcd", 4 > 3) is reported.
  std::string data = dir.write("data.csv", "id,doc\n1,\xff\xfe\n2,\"\xc3\xa9\xff\"\n3,abcd\n");
  CommandResult checked = run_plank({"-c", cfg, "-d", data, "validate"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(mask_timestamps(checked.err),
            csv_error("Line 2, row 4\nCaused by:\n  -> Failed parsing of field doc\n  -> Cannot to parse \"abcd\" as "
                      "varchar(3)\n  -> Too many chars. Maximal: 3. Detected: 4.") +
                summary(1));
  // The load runs on the same input and must also fail on row 4 alone. A report mentioning row 2
  // would mean the load checked UTF-8 where validate does not.
  CommandResult loaded = run_plank({"-c", cfg, "-d", data, "insert_values", "-o", dir.path().string()});
  EXPECT_EQ(loaded.status, 1);
  EXPECT_NE(loaded.err.find("row 4"), std::string::npos) << loaded.err;
  EXPECT_EQ(loaded.err.find("row 2"), std::string::npos) << loaded.err;
}

TEST(ValidateInput, ReadsStandardInput) {
  TempDir dir;
  std::string cfg = dir.write("cfg.yaml", kConfig);
  // Both spellings read standard input; `run_plank` passes the CSV text as the process's input.
  for (const char* dash : {"-", "-/"}) {
    CommandResult r = run_plank({"-c", cfg, "-d", dash, "validate"}, {"PLANK_LOG=info"}, "id,name,note\n1,ab,\n");
    EXPECT_EQ(r.status, 0) << dash;
    EXPECT_EQ(mask_timestamps(r.err), " TS INFO  plank::data_source::csv > CSV file is valid.\n");
  }
}

TEST(ValidateInput, MissingFileIsOpenTableFile) {
  TempDir dir;
  std::string cfg = dir.write("cfg.yaml", kConfig);
  // The data path names a file that is never written.
  CommandResult r = run_plank({"-c", cfg, "-d", (dir.path() / "missing.csv").string(), "validate"});
  EXPECT_EQ(r.status, 1);
  // The failure comes from the plank target alone, with the operating system's error text and no
  // "Total errors" summary; the exit status is still 1.
  EXPECT_EQ(mask_timestamps(r.err),
            " TS ERROR plank > Failed to open table file\nCaused by:\n  -> No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace plank::testing
