/*
 * Checks each quoting helper against fixed inputs: an empty name, embedded quotes and backslashes,
 * names starting with a digit or holding upper case, and tags already present in the body.
 */
#include "sql/quote.h"

#include <gtest/gtest.h>

#include <utility>

namespace plank {
namespace {

TEST(QuoteIdentifier, DoublesInnerQuotes) {
  EXPECT_EQ(quote_identifier("t"), "\"t\"");
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_identifier(""), "\"\"");
}

// The literals read the same under either standard_conforming_strings.
TEST(QuoteLiteral, EscapeStringOnlyWhenTheTextHasABackslash) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"t", "'t'"},
      {"", "''"},
      {"it's", "'it''s'"},
      {R"(a\b)", R"(E'a\\b')"},
      {R"(a\'; DROP TABLE v; --)", R"(E'a\\''; DROP TABLE v; --')"},
      {R"("x")", R"('"x"')"},
  };
  // The injection case shows the backslash doubled inside an E-string, so the quote after it
  // cannot end the literal.
  for (auto [text, literal] : cases) EXPECT_EQ(quote_literal(text), literal) << text;
}

TEST(QuoteIdentLikeServer, BareOnlyForLowerCaseWords) {
  EXPECT_EQ(quote_ident_like_server("events_2"), "events_2");
  EXPECT_EQ(quote_ident_like_server("_x"), "_x");
  EXPECT_EQ(quote_ident_like_server("2x"), "\"2x\"");
  EXPECT_EQ(quote_ident_like_server("a b"), "\"a b\"");
  EXPECT_EQ(quote_ident_like_server("Ab"), "\"Ab\"");
}

TEST(DollarQuoteTag, AvoidsEveryTagTheBodyHolds) {
  EXPECT_EQ(dollar_quote_tag("SELECT 1"), "$plank$");
  EXPECT_EQ(dollar_quote_tag("x $plank$ y"), "$plank1$");
  // "$plank2$" wins even though "$plank3$" is present, because tags are tried in order and the
  // first absent one is returned.
  EXPECT_EQ(dollar_quote_tag("$plank$ $plank1$ $plank3$"), "$plank2$");
}

}  // namespace
}  // namespace plank
