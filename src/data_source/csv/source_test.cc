/*
 * Checks the CSV reader against expected records: dialect tokenizing, buffer sizes, chunked reads,
 * long-field summaries, UTF-8 validation, I/O errors and batch reuse. Input is written to an
 * in-memory file by memory_fd, and read_all drives a CsvReader over it into one RecordBatch.
 * to_rec turns each RecordView into plain Rec and Field values, so whole reads compare with ==
 * against tables, and the operator<< overloads print them readably when a comparison fails. The
 * table cases in kTokenCases run at buffer sizes 1 to 16 and at the real size, each record by
 * record and in chunks of 1, 2 and 3, and every reading must give the same result.
 */
#include "data_source/csv/source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "types/utf8.h"

namespace plank::csv {
namespace {

using namespace std::string_literals;

// What the reader kept of a long field.
struct Summary {
  // Total byte length of the field, even though only its first bytes are kept.
  uint64_t bytes;
  // Count of characters in the field, compared against utf8::count_chars over the whole field in
  // the summarizer test.
  uint64_t chars;
  // Byte index of the first invalid UTF-8 byte, as utf8::first_invalid_utf8 would give it for the
  // whole field; empty when the field is valid.
  std::optional<uint64_t> invalid;
  bool operator==(const Summary&) const = default;
};

// A kept field's bytes, or a summarised field's first bytes and summary.
struct Field {
  std::string bytes;
  // Whether the reader reports the field as quoted; a quoted field followed by text stays quoted
  // (see TextAfterClosingQuoteIsUnquotedText).
  bool quoted;
  // Present only for a summarised field, and then `bytes` holds just the summary's first bytes
  // rather than the field.
  std::optional<Summary> summary;
  bool operator==(const Field&) const = default;
};
// Kept, unquoted field with exactly these bytes.
Field u(std::string s) { return {std::move(s), false, std::nullopt}; }
// Kept, quoted field; the bytes are the value after quotes and escapes are removed.
Field q(std::string s) { return {std::move(s), true, std::nullopt}; }
// A summarised field: its first bytes, length, characters, first invalid byte.
Field sum(std::string head, uint64_t bytes, uint64_t chars, std::optional<uint64_t> invalid = std::nullopt,
          bool quoted = false) {
  // Summarised fields default to unquoted; cases with quoted long fields pass `quoted` explicitly.
  return {std::move(head), quoted, Summary{bytes, chars, invalid}};
}

// Expected shape of one data record, filled from a RecordView by to_rec.
struct Rec {
  std::vector<Field> fields;
  uint64_t line;
  // Offset of the record's first byte in the input, BOM included: for a three-byte BOM then
  // "h\na\n", the record "a" starts at byte 5.
  uint64_t byte;
  // All fields when more than `fields` (those kept), else 0.
  size_t count = 0;
  // Index and byte length of the first field longer than the oversize limit, reported even when
  // that field lies beyond the kept ones: in LongFieldsBeyondTheCap it is field 7 of 8 bytes
  // although only 5 fields are kept.
  std::optional<std::pair<size_t, uint64_t>> oversize = std::nullopt;
  bool operator==(const Rec&) const = default;
};

// Used by gtest when an expectation fails; each field shows as q[...] or u[...], and any byte
// outside printable ASCII as \xNN, so NULs, CRs and high bytes stay visible.
std::ostream& operator<<(std::ostream& os, const Rec& r) {
  os << "{line " << r.line << ", byte " << r.byte << ":";
  for (const Field& f : r.fields) {
    os << ' ' << (f.quoted ? "q" : "u") << '[';
    for (unsigned char c : f.bytes) {
      // 0x20 to 0x7E is the printable ASCII range; everything else gets a hex escape.
      if (c >= 0x20 && c < 0x7F) {
        os << c;
      } else {
        // High nibble then low nibble: byte 0xC3 prints as \xc3.
        os << "\\x"
           << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
      }
    }
    os << ']';
    if (f.summary) {
      os << "(" << f.summary->bytes << " bytes, " << f.summary->chars << " chars";
      if (f.summary->invalid) os << ", invalid at " << *f.summary->invalid;
      os << ")";
    }
  }
  // Matches Rec's convention that count is 0 when every field was kept.
  if (r.count != 0) os << " of " << r.count << " fields";
  if (r.oversize) os << " oversize " << r.oversize->first << "/" << r.oversize->second;
  return os << '}';
}

// An in-memory file, so the reader goes through read(2) like on a real file.
int memory_fd(const std::string& content) {
  // memfd_create gives an anonymous file that still goes through read(2); EXPECT rather than
  // ASSERT is used because an ASSERT cannot return a value from this function.
  const int fd = memfd_create("csv", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  size_t done = 0;
  // write may write fewer bytes than asked, so it loops until the whole content is in.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    EXPECT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  // Rewinds to the start, since writing left the offset at the end and the reader must see every
  // byte.
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

// Copies only the kept fields; for a summarised field the view's text must be empty and the
// summary's first bytes stand in as Field::bytes.
Rec to_rec(const RecordView& r) {
  Rec out{{}, r.line(), r.byte(), 0, std::nullopt};
  const size_t shown = r.kept_fields();
  for (size_t j = 0; j < shown; ++j) {
    Field f{std::string(r.text(j)), r.quoted(j), std::nullopt};
    if (const FieldSummary* s = r.summary(j)) {
      // A summary must name the field it belongs to.
      EXPECT_EQ(s->field, j);
      EXPECT_TRUE(f.bytes.empty()) << "a summarised field keeps no bytes";
      const std::span<const uint8_t> head = s->first_bytes();
      f.bytes.assign(head.begin(), head.end());
      f.summary = Summary{s->bytes, s->chars, s->invalid_utf8};
    }
    out.fields.push_back(std::move(f));
  }
  // Sets count only when fields were dropped, so a record with every field kept compares equal to
  // a Rec that leaves count at 0.
  if (r.field_count() != shown) out.count = r.field_count();
  if (r.oversize()) out.oversize = std::pair(r.oversize()->field, r.oversize()->bytes);
  return out;
}

// The data records of an input and the report of the error that ended it.
struct Read {
  std::vector<Rec> records;
  // error_report text of the error that ended the read; empty when the input ended without one.
  std::string error;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  for (const Rec& rec : r.records) os << rec << "\n";
  return os << "error: " << r.error;
}

// Reads every data record into one batch, one record per call, or, with a
// `chunk` size, as the load does: read_raw_up_to() a chunk more at a time.
Read read_all(const std::string& input, Dialect dialect, size_t buffer_size, size_t chunk = 0, Limits limits = {}) {
  CsvReader reader = CsvReader::adopt_fd(memory_fd(input), dialect, buffer_size, limits);
  RecordBatch batch;
  Read out;
  for (;;) {
    if (chunk != 0) {
      // For example, with chunk 2 and 3 records in the batch, want is 5; if only 4 arrive, the
      // input has ended and the loop stops.
      const size_t want = batch.size() + chunk;
      auto got = reader.read_raw_up_to(batch, want);
      if (!got) out.error = error_report(got.error());
      if (!got || batch.size() < want) break;
      continue;
    }
    // read_raw gives an expected<bool>: true when a record was appended, false at the end, an
    // error otherwise.
    auto got = reader.read_raw(batch);
    if (!got) out.error = error_report(got.error());
    if (!got || !*got) break;
  }
  // The error ends the input.
  EXPECT_EQ(reader.read_raw(batch), false);
  // Ordinals are 1-based and continuous across the batch; the header is not counted.
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(batch.record(i).ordinal(), i + 1);
    out.records.push_back(to_rec(batch.record(i)));
  }
  return out;
}

// One table case: input, dialect, the expected data records and, when the input fails, the
// expected error report and limits.
struct TokenCase {
  const char* name;
  std::string input;
  Dialect dialect;
  std::vector<Rec> records;
  std::string error = {};
  Limits limits = {};
};

// Each helper changes one setting of the default Dialect; the cases show the defaults are ';' as
// delimiter, '#' as comment, backslash as escape, a header line, and doubled quotes off.
Dialect with_delimiter(char c) {
  Dialect d;
  d.delimiter = c;
  return d;
}
Dialect with_double_quote() {
  Dialect d;
  d.double_quote = true;
  return d;
}
Dialect with_escape(char c) {
  Dialect d;
  d.escape = c;
  return d;
}
Dialect with_comment(std::optional<char> c) {
  Dialect d;
  d.comment = c;
  return d;
}
Dialect without_header() {
  Dialect d;
  d.header = false;
  return d;
}
// Fields longer than 4 bytes are summarised, longer than 6 oversize; at
// least 5 fields of a record are kept.
constexpr Limits kSmall{6, 4, 5};

// Builds the expected report for a quote left open; `where` is "ordinal (line L, byte B)", and the
// header counts as record 0 (see UnclosedQuoteInHeader).
std::string unterminated(const std::string& where) {
  return "CSV parse error: record " + where + ": unterminated quoted field";
}

const TokenCase kTokenCases[] = {
    {"SemicolonByDefault", "h\na;b;c\n", {}, {{{u("a"), u("b"), u("c")}, 2, 2}}},
    {"CommaIsDataByDefault", "h\na,b,c\n", {}, {{{u("a,b,c")}, 2, 2}}},
    {"ConfiguredDelimiter", "h\na,b;c\n", with_delimiter(','), {{{u("a"), u("b;c")}, 2, 2}}},
    {"DoubleQuoteOff", "h\n\"ab\"\"cd\"\n", {}, {{{q("ab\"cd\"")}, 2, 2}}},
    {"DoubleQuoteOn", "h\n\"ab\"\"cd\"\n", with_double_quote(), {{{q("ab\"cd")}, 2, 2}}},
    {"DoubleQuoteOnlyQuotes", "h\n\"\"\"\";\"\"\n", with_double_quote(), {{{q("\""), q("")}, 2, 2}}},
    {"EscapeInQuotes", "h\n\"a\\\"b\";\"\\\\\\;\\\n\"\n", {}, {{{q("a\"b"), q("\\;\n")}, 2, 2}}},
    {"EscapeIsDataOutsideQuotes", "h\na\\;b\\\"\n", {}, {{{u("a\\"), u("b\\\"")}, 2, 2}}},
    {"ConfiguredEscape", "h\n\"a!\"b\\\"\n", with_escape('!'), {{{q("a\"b\\")}, 2, 2}}},
    {"CommentsAnywhere", "#c1\n#c2\nh\n#c3\na\n# c4;x\nb\n#c5", {}, {{{u("a")}, 5, 14}, {{u("b")}, 7, 23}}},
    {"CommentCharOnlyAtRecordStart", "h\na#b;#c\n", {}, {{{u("a#b"), u("#c")}, 2, 2}}},
    {"ConfiguredComment", "%x\nh\n#a\n%b\n", with_comment('%'), {{{u("#a")}, 3, 5}}},
    {"CommentEndsAtCr", "h\r#c;\"d\ra\r", {}, {{{u("a")}, 1, 8}}},
    {"EmptyLinesSkipped", "\n\r\nh\n\n\na\r\n\r\n\rb\n\n", {}, {{{u("a")}, 6, 7}, {{u("b")}, 8, 13}}},
    {"QuotedEmptyVersusUnquotedEmpty", "h\n\"\";;x;\n", {}, {{{q(""), u(""), u("x"), u("")}, 2, 2}}},
    {"LetterThenQuotesStaysUnquoted", "h\na\"b\";c\"\n", {}, {{{u("a\"b\""), u("c\"")}, 2, 2}}},
    {"TextAfterClosingQuoteIsUnquotedText", "h\n\"a\"b\"c;d\"\n", {}, {{{q("ab\"c"), u("d\"")}, 2, 2}}},
    {"HeaderOnly", "a;b;c\n", {}, {}},
    {"HeaderOnlyWithoutNewline", "a;b;c", {}, {}},
    {"EmptyInput", "", {}, {}},
    {"OnlyComments", "#a\n#b", {}, {}},
    {"RecordsOfDifferentLengths",
     "h;h\na\nb;c;d\ne;f\n",
     {},
     {{{u("a")}, 2, 4}, {{u("b"), u("c"), u("d")}, 3, 6}, {{u("e"), u("f")}, 4, 12}}},
    {"NoTrailingNewline", "h\na;b", {}, {{{u("a"), u("b")}, 2, 2}}},
    {"TrailingDelimiter", "h\na;\nb;", {}, {{{u("a"), u("")}, 2, 2}, {{u("b"), u("")}, 3, 5}}},
    {"QuotedFieldThenTrailingDelimiterAtEnd", "h\n\"a\";", {}, {{{q("a"), u("")}, 2, 2}}},
    {"SpacesAreData", "h\n a ; \" b \" \n", {}, {{{u(" a "), u(" \" b \" ")}, 2, 2}}},
    {"Bom", "\xEF\xBB\xBFh\na\n", {}, {{{u("a")}, 2, 5}}},
    {"BomThenEmptyLine", "\xEF\xBB\xBF\nh\na\n", {}, {{{u("a")}, 3, 6}}},
    {"BomOnlyAtStart",
     "h\n\xEF\xBB\xBF"
     "a\n",
     {},
     {{{u("\xEF\xBB\xBF"
          "a")},
       2,
       2}}},
    {"TwoBomBytesAreHeaderData", "\xEF\xBB\na\n", {}, {{{u("a")}, 2, 3}}},
    {"OneBomByteIsHeaderData", "\xEF\nh\na\n", {}, {{{u("h")}, 2, 2}, {{u("a")}, 3, 4}}},
    {"CrTerminators", "h\ra;b\rc\r", {}, {{{u("a"), u("b")}, 1, 2}, {{u("c")}, 1, 6}}},
    {"CrLfTerminators", "h\r\na;b\r\nc\r\n", {}, {{{u("a"), u("b")}, 2, 3}, {{u("c")}, 3, 8}}},
    {"NewlinesAndDelimitersInQuotes",
     "h\n\"a;b\nc\r\nd\r\";e\nf\n",
     {},
     {{{q("a;b\nc\r\nd\r"), u("e")}, 2, 2}, {{u("f")}, 5, 16}}},
    {"EscapedNewlineCountsAsLine", "h\n\"a\\\nb\"\nc\n", {}, {{{q("a\nb")}, 2, 2}, {{u("c")}, 4, 9}}},
    {"UnclosedQuoteIsAnError", "h\n\"abc;d\ne\n", {}, {}, unterminated("1 (line 2, byte 2)")},
    {"UnclosedQuoteAfterGoodRecords",
     "h\na\r\n\nb;\"c\nd;e\n",
     {},
     {{{u("a")}, 2, 2}},
     unterminated("2 (line 4, byte 6)")},
    {"UnclosedQuoteInHeader", "\"h\na\n", {}, {}, unterminated("0 (line 1, byte 0)")},
    {"UnclosedQuoteWithoutHeader",
     "a\n\"b;c",
     without_header(),
     {{{u("a")}, 1, 0}},
     unterminated("2 (line 2, byte 2)")},
    {"LoneEscapeAtEnd", "h\n\"ab\\", {}, {}, unterminated("1 (line 2, byte 2)")},
    {"EscapedQuoteAtEnd", "h\n\"ab\\\"", {}, {}, unterminated("1 (line 2, byte 2)")},
    {"QuotesInUnquotedTextAtEnd", "h\nab\"c", {}, {{{u("ab\"c")}, 2, 2}}},
    {"NoHeader", "a;b\n#c\nd\n", without_header(), {{{u("a"), u("b")}, 1, 0}, {{u("d")}, 3, 7}}},
    {"NoHeaderNoNewline", "a", without_header(), {{{u("a")}, 1, 0}}},
    {"CommentsOff", "#h\n#a;b\n", with_comment(std::nullopt), {{{u("#a"), u("b")}, 2, 3}}},
    {"CommentsOffNoHeader",
     "#a\n\n#b",
     Dialect{.comment = std::nullopt, .header = false},
     {{{u("#a")}, 1, 0}, {{u("#b")}, 3, 4}}},
    {"LongFieldsSummarised",
     "h\nabcd;abcde;\"ab\\\"cd;f\";abcdefg\n",
     {},
     {{{u("abcd"), sum("abcde", 5, 5), sum("ab\"cd;f", 7, 7, std::nullopt, true), sum("abcdefg", 7, 7)},
       2,
       2,
       0,
       std::pair(2, 7)}},
     "",
     kSmall},
    {"SummaryAtEndOfInput",
     "h\nab;abcdefgh",
     {},
     {{{u("ab"), sum("abcdefgh", 8, 8)}, 2, 2, 0, std::pair(1, 8)}},
     "",
     kSmall},
    {"SummaryOfTextAfterQuotes",
     "h\n\"ab\"cdefgh;x\n",
     {},
     {{{sum("abcdefgh", 8, 8, std::nullopt, true), u("x")}, 2, 2, 0, std::pair(0, 8)}},
     "",
     kSmall},
    {"SummaryUtf8",
     "h\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80;ab\xC3(cd;abcd\xE2\x82;\xED\xA0\x80zzz\n",
     {},
     {{{sum("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9, 3), sum("ab\xC3(cd", 6, 6, 2), sum("abcd\xE2\x82", 6, 5, 4),
        sum("\xED\xA0\x80zzz", 6, 4, 0)},
       2,
       2,
       0,
       std::pair(0, 9)}},
     "",
     kSmall},
    {"LongHeaderFieldsLeaveNoSummary", "abcdefgh;ijklmnop\nab\n", {}, {{{u("ab")}, 2, 18}}, "", kSmall},
    {"UnclosedLongQuote", "h\na\n\"abcdefghijkl", {}, {{{u("a")}, 2, 2}}, unterminated("2 (line 3, byte 4)"), kSmall},
    {"FieldsBeyondTheCapAreCounted",
     "h\na;b;c;d;e;f;g;h\nx;y\n",
     {},
     {{{u("a"), u("b"), u("c"), u("d"), u("e")}, 2, 2, 8}, {{u("x"), u("y")}, 3, 18}},
     "",
     kSmall},
    {"LongFieldsBeyondTheCap",
     "h\na;b;c;d;e;f;g;abcdefgh;i;abcdefghi\nx\n",
     {},
     {{{u("a"), u("b"), u("c"), u("d"), u("e")}, 2, 2, 10, std::pair(7, 8)}, {{u("x")}, 3, 37}},
     "",
     kSmall},
    {"ManyFieldsNoNewline",
     "h\n" + std::string(200, ';') + "abcdefgh",
     {},
     {{{u(""), u(""), u(""), u(""), u("")}, 2, 2, 201, std::pair(200, 8)}},
     "",
     kSmall},
    {"QuoteEndsAtEndOfInput", "h\n\"ab\"", with_double_quote(), {{{q("ab")}, 2, 2}}},
    {"NulBytes", "h\na\0b;\0\n\"\0\"\n"s, {}, {{{u("a\0b"s), u("\0"s)}, 2, 2}, {{q("\0"s)}, 3, 8}}},
    {"LongFieldsAcrossBlocks",
     "h\n" + std::string(40, 'x') + ";\"" + std::string(33, 'y') + "\\\"" + "z\"\n",
     {},
     {{{u(std::string(40, 'x')), q(std::string(33, 'y') + "\"z")}, 2, 2}}},
};

// Makes gtest print a failing parameter by its name instead of dumping every member.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenizeTest : public testing::TestWithParam<TokenCase> {};

// Every case at tiny buffer sizes, so that each field, quote, escape and CR LF
// pair gets split across reads, and at the real size.
TEST_P(TokenizeTest, AtEveryBufferSize) {
  const TokenCase& c = GetParam();
  std::vector<size_t> sizes;
  // Sizes 1 to 16 split every short construct at each position; the real size follows the reader's
  // normal path.
  for (size_t s = 1; s <= 16; ++s) sizes.push_back(s);
  sizes.push_back(CsvReader::kReadBufferSize);
  for (size_t size : sizes) {
    SCOPED_TRACE("buffer size " + std::to_string(size));
    const Read want{c.records, c.error};
    EXPECT_EQ(read_all(c.input, c.dialect, size, 0, c.limits), want);
    // Chunked reads must match the record-by-record read exactly.
    for (size_t chunk : {1, 2, 3}) EXPECT_EQ(read_all(c.input, c.dialect, size, chunk, c.limits), want) << chunk;
    // Stops at the first buffer size that fails, so one bug does not repeat the same failures 17
    // times.
    if (HasFailure()) break;
  }
}

// Test names come from the case names, which must therefore be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, TokenizeTest, testing::ValuesIn(kTokenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Long runs of short unquoted fields go through the reader 64 bytes at a
// time, which small buffers never allow. Each snippet is put at every offset
// within such a run and the reading at the real buffer size (record by record
// and in chunks, as the load does) must equal the one through a 5-byte buffer.
TEST(CsvReaderTest, SnippetsAtEveryBlockOffsetReadAsWithSmallBuffer) {
  struct Snippet {
    const char* name;
    std::string text;
    Dialect dialect;
  };
  // The comment character is set equal to the delimiter, so a line starting with ';' is ambiguous;
  // both readings below must simply agree.
  Dialect comment_is_delimiter;
  comment_is_delimiter.comment = ';';
  const Snippet snippets[] = {
      {"QuotedField", "7;\"a;b\nc\";8\n", {}},
      {"QuotedFirstField", "\"q\";1\n", {}},
      {"TextAfterClosingQuote", "\"a\"b\"c;d\n", {}},
      {"QuoteInsideField", "a\"b;c\"\n", {}},
      {"DoubledQuotes", "\"x\"\"y\";\"\";\"\"\"\"\n", with_double_quote()},
      {"Escapes", "a\\;\"b\\\"c\";\\\n", {}},
      {"Cr", "1;2\r3;4\r", {}},
      {"CrLf", "1;2\r\n3\r\n", {}},
      {"EmptyLines", "1\n\n\r\n\n2;3\n", {}},
      {"CommentLine", "1\n#c;\"\n2\n", {}},
      {"CommentCharInField", "1;#2\n", {}},
      {"CommentIsDelimiter", "1;2\n;3\n4;5\n", comment_is_delimiter},
      {"EmptyFields", ";;;\n;\n", {}},
      {"LongUnquotedField", std::string(150, 'x') + ";" + std::string(70, 'y') + "\n", {}},
      {"LongQuotedField", "\"" + std::string(100, 'z') + "\"\n", {}},
      {"CommaDelimiter", "1,\"2,3\",4;5\n", with_delimiter(',')},
      {"NulAndHighBytes", "a\0b;\xFF\xC3\n"s, {}},
      {"NoNewlineAtEnd", "1;2", {}},
  };
  // A 45-byte line of four short unquoted fields, the kind of run the reader handles 64 bytes at a
  // time.
  const std::string filler = "420943200;4931730874106867052;0;336745508033\n";
  for (const Snippet& snippet : snippets) {
    SCOPED_TRACE(snippet.name);
    // Offsets up to two filler lines plus 64 place the snippet at every position within a 64-byte
    // block, whatever the block alignment.
    for (size_t offset = 0; offset < 2 * filler.size() + 64; ++offset) {
      SCOPED_TRACE(offset);
      std::string input = "h;h\n";
      while (input.size() < 4 + offset) input += filler;
      // Cuts the filler so that exactly `offset` bytes follow the header: at offset 10, "h;h\n" is
      // followed by the first 10 filler bytes, then "\n" ends that short line before the snippet.
      input.resize(4 + offset);
      input += "\n" + snippet.text;
      // Filler is appended only after a snippet that ends with a newline; otherwise it would run
      // into the snippet's last record.
      for (int i = 0; i < 4 && snippet.text.back() == '\n'; ++i) input += filler;
      // The 5-byte buffer serves as the reference because it never allows the 64-byte path.
      const Read want = read_all(input, snippet.dialect, 5);
      // Guards against comparing two empty reads, which would pass trivially.
      ASSERT_FALSE(want.records.empty());
      EXPECT_EQ(read_all(input, snippet.dialect, CsvReader::kReadBufferSize), want);
      for (size_t chunk : {1, 3, 80}) {
        EXPECT_EQ(read_all(input, snippet.dialect, CsvReader::kReadBufferSize, chunk), want) << chunk;
      }
      // Block runs also end where the buffer does.
      EXPECT_EQ(read_all(input, snippet.dialect, 100, 80), want);
      // One failure is enough; later offsets would only repeat it.
      if (HasFailure()) return;
    }
  }
}

TEST(CsvReaderTest, FieldsOfTensOfMegabytes) {
  std::string big(30 << 20, 'a');
  // Puts a varying letter every 1000 bytes, so bytes that are moved or dropped make the comparison
  // fail.
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('b' + i % 20);
  std::string quoted_source;  // the quoted form, with its quotes escaped
  std::string quoted_value;
  for (size_t i = 0; i < (12 << 20); ++i) {
    // A six-byte cycle that includes the delimiter, a newline and a quote; only the quote is
    // escaped with a backslash in the source, and the value keeps it unescaped.
    const char c = "ab;\n\"x"[i % 6];
    if (c == '"') quoted_source += '\\';
    quoted_source += c;
    quoted_value += c;
  }
  const std::string input = "h\n" + big + ";\"" + quoted_source + "\"\nlast\n";
  // Each six-byte cycle holds one newline, so the quoted field spans 2097152 lines.
  const uint64_t lines_in_quoted = (12 << 20) / 6;
  // 4093 is an odd, unaligned buffer size; the second size is the real one.
  for (size_t size : {size_t{4093}, CsvReader::kReadBufferSize}) {
    SCOPED_TRACE(size);
    CsvReader reader = CsvReader::adopt_fd(memory_fd(input), Dialect{}, size);
    RecordBatch batch;
    ASSERT_EQ(reader.read_raw(batch), true);
    ASSERT_EQ(reader.read_raw(batch), true);
    ASSERT_EQ(reader.read_raw(batch), false);
    ASSERT_EQ(batch.size(), 2u);
    const RecordView r = batch.record(0);
    ASSERT_EQ(r.field_count(), 2u);
    // EXPECT_TRUE on == keeps gtest from printing tens of megabytes on failure.
    EXPECT_TRUE(r.text(0) == big);
    EXPECT_TRUE(r.text(1) == quoted_value);
    EXPECT_TRUE(r.quoted(1));
    EXPECT_EQ(to_rec(batch.record(1)), (Rec{{u("last")}, 3 + lines_in_quoted, input.size() - 5}));
  }
}

// A chunk keeps appending; validate clears one batch before every read; the
// load moves full batches away and reads on into the moved-from one.
TEST(CsvReaderTest, ReusedBatchSeesOnlyTheNewRecord) {
  // A 4-byte buffer splits the quoted first field across many reads.
  CsvReader reader = CsvReader::adopt_fd(memory_fd("h\n\"long field\";x\ny\nz;\"\"\n"), Dialect{}, 4);
  RecordBatch batch;
  ASSERT_EQ(reader.read_raw(batch), true);
  batch.clear();
  ASSERT_EQ(reader.read_raw(batch), true);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(to_rec(batch.record(0)), (Rec{{u("y")}, 3, 17}));
  // The ordinal counts records read by the reader, not positions in the batch, so after clear()
  // the second record still has ordinal 2.
  EXPECT_EQ(batch.record(0).ordinal(), 2u);
  RecordBatch taken = std::move(batch);
  // Reading into a moved-from batch must work and yield only the new record.
  ASSERT_EQ(reader.read_raw(batch), true);  // NOLINT(bugprone-use-after-move)
  ASSERT_EQ(batch.size(), 1u);
  // "z" starts at byte 19: 2 bytes of header, 15 for the first record and 2 for "y\n".
  EXPECT_EQ(to_rec(batch.record(0)), (Rec{{u("z"), q("")}, 4, 19}));
  // The batch moved away keeps its record untouched by later reads.
  EXPECT_EQ(to_rec(taken.record(0)), (Rec{{u("y")}, 3, 17}));
}

TEST(CsvReaderTest, InvalidUtf8IsReportedAndReadingGoesOn) {
  const std::string input = "h\nok;1\n\n\"a;\";b\xC3(x\nz\n";
  for (size_t size : {size_t{1}, size_t{5}, CsvReader::kReadBufferSize}) {
    SCOPED_TRACE(size);
    CsvReader reader = CsvReader::adopt_fd(memory_fd(input), Dialect{}, size);
    RecordBatch batch;
    ASSERT_EQ(reader.read_text(batch), true);
    auto bad = reader.read_text(batch);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ReadError::Kind::InvalidUtf8);
    EXPECT_EQ(error_report(bad.error()),
              "CSV parse error: record 2 (line 4, field: 1, byte: 8): invalid utf-8: "
              "invalid UTF-8 in field 1 near byte index 1");
    // read_text leaves a record that fails validation out of the batch.
    EXPECT_EQ(batch.size(), 1u) << "the bad record must not be appended";
    // Reading continues after the error with the next record.
    ASSERT_EQ(reader.read_text(batch), true);
    ASSERT_EQ(reader.read_text(batch), false);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(to_rec(batch.record(0)), (Rec{{u("ok"), u("1")}, 2, 2}));
    EXPECT_EQ(to_rec(batch.record(1)), (Rec{{u("z")}, 5, 18}));
    // The rejected record used ordinal 2, so "z" is 3.
    EXPECT_EQ(batch.record(1).ordinal(), 3u);
  }
}

// read_raw does not validate UTF-8 and hands the byte through as it is.
TEST(CsvReaderTest, RawModeDeliversInvalidUtf8) {
  CsvReader reader = CsvReader::adopt_fd(memory_fd("h\n\xFF\n"), Dialect{}, 8192);
  RecordBatch batch;
  ASSERT_EQ(reader.read_raw(batch), true);
  EXPECT_EQ(batch.record(0).text(0), "\xFF");
}

// The whole-record ASCII check reads words, overlapping at the end: a bad
// byte at any position of a record of any length must still be found.
TEST(CsvReaderTest, Utf8CheckSeesEveryPosition) {
  // Lengths up to 40 cover whole words, partial tails and overlapping final words at each
  // alignment.
  for (size_t len = 1; len <= 40; ++len) {
    for (size_t at = 0; at < len; ++at) {
      std::string field(len, 'x');
      field[at] = '\xFF';
      CsvReader reader = CsvReader::adopt_fd(memory_fd("h\n" + field + "\n"), Dialect{}, 8192);
      RecordBatch batch;
      auto got = reader.read_text(batch);
      ASSERT_FALSE(got.has_value()) << len << " " << at;
      // The reported index is relative to the field's start.
      EXPECT_EQ(got.error().index(), at);
    }
  }
}

TEST(CsvReaderTest, Utf8Validation) {
  struct Case {
    const char* name;
    std::string field;
    std::optional<uint64_t> index;
  };
  const Case cases[] = {
      {"Ascii", "plain text 0123456789", std::nullopt},
      {"TwoThreeFourByte", "é€😀 ok", std::nullopt},
      {"Edges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", std::nullopt},
      {"LoneContinuation", "abcdefghij\x80", 10},
      {"OverlongTwoByte", "a\xC0\x80", 1},
      {"OverlongThreeByte", "ab\xE0\x9F\xBF", 2},
      {"Surrogate", "\xED\xA0\x80", 0},
      {"AboveMax", "x\xF4\x90\x80\x80", 1},
      {"F5", "\xF5\x80\x80\x80", 0},
      {"TruncatedAtEnd", "abc\xE2\x82", 3},
      {"BadThirdByte", "\xE2\x82(", 0},
      {"BadFourthByte", "\xF0\x9F\x98(", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The field is second, quoted, so a multi-byte sequence may not borrow
    // bytes from its neighbours.
    CsvReader reader = CsvReader::adopt_fd(memory_fd("h\n\xC3;\"" + c.field + "\";\xA9\n"), with_escape('!'), 8192);
    RecordBatch batch;
    auto got = reader.read_text(batch);
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(got.error().field(), 0u);
    // With valid neighbours, the error (if any) must be in field 1, at an index counted within the
    // quoted value, quotes excluded.
    reader = CsvReader::adopt_fd(memory_fd("h\na;\"" + c.field + "\";b\n"), with_escape('!'), 8192);
    got = reader.read_text(batch);
    if (!c.index) {
      // Comparing an expected<bool> with true checks both that a value is present and that a
      // record was read.
      EXPECT_EQ(got, true);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().field(), 1u);
      EXPECT_EQ(got.error().index(), *c.index);
    }
  }
}

TEST(ReadErrorTest, MessageWithoutPosition) {
  // With no position, the report names only the field and index.
  EXPECT_EQ(ReadError::invalid_utf8(std::nullopt, 3, 7).message(),
            "CSV parse error: field 3: invalid utf-8: invalid UTF-8 in field 3 near byte index 7");
}

TEST(CsvReaderTest, MissingFileGivesOsError) {
  auto reader = CsvReader::open(std::filesystem::path("no/such/dir/data.csv"), Dialect{});
  ASSERT_FALSE(reader.has_value());
  // The error is held by pointer; dynamic_cast checks that it is an OsError carrying errno.
  auto* os = dynamic_cast<const OsError*>(reader.error().get());
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->code(), ENOENT);
}

// A directory opens but cannot be read: the error carries the OsError and the
// input ends there.
TEST(CsvReaderTest, ReadErrorEndsTheInput) {
  // A directory can be opened but read(2) on it fails with EISDIR.
  auto reader = CsvReader::open(std::filesystem::temp_directory_path(), Dialect{});
  ASSERT_TRUE(reader.has_value());
  RecordBatch batch;
  auto got = reader->read_raw(batch);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ReadError::Kind::Io);
  // The report chains the OsError's message under "Caused by:".
  EXPECT_EQ(error_report(got.error()), "CSV read error\nCaused by:\n  -> " + OsError(EISDIR).message());
  // After an I/O error every later read reports the end, in raw and in text mode, and nothing was
  // appended.
  EXPECT_EQ(reader->read_raw(batch), false);
  EXPECT_EQ(reader->read_text(batch), false);
  EXPECT_TRUE(batch.empty());

  // A fresh reader, since the first one has already ended.
  auto chunked = CsvReader::open(std::filesystem::temp_directory_path(), Dialect{});
  ASSERT_TRUE(chunked.has_value());
  auto failed = chunked->read_raw_up_to(batch, 80);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ReadError::Kind::Io);
  // The second call reports the end instead of repeating the error.
  EXPECT_TRUE(chunked->read_raw_up_to(batch, 80).has_value());
  EXPECT_TRUE(batch.empty());
}

// Standard input as a pipe fed by another thread in pieces smaller and larger
// than the pipe's buffer: partial reads must not change the records.
TEST(CsvReaderTest, ReadsStandardInputFromPipe) {
  std::string input = "id;name\n";
  std::vector<Rec> expected;
  for (int i = 0; i < 20000; ++i) {
    const std::string id = std::to_string(i);
    // Each record's expected byte offset is the input length before that record is appended.
    expected.push_back({{u(id), q("n;" + id)}, static_cast<uint64_t>(i + 2), input.size()});
    input += id + ";\"n;" + id + "\"\n";
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Saves the real stdin so it can be restored after the test.
  const int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(fds[0]);
  std::thread writer([&] {
    size_t done = 0;
    size_t piece = 1;
    while (done < input.size()) {
      const ssize_t n = ::write(fds[1], input.data() + done, std::min(piece, input.size() - done));
      // Stops on a write failure rather than spinning.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
      // Piece sizes run through powers of 3 modulo 100003, mixing tiny and large writes; they are
      // never 0 because 100003 is not a multiple of 3.
      piece = piece * 3 % 100003;
    }
    ::close(fds[1]);
  });
  std::vector<Rec> got;
  {
    // An empty path makes the reader use standard input; the inner scope ends the reader before
    // the writer is joined and stdin restored.
    auto reader = CsvReader::open(std::nullopt, Dialect{});
    ASSERT_TRUE(reader.has_value());
    RecordBatch batch;
    for (;;) {
      batch.clear();
      auto r = reader->read_text(batch);
      ASSERT_TRUE(r.has_value());
      // false means the end of input; each iteration read exactly one record into the cleared
      // batch.
      if (!*r) break;
      got.push_back(to_rec(batch.record(0)));
    }
  }
  writer.join();
  ASSERT_EQ(::dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
  ::close(saved_stdin);
  EXPECT_EQ(got, expected);
}

// A long field's summary is built from pieces split anywhere, also inside a
// UTF-8 sequence: it must judge the field as a check of the whole would.
TEST(FieldSummarizerTest, AnySplitJudgesLikeTheWholeField) {
  const std::string fields[] = {
      "plain ascii",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\xEE\x80\x80",
      "ab\xC3(",
      "\xE2\x82",
      "x\xF0\x9F\x98",
      "\xE0\x9F\xBF",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\x80 lone continuation",
      "\xC3\xA9\xFF\xC3\xA9",
      "ok\xF0\x9F\x98\x80\xE2\x82(",
  };
  for (const std::string& field : fields) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(field.data());
    const std::span<const uint8_t> all(bytes, field.size());
    // Reference verdict over the whole field, which every split must reproduce.
    const std::optional<size_t> invalid = utf8::first_invalid_utf8(all);
    for (size_t piece = 1; piece <= 5; ++piece) {
      // The first piece is `offset` bytes, possibly zero, then pieces of `piece` bytes: piece 3 at
      // offset 1 adds [0,1), [1,4), [4,7) and so on.
      for (size_t offset = 0; offset < piece; ++offset) {
        SCOPED_TRACE(::testing::Message()
                     << ::testing::PrintToString(field) << " pieces of " << piece << " from " << offset);
        detail::FieldSummarizer summarizer;
        size_t at = 0;
        for (size_t next = offset; at < field.size(); next += piece) {
          const size_t end = std::min(next, field.size());
          summarizer.add(bytes + at, end - at);
          at = end;
        }
        // finish takes the field index and stores it in the summary.
        const FieldSummary s = summarizer.finish(7);
        EXPECT_EQ(s.field, 7u);
        EXPECT_EQ(s.bytes, field.size());
        EXPECT_EQ(s.chars, utf8::count_chars(all));
        EXPECT_EQ(s.invalid_utf8, invalid);
        // The head is the first kHeadBytes bytes, or the whole field when it is shorter.
        EXPECT_EQ(std::string(s.first_bytes().begin(), s.first_bytes().end()),
                  field.substr(0, FieldSummary::kHeadBytes));
      }
    }
  }
}

// Input that never ends a field or a record (a lost quote, /dev/zero) must
// not grow the batch: the reader keeps the length, not the bytes.
TEST(CsvReaderTest, EndlessFieldsAndRecordsKeepMemoryBounded) {
  // Fields over 4 MiB are oversize and fields over 1 MiB are summarised, with the usual cap on
  // kept fields.
  constexpr Limits limits{4 << 20, 1 << 20, kMaxKeptFields};
  {
    const std::string input = "h\n" + std::string(48 << 20, 'a') + "\nb\n";
    CsvReader reader = CsvReader::adopt_fd(memory_fd(input), Dialect{}, CsvReader::kReadBufferSize, limits);
    RecordBatch batch;
    ASSERT_TRUE(reader.read_raw_up_to(batch, 2).has_value());
    ASSERT_EQ(batch.size(), 2u);
    // A 48 MiB unterminated-looking field: only a 32-byte head and its counts are kept, and it is
    // reported as oversize.
    EXPECT_EQ(to_rec(batch.record(0)),
              (Rec{{sum(std::string(32, 'a'), 48 << 20, 48 << 20)}, 2, 2, 0, std::pair(0, uint64_t{48} << 20)}));
    EXPECT_EQ(to_rec(batch.record(1)), (Rec{{u("b")}, 3, input.size() - 2}));
    // The batch's byte storage stays within the oversize limit, although the field is 12 times
    // larger.
    EXPECT_LE(batch.byte_capacity(), size_t{4} << 20);
  }
  {
    // The same inside quotes, to the end of the input.
    const std::string input = "h\n\"" + std::string(48 << 20, 'a');
    CsvReader reader = CsvReader::adopt_fd(memory_fd(input), Dialect{}, CsvReader::kReadBufferSize, limits);
    RecordBatch batch;
    auto got = reader.read_raw(batch);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ReadError::Kind::UnterminatedQuote);
    // An unterminated quote to the end of input appends nothing and still keeps memory bounded.
    EXPECT_TRUE(batch.empty());
    EXPECT_LE(batch.byte_capacity(), size_t{4} << 20);
  }
  {
    // Ten million fields in one record: they are all counted but only kMaxKeptFields are kept.
    const size_t fields = 10'000'000;
    std::string input = "h\n";
    for (size_t i = 1; i < fields; ++i) input += "a;";
    input += "a";
    CsvReader reader = CsvReader::adopt_fd(memory_fd(input), Dialect{}, CsvReader::kReadBufferSize, limits);
    RecordBatch batch;
    ASSERT_EQ(reader.read_raw(batch), true);
    const RecordView r = batch.record(0);
    EXPECT_EQ(r.field_count(), fields);
    EXPECT_EQ(r.kept_fields(), kMaxKeptFields);
    EXPECT_EQ(r.text(kMaxKeptFields - 1), "a");
    // Field storage stays bounded by the kept fields plus one read buffer.
    EXPECT_LE(batch.field_total(), kMaxKeptFields + CsvReader::kReadBufferSize);
  }
}

// validate reads a batch at a time, bounded by a record count and by bytes.
TEST(CsvReaderTest, ReadBatchStopsAfterTheRecordThatReachesTheBytes) {
  std::string input = "h\n";
  std::vector<Rec> all;
  for (int i = 0; i < 3000; ++i) {
    // Field lengths vary with i % 7, so the byte bound is reached at different places.
    const std::string field = std::string(i % 7, 'x') + std::to_string(i);
    all.push_back({{u(field)}, static_cast<uint64_t>(i + 2), input.size()});
    input += field + "\n";
  }
  for (size_t size : {size_t{5}, CsvReader::kReadBufferSize}) {
    SCOPED_TRACE(size);
    CsvReader reader = CsvReader::adopt_fd(memory_fd(input), Dialect{}, size);
    RecordBatch batch;
    std::vector<Rec> got;
    for (bool more = true; more;) {
      batch.clear();
      // Reads at most 100 records, stopping early after the record that brings the batch's field
      // bytes to 50 or more.
      auto read = reader.read_batch(batch, 100, 50);
      ASSERT_TRUE(read.has_value());
      more = *read;
      ASSERT_LE(batch.size(), 100u);
      // When a batch ends early with more to come, the byte bound must have stopped it: the last
      // record reached 50 bytes and those before it did not.
      if (more && batch.size() < 100) {
        EXPECT_GE(batch.byte_size(), 50u);
        EXPECT_LT(batch.byte_size() - batch.back().field(0).size(), 50u);
      }
      for (size_t i = 0; i < batch.size(); ++i) got.push_back(to_rec(batch.record(i)));
    }
    EXPECT_EQ(got, all);
  }
}

TEST(CsvReaderTest, CountsCommentLines) {
  struct Case {
    std::string input;
    Dialect dialect;
    uint64_t lines;
  };
  // Comment lines within a long run of short fields, ended by LF, by CR alone and by the end of
  // input.
  const std::string long_run =
      "h;h\n" + std::string(100, '1') + "\n#x\n" + "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16\n#y\r#z\n";
  // Expected counts: in the first case "#a", "#b" and the final "#"; " h" starts with a space and
  // "#c" is inside quotes. In the fourth, only the '%' lines count and "#b" is the header.
  const Case cases[] = {
      {"#a\n#b\r\n\n h\nx;\"\n#c\"\n#", {}, 3},
      {"h\nx#\n #\n\"#\"\n", {}, 0},
      {"#a\nh\n#b\n", with_comment(std::nullopt), 0},
      {"%a\n#b\n%c", with_comment('%'), 2},
      {long_run, {}, 3},
  };
  for (const Case& c : cases) {
    for (size_t size : {size_t{1}, size_t{3}, CsvReader::kReadBufferSize}) {
      SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(c.input) << " at " << size);
      CsvReader reader = CsvReader::adopt_fd(memory_fd(c.input), c.dialect, size);
      RecordBatch batch;
      // Asking for 100 records reads each of these inputs to its end, so every comment line has
      // been seen.
      ASSERT_TRUE(reader.read_raw_up_to(batch, 100).has_value());
      EXPECT_EQ(reader.comment_lines(), c.lines);
    }
  }
}

