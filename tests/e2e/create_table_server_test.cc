// The table script of create_table, run by the real server.
#include <gtest/gtest.h>

#include <set>

#include "cli/plank_run.h"

namespace plank::testing {
namespace {

// One column of the test table: its name, the type text written into the config, the text that
// format_type must return for the created column, and whether that column must be NOT NULL.
struct ColumnCase {
  const char* name;
  const char* type_string;
  const char* format_type;  // as the server reports the created column
  bool not_null;
};

// The order here is the expected attnum order. The entries show how types are normalised:
// "numeric(7)" reads back as numeric(7,0), "char" as character(1), the serial types as their
// integer types, and "[nullable]" in any letter case clears NOT NULL. c_lob is declared bytea, but
// output.lob_columns names it, so the server must hold it as oid.
const ColumnCase kColumns[] = {
    {"c_bool", "boolean", "boolean", true},
    {"c_int", "int4", "integer", true},
    {"c_varchar", "character varying", "character varying", true},
    {"c_small", "int2", "smallint", true},
    {"c_big", "bigint [nullable]", "bigint", false},
    {"c_real", "float(10)", "real", true},
    {"c_double", "double precision", "double precision", true},
    {"c_numeric", "decimal", "numeric", true},
    {"c_numeric_ps", "numeric( 10 , 2 )", "numeric(10,2)", true},
    {"c_numeric_p", "numeric(7)", "numeric(7,0)", true},
    {"c_oid", "oid", "oid", true},
    {"c_smallserial", "serial2", "smallint", true},
    {"c_serial", "serial", "integer", true},
    {"c_bigserial", "bigserial", "bigint", true},
    {"c_varchar_n", "varchar(20) [nullable]", "character varying(20)", false},
    {"c_char", "char", "character(1)", true},
    {"c_char_n", "character(3)", "character(3)", true},
    {"c_text", "TEXT[Nullable]", "text", false},
    {"c_date", "date \"%d.%m.%Y\"", "date", true},
    {"c_timestamp", "timestamp", "timestamp without time zone", true},
    {"c_time", "time without time zone", "time without time zone", true},
    {"c_timetz", "time with time zone", "time with time zone", true},
    {"c_uuid", "uuid", "uuid", true},
    {"c_bytea", "bytea", "bytea", true},
    {"c_xml", "xml [nullable]", "xml", false},
    {"Mixed Case", "text", "text", true},
    {"c_lob", "bytea [nullable]", "oid", false},
};

// Wraps names and types for the YAML config, so that spaces, mixed case and quotes such as in it's
// "odd" stay inside one scalar.
std::string yaml_quoted(const std::string& s) { return quote_doubling(s, '\''); }

// Generates the create_table script for a table holding every kColumns entry, runs it, compares
// the server's pg_attribute rows with kColumns, and drops the table at the end.
void check_table(const std::string& table_name) {
  PLANK_REQUIRE_SERVER();
  PgCluster& pg = PgCluster::shared();
  std::string config =
      "general: {}\noutput:\n  oid: 1\n  lob_columns: [c_lob]\ntable:\n  name: " + yaml_quoted(table_name) +
      "\n  fields:\n";
  for (const ColumnCase& c : kColumns)
    config += "    " + yaml_quoted(c.name) + ": " + yaml_quoted(c.type_string) + "\n";
  TempDir dir;
  // The script comes back on standard output, held in script.out, and is passed unchanged to psql
  // below.
  CommandResult script = run_plank({"-c", dir.write("cfg.yaml", config), "-d", "-", "create_table"});
  ASSERT_EQ(script.status, 0) << script.err;

  auto created = pg.psql(script.out);
  ASSERT_TRUE(created) << created.error() << "\n" << script.out;
  // Both location queries answer with a path inside the data directory.
  EXPECT_NE(created->find("base/"), std::string::npos) << *created;

  // relname holds the name as given, with case and quotes kept, so "Events" and it's "odd" match
  // only through this exact literal.
  std::string literal = quote_doubling(table_name, '\'');
  auto columns = pg.psql(
      "SELECT attname || '|' || format_type(atttypid, atttypmod) || '|' || attnotnull FROM pg_attribute "
      "WHERE attrelid = (SELECT oid FROM pg_class WHERE relname = " +
      literal + ") AND attnum > 0 ORDER BY attnum;");
  ASSERT_TRUE(columns) << columns.error();
  std::string expected;
  for (const ColumnCase& c : kColumns)
    expected += std::string(c.name) + "|" + c.format_type + "|" + (c.not_null ? "true" : "false") + "\n";
  EXPECT_EQ(*columns, expected);
  // Takes the name as the script quoted it: from character 13, just past "CREATE TABLE ", up to
  // the first '('. This relies on the script starting with that statement.
  ASSERT_TRUE(pg.psql("DROP TABLE " + script.out.substr(13, script.out.find('(') - 13) + ";"));
}

TEST(CreateTableScript, RunsOnTheServerWithEveryColumnType) { check_table("every_type"); }

TEST(CreateTableScript, MixedCaseTableNameIsFoundByTheLocationQueries) { check_table("Events"); }

TEST(CreateTableScript, QuotesInNamesStayValidSql) { check_table("it's \"odd\""); }

// A name built to end the script's string literals early when
// standard_conforming_strings is off (a backslash before a quote). The script
// runs through psql as a user would, without ON_ERROR_STOP, so an injected
// statement after a failed one would still run.
class HostileName : public ::testing::TestWithParam<const char*> {};

// Creates a victim table, runs the generated script under the given string setting, and checks
// three things: psql wrote no error, the output is the two file paths, and the public relations
// only gained the hostile name.
TEST_P(HostileName, CreatesExactlyThatTableUnderEitherStringSetting) {
  PLANK_REQUIRE_SERVER();
  PgCluster& pg = PgCluster::shared();
  // A backslash before a quote, then a statement that would drop victim, then a comment marker
  // that would swallow the rest of the line.
  const std::string name = R"(x\'); DROP TABLE victim; --")";
  ASSERT_TRUE(pg.psql("DROP TABLE IF EXISTS victim; CREATE TABLE victim(id int);"));
  // Set of relation names in public. On a psql failure the failure is recorded and value_or("")
  // gives an empty set.
  auto relations = [&pg] {
    auto out = pg.psql("SELECT relname FROM pg_class WHERE relnamespace = 'public'::regnamespace;");
    EXPECT_TRUE(out) << out.error();
    const std::vector<std::string> lines = lines_of(out.value_or(""));
    return std::set<std::string>(lines.begin(), lines.end());
  };
  std::set<std::string> expected = relations();
  ASSERT_TRUE(expected.contains("victim"));
  expected.insert(name);

