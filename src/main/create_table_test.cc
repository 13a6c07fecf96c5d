/*
 * Checks the text of table_script. The full script for an ordinary table is compared against a
 * shared expected string. Further cases check the column list, lob columns, and the quoting of
 * awkward names in the CREATE statement and both location queries.
 */
#include "main/create_table.h"

#include <gtest/gtest.h>

#include "support/table_script.h"

namespace plank {
namespace {

Config config_with(std::string name, std::vector<Column> fields, std::vector<std::string> lobs = {}) {
  Config config;
  config.table.name = std::move(name);
  config.table.fields = std::move(fields);
  config.output.lob_columns = std::move(lobs);
  return config;
}

// What every script has right after the column list's ");\n", up to the first location query.
const std::string kTail =
    "\nCHECKPOINT;\n"
    "-- Location of the main table\n";

TEST(TableScript, OrdinaryNamesGiveTheDocumentedBytes) {
  Config config =
      config_with("t", {{"id", PgType::of(PgTypeKind::BigInt), true}, {"note", PgType::of(PgTypeKind::Text), false}});
  // kTableScriptOfT is the expected script, kept in a support header.
  EXPECT_EQ(table_script(config), testing::kTableScriptOfT);
}

TEST(TableScript, EmptyFieldsGiveEmptyColumnList) {
  EXPECT_TRUE(table_script(config_with("t", {})).starts_with("CREATE TABLE \"t\"();\n" + kTail));
}

// Listed columns become oid whatever their type and keep NOT NULL. "Photo" stays bytea because
// matching is case-sensitive, and "missing" names no column.
TEST(TableScript, LobColumnsBecomeOidKeepingNullability) {
  Config config = config_with("t",
                              {{"photo", PgType::of(PgTypeKind::Bytea), true},
                               {"doc", PgType::of(PgTypeKind::Text), false},
                               {"Photo", PgType::of(PgTypeKind::Bytea), true}},
                              {"photo", "doc", "missing"});
  EXPECT_TRUE(table_script(config).starts_with(
      "CREATE TABLE \"t\"(\"photo\" oid NOT NULL, \"doc\" oid, \"Photo\" bytea NOT NULL);\n"));
}

// Double quotes are doubled inside identifiers and single quotes inside literals. The main-table
// query's literal wraps the already quoted identifier, so both kinds of doubling appear there.
TEST(TableScript, QuotesAreDoubledWhereTheyWouldBreakTheScript) {
  Config config = config_with("it's \"x\"", {{"a\"b", PgType::numeric(10, 2), true}});
  std::string script = table_script(config);
  EXPECT_TRUE(script.starts_with("CREATE TABLE \"it's \"\"x\"\"\"(\"a\"\"b\" numeric(10,2) NOT NULL);\n")) << script;
  EXPECT_NE(script.find("SELECT pg_relation_filepath('\"it''s \"\"x\"\"\"');\n"), std::string::npos) << script;
  EXPECT_NE(script.find("WHERE relname = 'it''s \"x\"'));\n"), std::string::npos) << script;
}

TEST(TableScript, MixedCaseNameIsQuotedForTheLocationQuery) {
  std::string script = table_script(config_with("Events", {}));
  EXPECT_NE(script.find("SELECT pg_relation_filepath('\"Events\"');\n"), std::string::npos);
  EXPECT_NE(script.find("relname = 'Events'));\n"), std::string::npos);
}

// A backslash turns both literals into E'' escape strings with the backslash doubled. The
// identifier in CREATE TABLE keeps the backslash as it is.
TEST(TableScript, BackslashInTheNameGivesEscapeStringsAndAPlainIdentifier) {
  std::string script = table_script(config_with(R"(a\'b")", {}));
  EXPECT_TRUE(script.starts_with(R"(CREATE TABLE "a\'b"""();)"
                                 "\n"))
      << script;
  EXPECT_NE(script.find(R"(SELECT pg_relation_filepath(E'"a\\''b"""');)"
                        "\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find(R"(WHERE relname = E'a\\''b"'));)"
                        "\n"),
            std::string::npos)
      << script;
}

}  // namespace
}  // namespace plank
