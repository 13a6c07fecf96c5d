// The compiled formats against parse(), which reads the format as it goes
// and stays the reference: the same outcome, the same fields read (also
// those read before a failure), for many formats and texts. read_plain()
// may only ever agree with it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "types/datetime/format_parse.h"
#include "types/pg_type.h"

namespace plank::datetime {
namespace {

// Every specifier, flag and composite, odd literals and whitespace, and
// formats that turn bad somewhere; each with texts it reads.
struct Sample {
  // The strftime-style format text that each test compiles into a FormatProgram and also hands to
  // parse() as the reference.
  std::string format;
  // Texts read with this format; the sample-text test also feeds each of them to every other
  // format, where most are expected to fail.
  std::vector<std::string> texts;
};

// Built once on first call and shared by every test; the random tests walk it in this order, so
// with their fixed seeds each run draws the same mutated texts and formats.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> kSamples = {
      {"%Y-%m-%d", {"2000-01-01", "2000-1-5", " 2000-01- 5", "-4713-11-24", "+10000-01-01", "294276-12-31"}},
      {"%Y-%m-%d %H:%M:%S%.f", {"2023-12-24 18:30:15.123456", "2000-01-01 00:00:00", "1999-12-31 23:59:60.5"}},
      {"%Y%m%d", {"20231224", "202403051"}},
      {"%Y%m%d%H%M%S", {"20231224183015"}},
      {"%d.%m.%Y", {"24.12.2023", "4.1.2000", "29.02.2024"}},
      {"%m/%d/%Y %H:%M:%S%.f", {"12/24/2023 18:30:15.123456", "02/30/2023 10:00:00", "1/2/2023 3:04:05.6"}},
      {"%d/%m/%y %I:%M %p", {"24/12/23 06:30 PM", "01/01/70 12:00 am"}},
      {"%H:%M:%S", {"23:59:59", "1:2:3", "24:00:00", "23:59:60"}},
      {"%H:%M", {"12:30", "7:05"}},
      {"%H:%M:%S%:z", {"18:30:15+01:00", "18:30:15-0530", "10:00:00+16:00", "10:00:00+15:59"}},
      {"%H:%M:%S %z", {"18:30:15 +0100", "18:30:15 +01 : 00"}},
      {"%H:%M:%S%::z", {"18:30:15+03:00"}},
      {"%H:%M:%S%:::z", {"18:30:15+03:00"}},
      {"%H:%M:%S%#z", {"18:30:15+03", "18:30:15Z", "18:30:15+0300"}},
      {"%H:%M:%S%.3f", {"12:00:00.5", "12:00:00"}},
      {"%H:%M:%S%.6f", {"12:00:00.123456"}},
      {"%H:%M:%S%.9f", {"12:00:00.123456789"}},
      {"%H:%M:%S.%3f", {"12:00:00.123", "12:00:00.12"}},
      {"%H:%M:%S.%6f", {"12:00:00.123456"}},
      {"%H:%M:%S.%9f", {"12:00:00.123456789"}},
      {"%H:%M:%S.%f", {"12:00:00.5", "12:00:00.123456789"}},
      {"%H:%M %.f", {"12:00 .5"}},
      {"%H:%M:%S %.f", {"12:00:00 .25", "12:00:00 "}},
      {"%k:%M:%S", {" 9:05:00"}},
      {"%l:%M:%S %P", {" 9:05:00 pm"}},
      {"%s", {"0", "-1", "1703442615", "999999999999999"}},
      {"%s%.f", {"86401.25"}},
      {"%Y-%m-%d %H:%M:%S %s", {"1970-01-02 00:00:00 86400"}},
      {"%+", {"2000-01-01T00:00:00.25+01:00", "2000-01-01t10:00:00z", "2000-01-01T10:00:00UTC"}},
      {"%F", {"2023-12-24"}},
      {"%F %T", {"2023-12-24 18:30:15"}},
      {"%D", {"12/24/23"}},
      {"%x", {"12/24/23"}},
      {"%v", {"24-Dec-2023"}},
      {"%c", {"Sun Dec 24 10:00:00 2023"}},
      {"%R", {"01:02"}},
      {"%T", {"01:02:03"}},
      {"%X", {"01:02:03"}},
      {"%r", {"01:02:03 PM"}},
      {"%a %Y-%m-%d", {"Sun 2023-12-24", "sunday 2023-12-24"}},
      {"%A, %B %e, %Y", {"Sunday, December 24, 2023", "Mon, Dec 4, 2023"}},
      {"%b %d %Y", {"Dec 24 2023", "December 24 2023"}},
      {"%h %d %Y", {"dec 24 2023"}},
      {"%Y-%j", {"2023-358", "2024-366", "2023-366"}},
      {"%G-W%V-%u", {"2023-W51-7", "2020-W53-5"}},
      {"%g-W%V-%u", {"23-W51-7"}},
      {"%Y %U %w", {"2023 52 0"}},
      {"%Y %W %u", {"2023 51 7"}},
      {"%C%y-%m-%d", {"1999-12-31"}},
      {"%Y %C-%m-%d", {"1999 20-12-31"}},
      {"%Y-%m-%d %Y", {"2000-01-01 2000", "2000-01-01 2001"}},
      {"%-d.%_m.%0Y", {"4.1.2000"}},
      {"%Y %Z", {"2023 CEST"}},
      {"%Y%n%m%t%d", {"2023 12\n24"}},
      {"day %d of %m, %Y", {"day 24 of 12, 2023"}},
      {"%Y%%%m%%%d", {"2023%12%24"}},
      {"%%%Y", {"%2023"}},
      {"%Y0%m", {"2023012", "202301"}},
      {"%Y0%m-%d", {"2023012-24"}},  // the year takes every digit, then the '0' is missing
      {"%d0%m0%Y", {"24012022023"}},
      {"  %Y \t %m\xC2\xA0%d  ",
       {"2023 12 24",
        "2023\xE3\x80\x80"
        "12\t24 "}},
      {"%Y-%m-%dT%H:%M:%SZ", {"2023-12-24T18:30:15Z"}},
      {"%Y-%m-%d\xC3\xA9%H:%M",
       {"2023-12-24\xC3\xA9"
        "18:30"}},
      {"%Y-%m-%d %H:%M:%S%.f%:z", {"2023-12-24 18:30:15.5+01:00"}},
      {"%d.%m.%Y %H:%M:%S", {"24.12.2023 18:30:15"}},
      {"%H%M%S", {"183015"}},
      {"", {""}},
      {"x", {"x"}},
      // Bad from some point on: the parse fails there, or earlier.
      {"%Y-%m-%Q", {"2000-01-01", "2000/01"}},
      {"%Y%", {"2000"}},
      {"%-F", {"2000-01-01"}},
      {"%#Y", {"2000"}},
      {"%:x", {"+03:00"}},
      {"%.x", {"1"}},
      {"%.3", {"1"}},
      {"%.3x", {"1"}},
      {"%3x", {"1"}},
      {"%H:%M:%S%.", {"12:00:00"}},
      {"%_", {"1"}},
      {"%d %K %m", {"24 12"}},
  };
  return kSamples;
}