  TempDir dir;
  const std::string config = "general: {}\noutput: {oid: 1}\ntable:\n  name: " + yaml_quoted(name) +
                             "\n  fields:\n    id: bigint\n    note: text [nullable]\n";
  CommandResult script = run_plank({"-c", dir.write("cfg.yaml", config), "-d", "-", "create_table"});
  ASSERT_EQ(script.status, 0) << script.err;
  const std::string setting = GetParam();
  // psql is run directly with the script on standard input ("-f -"): -X skips startup files, -A -t
  // -q leave only the query rows. The SET comes first, so every literal in the script is parsed
  // under that setting.
  CommandResult run = run_command({(pg.bin_dir() / "psql").string(), "-X", "-A", "-t", "-q", "-h",
                                   pg.socket_dir().string(), "-U", "postgres", "-d", "postgres", "-f", "-"},
                                  false, "SET standard_conforming_strings = " + setting + ";\n" + script.out);
  EXPECT_EQ(run.status, 0);
  // Without ON_ERROR_STOP psql can exit 0 after a failed statement, so an empty stderr is what
  // shows that every statement ran.
  EXPECT_EQ(run.err, "") << script.out;

  // The two location queries named the new table and its TOAST table.
  const std::string literal = quote_doubling(name, '\'');
  // The note column is text, so the table has a TOAST table, and the output must be exactly the
  // two paths.
  EXPECT_EQ(run.out,
            pg.query_value("SELECT pg_relation_filepath(oid) FROM pg_class WHERE relname = " + literal) + "\n" +
                pg.query_value("SELECT pg_relation_filepath(reltoastrelid) FROM pg_class WHERE relname = " + literal) +
                "\n");
  // Nothing else changed: the relations are those of before plus the new one.
  EXPECT_EQ(relations(), expected);
  // Quoting with '"' turns the hostile name into an identifier.
  ASSERT_TRUE(pg.psql("DROP TABLE victim, " + quote_doubling(name, '"') + ";"));
}

// Both settings run, because the backslash only ends a literal early when the setting is off.
INSTANTIATE_TEST_SUITE_P(StandardConformingStrings, HostileName, ::testing::Values("on", "off"));

}  // namespace
}  // namespace plank::testing
