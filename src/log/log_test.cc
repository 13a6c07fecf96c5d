/*
 * Tests how PLANK_LOG is parsed into a Filter, the exact wording of parse's warnings, the message
 * pattern, the line layout of Logger::format and the shape of rfc3339_now. The parameterised cases
 * repeat Logger::enabled's check using only the parsed filter: a record passes only when its level
 * is at most max_level and the directives let its target through. format is given a fixed
 * timestamp so its output can be compared byte for byte.
 */
#include "log/log.h"

#include <gtest/gtest.h>

namespace plank::log {
namespace {

// Longer than "plank", so a case can tell a longest-prefix match from a match on a shorter prefix.
constexpr std::string_view kCsv = "plank::data_source::csv";

struct FilterCase {
  const char* name;
  const char* text;
  Level level;
  std::string_view target;
  bool passes;
};

class FilterDecides : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterDecides, Record) {
  const FilterCase& c = GetParam();
  std::vector<std::string> warnings;
  Filter filter = Filter::parse(c.text, warnings);
  // Repeats Logger::enabled without building a Logger, so both the max_level bound and the
  // directive match are exercised.
  EXPECT_EQ(c.level <= filter.max_level && filter.enabled(c.level, c.target), c.passes);
}

// Each case's name becomes its test name. A spec that is ignored, such as "loud" or "info/a/b"
// with its two slashes, falls back to passing only ERROR. A prefix matches as plain text, so "pla"
// covers "plank".
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterDecides,
    ::testing::Values(
        FilterCase{"UnsetLetsErrorThrough", "", Level::Error, "plank", true},
        FilterCase{"UnsetDropsInfo", "", Level::Info, kCsv, false},
        FilterCase{"OffDropsError", "off", Level::Error, "plank", false},
        FilterCase{"InfoLetsInfo", "info", Level::Info, kCsv, true},
        FilterCase{"UpperCaseLevel", "INFO", Level::Info, kCsv, true},
        FilterCase{"InfoDropsDebug", "info", Level::Debug, "plank", false},
        FilterCase{"LongestPrefixWinsForCsv", "plank=warn,plank::data_source::csv=info", Level::Info, kCsv, true},
        FilterCase{"ShorterPrefixForPlank", "plank=warn,plank::data_source::csv=info", Level::Info, "plank", false},
        FilterCase{"ShorterPrefixLetsWarn", "plank=warn,plank::data_source::csv=info", Level::Warn, "plank", true},
        FilterCase{"BarePrefixMeansTrace", "plank::data_source", Level::Trace, kCsv, true},
        FilterCase{"BarePrefixDoesNotMatchOthers", "plank::data_source", Level::Error, "plank", false},
        FilterCase{"EmptyLevelMeansTrace", "plank= ", Level::Debug, "plank", true},
        FilterCase{"BadLevelFallsBackToError", "plank=loud", Level::Error, "plank", true},
        FilterCase{"BadLevelDropsWarn", "plank=loud", Level::Warn, "plank", false},
        FilterCase{"TooManySlashesFallsBack", "info/a/b", Level::Info, "plank", false},
        FilterCase{"PlainPrefixMatch", "pla=info", Level::Info, "plank", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty entries such as those in "info,," give no warning. Each bad entry is named once, quoted
// exactly as written.
TEST(FilterWarnings, AreWordedExactly) {
  struct Case {
    const char* text;
    std::vector<std::string> warnings;
  } cases[] = {
      {"plank=loud", {"warning: invalid logging spec 'loud', ignoring it"}},
      {"a/b/c", {"warning: invalid logging spec 'a/b/c', ignoring it (too many '/'s)"}},
      {"a=b=c,info", {"warning: invalid logging spec 'a=b=c', ignoring it"}},
      {"info,,", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    Filter::parse(c.text, warnings);
    EXPECT_EQ(warnings, c.warnings) << c.text;
  }
  std::vector<std::string> warnings;
  // An unclosed group in the regex part gives a warning and leaves the filter with no pattern. The
  // end of the warning comes from the regex library, so only its start is checked.
  Filter bad_regex = Filter::parse("info/(", warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("warning: invalid regex filter - ")) << warnings[0];
  EXPECT_FALSE(bad_regex.pattern.has_value());
}

TEST(FilterPattern, KeepsOnlyMatchingMessages) {
  std::vector<std::string> warnings;
  Filter filter = Filter::parse("info/valid", warnings);
  EXPECT_TRUE(filter.message_matches("CSV file is valid."));
  EXPECT_FALSE(filter.message_matches("Total errors"));
}

// The target column widens to the longest target this logger has seen. After the 23-character csv
// target, "plank" (5) gets 18 spaces of padding. The level is padded to five characters, and a
// newline inside the message is kept as it is.
TEST(LineFormat, PadsTargetsToTheWidestSoFar) {
  std::vector<std::string> warnings;
  Logger logger(Filter::parse("trace", warnings), -1, false);
  const char* ts = "2024-03-05T14:07:09.123Z";
  EXPECT_EQ(logger.format(Level::Error, "plank", "boom", ts), " 2024-03-05T14:07:09.123Z ERROR plank > boom\n");
  EXPECT_EQ(logger.format(Level::Info, kCsv, "CSV file is valid.", ts),
            " 2024-03-05T14:07:09.123Z INFO  plank::data_source::csv > CSV file is valid.\n");
  EXPECT_EQ(logger.format(Level::Warn, "plank", "a\nb", ts),
            " 2024-03-05T14:07:09.123Z WARN  plank" + std::string(18, ' ') + " > a\nb\n");
}

// With colour on, the level is wrapped in the red ANSI sequence and the target in bold, each
// followed by a reset.
TEST(LineFormat, ColoursLevelAndBoldTarget) {
  std::vector<std::string> warnings;
  Logger logger(Filter::parse("", warnings), -1, true);
  EXPECT_EQ(logger.format(Level::Error, "plank", "x", "T"), " T \x1b[31mERROR\x1b[0m \x1b[1mplank\x1b[0m > x\n");
}

// The time varies, so only the layout is checked: 24 characters, with 'T' after the date, '.'
// before the milliseconds and a final 'Z'.
TEST(Timestamp, IsRfc3339UtcWithMilliseconds) {
  std::string ts = rfc3339_now();
  ASSERT_EQ(ts.size(), 24u) << ts;
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[19], '.');
  EXPECT_EQ(ts.back(), 'Z');
}

}  // namespace
}  // namespace plank::log