// Every Parsed field in one fixed order, so describe() prints both readings in the same order; the
// assertion below fails the build if a field is added to Parsed but not here.
constexpr Parsed::Field kFields[] = {
    Parsed::kYear,          Parsed::kYearDiv100, Parsed::kYearMod100,  Parsed::kIsoYear,     Parsed::kIsoYearDiv100,
    Parsed::kIsoYearMod100, Parsed::kMonth,      Parsed::kWeekFromSun, Parsed::kWeekFromMon, Parsed::kIsoWeek,
    Parsed::kWeekday,       Parsed::kOrdinal,    Parsed::kDay,         Parsed::kHourDiv12,   Parsed::kHourMod12,
    Parsed::kMinute,        Parsed::kSecond,     Parsed::kNanosecond,  Parsed::kTimestamp,   Parsed::kOffset,
};
static_assert(std::size(kFields) == Parsed::kFieldCount);

// Prints only the fields that are set, as "field=value " pairs in kFields order, so two readings
// give equal strings exactly when they set the same fields to the same values.
std::string describe(const Parsed& p) {
  std::string out;
  for (Parsed::Field f : kFields)
    if (p.has(f)) out += std::to_string(f) + "=" + std::to_string(p.get(f)) + " ";
  return out;
}

// The compiled program reads `text` as parse() does; when it has a plain
// reading, that is what the fields resolve to.
void expect_same(const FormatProgram& program, const std::string& text) {
  // Both readings start empty, so any field in the output was set by that reading alone.
  Parsed reference, compiled;
  const Errc want = parse(reference, text, program.format());
  const Errc got = program.run(compiled, text);
  // Error codes are compared for failures as well, and the assertion stops here so the field
  // comparison runs only on matching outcomes.
  ASSERT_EQ(got, want) << "format \"" << program.format() << "\" text \"" << text << "\"";
  // Also checked when both fail: the compiled program must have set the same fields as parse() did
  // before stopping, e.g. year and month for "2000/01" read with "%Y-%m-%Q".
  ASSERT_EQ(describe(compiled), describe(reference)) << "format \"" << program.format() << "\" text \"" << text << "\"";

  // A plain reading is optional; when read_plain() declines, the comparison above is all that is
  // required.
  FormatProgram::Plain plain{};
  if (!program.read_plain(text, plain)) return;
  // A plain reading may only exist for texts that parse() accepts, never for failing ones.
  ASSERT_EQ(want, Errc::Ok) << "plain reading of a failing text: \"" << program.format() << "\" \"" << text << "\"";
  if (program.reads_plain_date()) {
    // When the program claims a plain date, the reference fields must resolve to a date through
    // to_date(), and the plain values must equal it field by field.
    const auto date = to_date(reference);
    ASSERT_TRUE(date.has_value()) << program.format() << " / " << text;
    EXPECT_EQ(plain.date.year, date->year) << program.format() << " / " << text;
    EXPECT_EQ(plain.date.month, date->month) << program.format() << " / " << text;
    EXPECT_EQ(plain.date.day, date->day) << program.format() << " / " << text;
  }
  if (program.reads_plain_time()) {
    // The same for the time, including nanoseconds, so a fraction such as ".5" must be read as
    // 500000000 in both.
    const auto time = to_time(reference);
    ASSERT_TRUE(time.has_value()) << program.format() << " / " << text;
    EXPECT_EQ(plain.time.hour, time->hour) << program.format() << " / " << text;
    EXPECT_EQ(plain.time.minute, time->minute) << program.format() << " / " << text;
    EXPECT_EQ(plain.time.second, time->second) << program.format() << " / " << text;
    EXPECT_EQ(plain.time.nanosecond, time->nanosecond) << program.format() << " / " << text;
  }
  // The plain offset must equal the reference's offset field, or be 0 when the reference set none.
  EXPECT_EQ(plain.offset, reference.has(Parsed::kOffset) ? reference.get(Parsed::kOffset) : 0)
      << program.format() << " / " << text;
}

