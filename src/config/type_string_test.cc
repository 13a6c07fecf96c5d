/*
 * Table-driven tests of parse_type_string. Each accepted string must give the expected PgType, NOT
 * NULL flag and SQL name. Each rejected string must fail with the PgTypeParse kind and a message
 * that quotes it whole. The accepted cases cover keyword synonyms and letter case, blanks around
 * parentheses, [nullable] spacing, sizes and precisions at their limits, and default or quoted
 * formats. The rejected ones cover near-miss spellings and out-of-range or malformed parts.
 */
#include "config/type_string.h"

#include <gtest/gtest.h>

namespace plank {
namespace {

// One accepted string with its expected type, NOT NULL flag and the SQL name the type prints.
struct Accepted {
  const char* text;
  PgType type;
  bool not_null;
  const char* sql_name;
};

class TypeStringAccepts : public ::testing::TestWithParam<Accepted> {};

// The SQL name is the canonical one: "boolean" prints bool, "serial8" prints bigserial, and
// "char", held as a CharN of length one, prints char.
TEST_P(TypeStringAccepts, GivesTypeAndSqlName) {
  const Accepted& c = GetParam();
  auto parsed = parse_type_string(c.text);
  ASSERT_TRUE(parsed.has_value()) << c.text;
  EXPECT_EQ(parsed->type, c.type) << c.text;
  EXPECT_EQ(parsed->not_null, c.not_null) << c.text;
  EXPECT_EQ(parsed->type.sql_name(), c.sql_name) << c.text;
}

using K = PgTypeKind;

// Limits show here: 4294967295 is the largest length, float(24) is still real while float(25) is
// double precision, and numeric(0) is accepted although varchar(0) is not.
INSTANTIATE_TEST_SUITE_P(
    Grammar, TypeStringAccepts,
    ::testing::Values(
        Accepted{"INTEGER", PgType::of(K::Integer), true, "integer"},
        Accepted{"Int4", PgType::of(K::Integer), true, "integer"},
        Accepted{"int", PgType::of(K::Integer), true, "integer"},
        Accepted{"int8", PgType::of(K::BigInt), true, "bigint"},
        Accepted{"int2", PgType::of(K::SmallInt), true, "smallint"},
        Accepted{"integer [nullable]", PgType::of(K::Integer), false, "integer"},
        Accepted{"integer[NULLABLE]", PgType::of(K::Integer), false, "integer"},
        Accepted{"integer\t[nullable]", PgType::of(K::Integer), false, "integer"},
        Accepted{"integer  \n", PgType::of(K::Integer), true, "integer"},
        Accepted{"boolean", PgType::of(K::Bool), true, "bool"}, Accepted{"bool", PgType::of(K::Bool), true, "bool"},
        Accepted{"oid", PgType::of(K::Oid), true, "oid"}, Accepted{"uuid", PgType::of(K::UUID), true, "uuid"},
        Accepted{"bytea", PgType::of(K::Bytea), true, "bytea"}, Accepted{"xml", PgType::of(K::Xml), true, "xml"},
        Accepted{"text [nullable]", PgType::of(K::Text), false, "text"},
        Accepted{"serial", PgType::of(K::Serial), true, "serial"},
        Accepted{"serial8", PgType::of(K::BigSerial), true, "bigserial"},
        Accepted{"serial2", PgType::of(K::SmallSerial), true, "smallserial"},
        Accepted{"smallserial", PgType::of(K::SmallSerial), true, "smallserial"},
        Accepted{"real", PgType::of(K::Real), true, "real"}, Accepted{"float4", PgType::of(K::Real), true, "real"},
        Accepted{"float8", PgType::of(K::DoublePrecision), true, "double precision"},
        Accepted{"double precision", PgType::of(K::DoublePrecision), true, "double precision"},
        Accepted{"float", PgType::of(K::DoublePrecision), true, "double precision"},
        Accepted{"float(24)", PgType::of(K::Real), true, "real"},
        Accepted{"float(25)", PgType::of(K::DoublePrecision), true, "double precision"},
        Accepted{"varchar", PgType::of(K::Varchar), true, "varchar"},
        Accepted{"varchar (10)", PgType::sized(K::VarcharN, 10), true, "varchar(10)"},
        Accepted{"varchar( 10)", PgType::sized(K::VarcharN, 10), true, "varchar(10)"},
        Accepted{"character varying(4294967295)", PgType::sized(K::VarcharN, 4294967295u), true, "varchar(4294967295)"},
        Accepted{"char", PgType::sized(K::CharN, 1), true, "char"},
        Accepted{"character(3)", PgType::sized(K::CharN, 3), true, "char(3)"},
        Accepted{"numeric", PgType::of(K::Numeric), true, "numeric"},
        Accepted{"numeric(10)", PgType::numeric(10, 0), true, "numeric(10)"},
        Accepted{"decimal( 10 , 2 )", PgType::numeric(10, 2), true, "numeric(10,2)"},
        Accepted{"dec(2,4) [nullable]", PgType::numeric(2, 4), false, "numeric(2,4)"},
        Accepted{"numeric(0)", PgType::numeric(0, 0), true, "numeric(0)"},
        Accepted{"date", PgType::formatted(K::Date, "%Y-%m-%d"), true, "date"},
        Accepted{"date \"%d.%m.%Y\"", PgType::formatted(K::Date, "%d.%m.%Y"), true, "date"},
        Accepted{"date \"a\\\"b\"", PgType::formatted(K::Date, "a\"b"), true, "date"},
        Accepted{"date \"\"", PgType::formatted(K::Date, ""), true, "date"},
        Accepted{"timestamp", PgType::formatted(K::Timestamp, "%Y-%m-%d %H:%M:%S%.f"), true, "timestamp"},
        Accepted{"timestamp \"%s\" [nullable]", PgType::formatted(K::Timestamp, "%s"), false, "timestamp"},
        Accepted{"time", PgType::formatted(K::Time, "%H:%M:%S"), true, "time"},
        Accepted{"time without time zone", PgType::formatted(K::Time, "%H:%M:%S"), true, "time"},
        Accepted{"time with time zone", PgType::formatted(K::TimeTz, "%H:%M:%S%:z"), true, "time with time zone"}));

// A string that must fail, with the inner detail expected of it.
struct Rejected {
  const char* text;
  const char* error;  // empty: only check that it is rejected
};

class TypeStringRejects : public ::testing::TestWithParam<Rejected> {};

// The outer message always quotes the whole input; the detail is in error().
TEST_P(TypeStringRejects, WithTheWholeStringInTheMessage) {
  const Rejected& c = GetParam();
  auto parsed = parse_type_string(c.text);
  ASSERT_FALSE(parsed.has_value()) << c.text;
  EXPECT_EQ(parsed.error().kind(), TypeError::Kind::PgTypeParse);
  EXPECT_EQ(parsed.error().message(), "Cannot parse: \"" + std::string(c.text) + "\"");
  // An empty expectation skips the detail check.
  if (*c.error) {
    EXPECT_EQ(parsed.error().error(), c.error);
  }
}

// Most cases fail on text left after a shorter keyword, as "timestamptz" and "int(5)" do, or on an
// invalid parenthesised part or format. "double" alone and "double  precision" with two spaces
// match no keyword at all.
INSTANTIATE_TEST_SUITE_P(
    Grammar, TypeStringRejects,
    ::testing::Values(Rejected{"integers", "Failed to parse PG Type: unexpected extra excharacters s"},
                      Rejected{"[nullable] integer", ""}, Rejected{"timestamptz", ""},
                      Rejected{"timestamp with time zone", ""}, Rejected{"timestamp without time zone", ""},
                      Rejected{"timetz", ""}, Rejected{"double", ""}, Rejected{"double  precision", ""},
                      Rejected{"varchar(10 )", ""}, Rejected{"varchar(0)", ""}, Rejected{"varchar()", ""},
                      Rejected{"varchar(4294967296)", ""}, Rejected{"char(0)", ""}, Rejected{"numeric(10,)", ""},
                      Rejected{"numeric()", ""}, Rejected{"float(54)", ""}, Rejected{"float(0)", ""},
                      Rejected{"float( 5)", ""}, Rejected{"date \"a\\b\"", ""}, Rejected{"date \"%Y", ""},
                      Rejected{"", ""}, Rejected{"int(5)", ""}));

}  // namespace
}  // namespace plank