// Text mode judges a summarised field by its summary.
TEST(CsvReaderTest, TextModeChecksSummarisedFields) {
  // Fields over 8 bytes are summarised; the oversize limit of 100 is never reached.
  constexpr Limits limits{100, 8, kMaxKeptFields};
  // Both long fields are 12 bytes and arrive through a 3-byte buffer, so only the summary can
  // judge them.
  CsvReader reader =
      CsvReader::adopt_fd(memory_fd("h\nabc;0123456789\xC3\xA9\nx;0123456789\xC3(\n"), Dialect{}, 3, limits);
  RecordBatch batch;
  ASSERT_EQ(reader.read_text(batch), true);
  auto bad = reader.read_text(batch);
  ASSERT_FALSE(bad.has_value());
  // Record 2 starts at byte 19 (2 bytes of header, 17 for the first record); the bad byte is at
  // index 10 of field 1.
  EXPECT_EQ(error_report(bad.error()),
            "CSV parse error: record 2 (line 3, field: 1, byte: 19): invalid utf-8: invalid UTF-8 in field 1 near "
            "byte index 10");
  // Reading goes on after the error and reaches the end.
  ASSERT_EQ(reader.read_text(batch), false);
  ASSERT_EQ(batch.size(), 1u);
  // The kept record's long field is summarised as 12 bytes, 11 characters, with no invalid byte.
  EXPECT_EQ(to_rec(batch.record(0)), (Rec{{u("abc"), sum("0123456789\xC3\xA9", 12, 11)}, 2, 2}));
}