// Small edits that keep a text near its shape: digits nudged (so values
// cross their ranges), a byte replaced, inserted or removed.
std::string mutate(std::string text, std::mt19937_64& rng) {
  // Bytes that the sample formats use: digits, separators, zone and meridiem letters, '%', 'x' and
  // two non-ASCII bytes, so one replacement can also split a multi-byte sequence.
  static const std::string kNoise = "0123456789-+:./ \tTZzaApP%\xC2\xA0x";
  // Five kinds of edit: nudge digits, replace, insert or erase one byte, or cut the text to a
  // prefix.
  switch (rng() % 5) {
    case 0:
      // Each digit is redrawn with chance one in three, so "12:30" can become "72:30" and cross
      // the hour range.
      for (char& c : text)
        if (c >= '0' && c <= '9' && rng() % 3 == 0) c = static_cast<char>('0' + rng() % 10);
      break;
    case 1:
      // Replace and erase leave an empty text as it is; insert and truncate still work on it, at
      // position 0 and length 0.
      if (!text.empty()) text[rng() % text.size()] = kNoise[rng() % kNoise.size()];
      break;
    case 2: text.insert(rng() % (text.size() + 1), 1, kNoise[rng() % kNoise.size()]); break;
    case 3:
      if (!text.empty()) text.erase(rng() % text.size(), 1);
      break;
    // Cuts to a length from 0 to the full size, giving prefixes that end in the middle of a field.
    case 4: text.resize(rng() % (text.size() + 1)); break;
  }
  return text;
}

TEST(FormatProgram, ReadsAsTheInterpreterOnSampleTexts) {
  // Gathered first so each program also reads every other format's texts.
  std::vector<std::string> all_texts;
  for (const Sample& s : samples()) all_texts.insert(all_texts.end(), s.texts.begin(), s.texts.end());
  for (const Sample& s : samples()) {
    const FormatProgram program(s.format);
    for (const std::string& text : s.texts) {
      // Every prefix, and the other formats' texts.
      for (size_t n = 0; n <= text.size(); ++n) ASSERT_NO_FATAL_FAILURE(expect_same(program, text.substr(0, n)));
    }
    // Wrapped in ASSERT_NO_FATAL_FAILURE because expect_same() uses ASSERT, whose failure only
    // ends expect_same() itself; this stops the test at the first mismatch.
    for (const std::string& text : all_texts) ASSERT_NO_FATAL_FAILURE(expect_same(program, text));
  }
}

TEST(FormatProgram, ReadsAsTheInterpreterOnMutatedTexts) {
  std::mt19937_64 rng(11);
  for (const Sample& s : samples()) {
    const FormatProgram program(s.format);
    for (const std::string& seed : s.texts) {
      // 2000 mutants per sample text, about half of them edited twice.
      for (int i = 0; i < 2000; ++i) {
        std::string text = mutate(seed, rng);
        if (rng() % 2) text = mutate(text, rng);
        ASSERT_NO_FATAL_FAILURE(expect_same(program, text));
      }
    }
  }
}

// Formats edited at random turn bad at every place a format can: the
// compiled one must fail there too, after reading what comes before.
TEST(FormatProgram, ReadsAsTheInterpreterWithMutatedFormats) {
  // '%' appears several times so inserting it is likelier, giving new specifiers, doubled percent
  // signs and dangling ones.
  static const std::string kFormatNoise = "%%%%YmdHMSfz.:#-_039 \tTx+sjGVuwbBpcF";
  std::mt19937_64 rng(5);
  for (const Sample& s : samples()) {
    for (int i = 0; i < 300; ++i) {
      std::string format = s.format;
      // One or two edits; an erase is drawn about one time in three when the position lies inside
      // the format, otherwise a byte is inserted, possibly at the end.
      for (int edits = 1 + static_cast<int>(rng() % 2); edits > 0; --edits) {
        const size_t at = rng() % (format.size() + 1);
        if (rng() % 3 == 0 && at < format.size()) {
          format.erase(at, 1);
        } else {
          format.insert(at, 1, kFormatNoise[rng() % kFormatNoise.size()]);
        }
      }
      // Compiled even when the edit made the format bad; expect_same() then requires the failure
      // at the same place parse() reports it.
      const FormatProgram program(format);
      for (const std::string& seed : s.texts) {
        ASSERT_NO_FATAL_FAILURE(expect_same(program, seed));
        // Each sample text is read as written and once mutated, with the same generator that edits
        // the formats.
        ASSERT_NO_FATAL_FAILURE(expect_same(program, mutate(seed, rng)));
      }
    }
  }
}