// A batch is reused for a whole run: one huge record must not keep its
// memory, while the usual working size stays allocated.
TEST(RecordBatchTest, ClearFreesOnlyAnOversizedBuffer) {
  RecordBatch batch;
  batch.begin_record({0, 2, 1});
  batch.add_field(std::string(1 << 20, 'a'), false);
  batch.end_record();
  batch.clear();
  // A 1 MiB buffer counts as the usual working size and survives clear().
  EXPECT_GE(batch.byte_capacity(), size_t{1} << 20);
  batch.begin_record({0, 2, 1});
  batch.add_field(std::string(100 << 20, 'a'), false);
  batch.end_record();
  batch.clear();
  // A 100 MiB buffer is released by clear().
  EXPECT_EQ(batch.byte_capacity(), 0u);
  batch.begin_record({0, 2, 1});
  batch.add_field("b", true);
  batch.end_record();
  // After releasing its memory, the batch builds records normally.
  EXPECT_EQ(to_rec(batch.record(0)), (Rec{{q("b")}, 2, 0}));
}

TEST(RecordBatchTest, BuildPopAndMove) {
  RecordBatch batch;
  for (int i = 0; i < 13; ++i) {
    batch.begin_record({10, 3, 7});
    batch.add_field("abc", true);
    batch.add_field("", false);
    batch.end_record();
  }
  ASSERT_EQ(batch.size(), 13u);
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(to_rec(batch.record(i)), (Rec{{q("abc"), u("")}, 3, 10}));
    EXPECT_EQ(batch.record(i).ordinal(), 7u);
  }
  // pop_back drops the last record, and the next record takes its place.
  batch.pop_back();
  batch.begin_record({0, 1, 1});
  batch.add_field("z", false);
  batch.end_record();
  EXPECT_EQ(batch.size(), 13u);
  // byte_size counts field bytes: 12 records of "abc" plus "" give 36, and "z" adds 1.
  EXPECT_EQ(batch.byte_size(), 12 * 3 + 1u);
  EXPECT_EQ(to_rec(batch.back()), (Rec{{u("z")}, 1, 0}));

  RecordBatch moved = std::move(batch);
  EXPECT_EQ(moved.size(), 13u);
  EXPECT_EQ(to_rec(moved.record(0)), (Rec{{q("abc"), u("")}, 3, 10}));
  // A moved-from batch is empty and can be filled again.
  EXPECT_TRUE(batch.empty());  // NOLINT(bugprone-use-after-move): moved-from batches are reusable
  batch.begin_record({0, 2, 1});
  batch.add_field("b", true);
  batch.end_record();
  EXPECT_EQ(to_rec(batch.record(0)), (Rec{{q("b")}, 2, 0}));
}

}  // namespace
}  // namespace plank::csv