TEST(FormatProgram, ReadsAsTheInterpreterOnRandomBytes) {
  std::mt19937_64 rng(3);
  // The last two bytes start a multi-byte sequence without ending it, so random texts contain
  // incomplete and stray non-ASCII sequences.
  static const std::string kBytes = "0123456789-+:./ \tTZ%\xC2\xA0\xE3\x80";
  for (const Sample& s : samples()) {
    const FormatProgram program(s.format);
    for (int i = 0; i < 300; ++i) {
      // Lengths from 0 to 31 bytes, each byte drawn from kBytes.
      std::string text(rng() % 32, ' ');
      for (char& c : text) c = kBytes[rng() % kBytes.size()];
      ASSERT_NO_FATAL_FAILURE(expect_same(program, text));
    }
  }
}

// The plain reading is taken where it should be (full-width texts and the
// others of a plain format), so the comparisons above cover it.
TEST(FormatProgram, PlainReadingCoversUsualTexts) {
  struct Case {
    std::string format;
    std::string text;
    bool date, time;
  };
  // Each case states which plain readings the format claims; the texts include single-digit
  // fields, runs of spaces, a five-digit year with ten fraction digits and trailing whitespace.
  const Case cases[] = {
      {"%d.%m.%Y", "24.12.2023", true, false},
      {"%d.%m.%Y", "4.1.2023", true, false},
      {"%m/%d/%Y %H:%M:%S%.f", "12/24/2023 18:30:15.123456", true, true},
      {"%m/%d/%Y %H:%M:%S%.f", "12/24/2023   18:30:15", true, true},
      {"%Y-%m-%d %H:%M:%S%.f", "12024-12-24 18:30:15.1234567891", true, true},
      {"%Y%m%d", "20231224", true, false},
      {"%F %T", "2023-12-24 18:30:15", true, true},
      {"%H:%M", "7:05", false, true},
      {"%H:%M:%S%:z", "18:30:15+01:00", false, true},
      {"%H:%M:%S %z", "18:30:15 -0130", false, true},
      {"  %Y \t %m\xC2\xA0%d  ", "2023 12 24 ", true, false},
  };
  for (const Case& c : cases) {
    const FormatProgram program(c.format);
    EXPECT_EQ(program.reads_plain_date(), c.date) << c.format;
    EXPECT_EQ(program.reads_plain_time(), c.time) << c.format;
    FormatProgram::Plain plain{};
    // read_plain() must accept these texts, and expect_same() then checks the values it gives
    // against the reference.
    EXPECT_TRUE(program.read_plain(c.text, plain)) << c.format << " / " << c.text;
    expect_same(program, c.text);
  }
  // Not plain: names, two-digit years, a field twice, a partial date or
  // time, a fraction without seconds, a bad format.
  for (const char* format : {"%d %b %Y", "%y-%m-%d", "%Y-%m-%d %Y", "%Y-%m", "%H", "%H:%M%.f", "%Y-%m-%d%Q", "%s"}) {
    const FormatProgram program(format);
    EXPECT_FALSE(program.reads_plain_date() || program.reads_plain_time()) << format;
  }
}

// Types compare formats by text; assigning a format compiles it again.
TEST(FormatProgram, ColumnFormatFollowsItsText) {
  // Types built with a format compare equal only when kind and format text both match.
  PgType a = PgType::formatted(PgTypeKind::Date, "%d.%m.%Y");
  EXPECT_EQ(a, PgType::formatted(PgTypeKind::Date, "%d.%m.%Y"));
  EXPECT_NE(a, PgType::formatted(PgTypeKind::Date, "%m.%d.%Y"));
  EXPECT_NE(a, PgType::of(PgTypeKind::Date));
  // A type without a format carries no compiled program.
  EXPECT_EQ(PgType::of(PgTypeKind::Date).format.program(), nullptr);
  // The copy is taken before the assignment: afterwards a's program reads "%Y" while the copy's
  // program still reads the old text.
  const PgType copy = a;
  a.format = "%Y";
  ASSERT_NE(a.format.program(), nullptr);
  EXPECT_EQ(a.format.program()->format(), "%Y");
  EXPECT_EQ(copy.format.program()->format(), "%d.%m.%Y");
}

}  // namespace
}  // namespace plank::datetime
