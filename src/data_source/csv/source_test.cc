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

namespace plank::csv {
namespace {

using namespace std::string_literals;

struct Field {
  std::string bytes;
  bool quoted;
  bool operator==(const Field&) const = default;
};
Field u(std::string s) { return {std::move(s), false}; }
Field q(std::string s) { return {std::move(s), true}; }

struct Rec {
  std::vector<Field> fields;
  uint64_t line;
  uint64_t byte;
  bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  os << "{line " << r.line << ", byte " << r.byte << ":";
  for (const Field& f : r.fields) {
    os << ' ' << (f.quoted ? "q" : "u") << '[';
    for (unsigned char c : f.bytes) {
      if (c >= 0x20 && c < 0x7F) {
        os << c;
      } else {
        os << "\\x" << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
      }
    }
    os << ']';
  }
  return os << '}';
}

// An in-memory file, so the reader goes through read(2) like on a real file.
int memory_fd(const std::string& content) {
  const int fd = memfd_create("csv", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    EXPECT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

Rec to_rec(const RecordView& r) {
  Rec out{{}, r.line(), r.byte()};
  for (size_t j = 0; j < r.field_count(); ++j) out.fields.push_back({std::string(r.text(j)), r.quoted(j)});
  return out;
}

// Reads every data record into one batch, one record per call, or, with a
// `chunk` size, as the load does: read_raw_up_to() a chunk more at a time.
std::vector<Rec> read_all(const std::string& input, Dialect dialect, size_t buffer_size, size_t chunk = 0) {
  CsvReader reader = CsvReader::adopt_fd(memory_fd(input), dialect, buffer_size);
  RecordBatch batch;
  for (;;) {
    if (chunk != 0) {
      const size_t want = batch.size() + chunk;
      EXPECT_TRUE(reader.read_raw_up_to(batch, want).has_value());
      if (batch.size() < want) break;
      continue;
    }
    auto got = reader.read_raw(batch);
    EXPECT_TRUE(got.has_value());
    if (!got || !*got) break;
  }
  std::vector<Rec> out;
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(batch.record(i).ordinal(), i + 1);
    out.push_back(to_rec(batch.record(i)));
  }
  return out;
}

struct TokenCase {
  const char* name;
  std::string input;
  Dialect dialect;
  std::vector<Rec> expected;
};

Dialect with_delimiter(char c) { Dialect d; d.delimiter = c; return d; }
Dialect with_double_quote() { Dialect d; d.double_quote = true; return d; }
Dialect with_escape(char c) { Dialect d; d.escape = c; return d; }
Dialect with_comment(char c) { Dialect d; d.comment = c; return d; }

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
    {"CommentsAnywhere", "#c1\n#c2\nh\n#c3\na\n# c4;x\nb\n#c5", {},
     {{{u("a")}, 5, 14}, {{u("b")}, 7, 23}}},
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
    {"RecordsOfDifferentLengths", "h;h\na\nb;c;d\ne;f\n", {},
     {{{u("a")}, 2, 4}, {{u("b"), u("c"), u("d")}, 3, 6}, {{u("e"), u("f")}, 4, 12}}},
    {"NoTrailingNewline", "h\na;b", {}, {{{u("a"), u("b")}, 2, 2}}},
    {"TrailingDelimiter", "h\na;\nb;", {}, {{{u("a"), u("")}, 2, 2}, {{u("b"), u("")}, 3, 5}}},
    {"QuotedFieldThenTrailingDelimiterAtEnd", "h\n\"a\";", {}, {{{q("a"), u("")}, 2, 2}}},
    {"SpacesAreData", "h\n a ; \" b \" \n", {}, {{{u(" a "), u(" \" b \" ")}, 2, 2}}},
    {"Bom", "\xEF\xBB\xBFh\na\n", {}, {{{u("a")}, 2, 5}}},
    {"BomThenEmptyLine", "\xEF\xBB\xBF\nh\na\n", {}, {{{u("a")}, 3, 6}}},
    {"BomOnlyAtStart", "h\n\xEF\xBB\xBF" "a\n", {}, {{{u("\xEF\xBB\xBF" "a")}, 2, 2}}},
    {"TwoBomBytesAreHeaderData", "\xEF\xBB\na\n", {}, {{{u("a")}, 2, 3}}},
    {"OneBomByteIsHeaderData", "\xEF\nh\na\n", {}, {{{u("h")}, 2, 2}, {{u("a")}, 3, 4}}},
    {"CrTerminators", "h\ra;b\rc\r", {}, {{{u("a"), u("b")}, 1, 2}, {{u("c")}, 1, 6}}},
    {"CrLfTerminators", "h\r\na;b\r\nc\r\n", {}, {{{u("a"), u("b")}, 2, 3}, {{u("c")}, 3, 8}}},
    {"NewlinesAndDelimitersInQuotes", "h\n\"a;b\nc\r\nd\r\";e\nf\n", {},
     {{{q("a;b\nc\r\nd\r"), u("e")}, 2, 2}, {{u("f")}, 5, 16}}},
    {"EscapedNewlineCountsAsLine", "h\n\"a\\\nb\"\nc\n", {}, {{{q("a\nb")}, 2, 2}, {{u("c")}, 4, 9}}},
    {"UnclosedQuoteRunsToEnd", "h\n\"abc;d\ne\n", {}, {{{q("abc;d\ne\n")}, 2, 2}}},
    {"LoneEscapeAtEnd", "h\n\"ab\\", {}, {{{q("ab")}, 2, 2}}},
    {"QuoteEndsAtEndOfInput", "h\n\"ab\"", with_double_quote(), {{{q("ab")}, 2, 2}}},
    {"NulBytes", "h\na\0b;\0\n\"\0\"\n"s, {}, {{{u("a\0b"s), u("\0"s)}, 2, 2}, {{q("\0"s)}, 3, 8}}},
    {"LongFieldsAcrossBlocks", "h\n" + std::string(40, 'x') + ";\"" + std::string(33, 'y') + "\\\"" + "z\"\n", {},
     {{{u(std::string(40, 'x')), q(std::string(33, 'y') + "\"z")}, 2, 2}}},
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenizeTest : public testing::TestWithParam<TokenCase> {};

// Every case at tiny buffer sizes, so that each field, quote, escape and CR LF
// pair gets split across reads, and at the real size.
TEST_P(TokenizeTest, AtEveryBufferSize) {
  const TokenCase& c = GetParam();
  std::vector<size_t> sizes;
  for (size_t s = 1; s <= 16; ++s) sizes.push_back(s);
  sizes.push_back(CsvReader::kReadBufferSize);
  for (size_t size : sizes) {
    SCOPED_TRACE("buffer size " + std::to_string(size));
    EXPECT_EQ(read_all(c.input, c.dialect, size), c.expected);
    for (size_t chunk : {1, 2, 3}) EXPECT_EQ(read_all(c.input, c.dialect, size, chunk), c.expected) << chunk;
    if (HasFailure()) break;
  }
}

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
  const std::string filler = "420943200;4931730874106867052;0;336745508033\n";
  for (const Snippet& snippet : snippets) {
    SCOPED_TRACE(snippet.name);
    for (size_t offset = 0; offset < 2 * filler.size() + 64; ++offset) {
      SCOPED_TRACE(offset);
      std::string input = "h;h\n";
      while (input.size() < 4 + offset) input += filler;
      input.resize(4 + offset);
      input += "\n" + snippet.text;
      for (int i = 0; i < 4 && snippet.text.back() == '\n'; ++i) input += filler;
      const std::vector<Rec> want = read_all(input, snippet.dialect, 5);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(read_all(input, snippet.dialect, CsvReader::kReadBufferSize), want);
      for (size_t chunk : {1, 3, 80}) {
        EXPECT_EQ(read_all(input, snippet.dialect, CsvReader::kReadBufferSize, chunk), want) << chunk;
      }
      // Block runs also end where the buffer does.
      EXPECT_EQ(read_all(input, snippet.dialect, 100, 80), want);
      if (HasFailure()) return;
    }
  }
}

TEST(CsvReaderTest, FieldsOfTensOfMegabytes) {
  std::string big(30 << 20, 'a');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('b' + i % 20);
  std::string quoted_source;  // the quoted form, with its quotes escaped
  std::string quoted_value;
  for (size_t i = 0; i < (12 << 20); ++i) {
    const char c = "ab;\n\"x"[i % 6];
    if (c == '"') quoted_source += '\\';
    quoted_source += c;
    quoted_value += c;
  }
  const std::string input = "h\n" + big + ";\"" + quoted_source + "\"\nlast\n";
  const uint64_t lines_in_quoted = (12 << 20) / 6;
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
    EXPECT_TRUE(r.text(0) == big);
    EXPECT_TRUE(r.text(1) == quoted_value);
    EXPECT_TRUE(r.quoted(1));
    EXPECT_EQ(to_rec(batch.record(1)), (Rec{{u("last")}, 3 + lines_in_quoted, input.size() - 5}));
  }
}

// A chunk keeps appending; validate clears one batch before every read; the
// load moves full batches away and reads on into the moved-from one.
TEST(CsvReaderTest, ReusedBatchSeesOnlyTheNewRecord) {
  CsvReader reader = CsvReader::adopt_fd(memory_fd("h\n\"long field\";x\ny\nz;\"\"\n"), Dialect{}, 4);
  RecordBatch batch;
  ASSERT_EQ(reader.read_raw(batch), true);
  batch.clear();
  ASSERT_EQ(reader.read_raw(batch), true);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(to_rec(batch.record(0)), (Rec{{u("y")}, 3, 17}));
  EXPECT_EQ(batch.record(0).ordinal(), 2u);
  RecordBatch taken = std::move(batch);
  ASSERT_EQ(reader.read_raw(batch), true);  // NOLINT(bugprone-use-after-move)
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(to_rec(batch.record(0)), (Rec{{u("z"), q("")}, 4, 19}));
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
    EXPECT_EQ(batch.size(), 1u) << "the bad record must not be appended";
    ASSERT_EQ(reader.read_text(batch), true);
    ASSERT_EQ(reader.read_text(batch), false);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(to_rec(batch.record(0)), (Rec{{u("ok"), u("1")}, 2, 2}));
    EXPECT_EQ(to_rec(batch.record(1)), (Rec{{u("z")}, 5, 18}));
    EXPECT_EQ(batch.record(1).ordinal(), 3u);
  }
}

TEST(CsvReaderTest, RawModeDeliversInvalidUtf8) {
  CsvReader reader = CsvReader::adopt_fd(memory_fd("h\n\xFF\n"), Dialect{}, 8192);
  RecordBatch batch;
  ASSERT_EQ(reader.read_raw(batch), true);
  EXPECT_EQ(batch.record(0).text(0), "\xFF");
}

// The whole-record ASCII check reads words, overlapping at the end: a bad
// byte at any position of a record of any length must still be found.
TEST(CsvReaderTest, Utf8CheckSeesEveryPosition) {
  for (size_t len = 1; len <= 40; ++len) {
    for (size_t at = 0; at < len; ++at) {
      std::string field(len, 'x');
      field[at] = '\xFF';
      CsvReader reader = CsvReader::adopt_fd(memory_fd("h\n" + field + "\n"), Dialect{}, 8192);
      RecordBatch batch;
      auto got = reader.read_text(batch);
      ASSERT_FALSE(got.has_value()) << len << " " << at;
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
    reader = CsvReader::adopt_fd(memory_fd("h\na;\"" + c.field + "\";b\n"), with_escape('!'), 8192);
    got = reader.read_text(batch);
    if (!c.index) {
      EXPECT_EQ(got, true);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().field(), 1u);
      EXPECT_EQ(got.error().index(), *c.index);
    }
  }
}

TEST(ReadErrorTest, MessageWithoutPosition) {
  EXPECT_EQ(ReadError::invalid_utf8(std::nullopt, 3, 7).message(),
            "CSV parse error: field 3: invalid utf-8: invalid UTF-8 in field 3 near byte index 7");
}

TEST(CsvReaderTest, MissingFileGivesOsError) {
  auto reader = CsvReader::open(std::filesystem::path("no/such/dir/data.csv"), Dialect{});
  ASSERT_FALSE(reader.has_value());
  auto* os = dynamic_cast<const OsError*>(reader.error().get());
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->code(), ENOENT);
}

// A directory opens but cannot be read: the error carries the OsError and the
// input ends there.
TEST(CsvReaderTest, ReadErrorEndsTheInput) {
  auto reader = CsvReader::open(std::filesystem::temp_directory_path(), Dialect{});
  ASSERT_TRUE(reader.has_value());
  RecordBatch batch;
  auto got = reader->read_raw(batch);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ReadError::Kind::Io);
  EXPECT_EQ(error_report(got.error()), "CSV read error\nCaused by:\n  -> " + OsError(EISDIR).message());
  EXPECT_EQ(reader->read_raw(batch), false);
  EXPECT_EQ(reader->read_text(batch), false);
  EXPECT_TRUE(batch.empty());

  auto chunked = CsvReader::open(std::filesystem::temp_directory_path(), Dialect{});
  ASSERT_TRUE(chunked.has_value());
  auto failed = chunked->read_raw_up_to(batch, 80);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ReadError::Kind::Io);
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
    expected.push_back({{u(id), q("n;" + id)}, static_cast<uint64_t>(i + 2), input.size()});
    input += id + ";\"n;" + id + "\"\n";
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(fds[0]);
  std::thread writer([&] {
    size_t done = 0;
    size_t piece = 1;
    while (done < input.size()) {
      const ssize_t n = ::write(fds[1], input.data() + done, std::min(piece, input.size() - done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
      piece = piece * 3 % 100003;
    }
    ::close(fds[1]);
  });
  std::vector<Rec> got;
  {
    auto reader = CsvReader::open(std::nullopt, Dialect{});
    ASSERT_TRUE(reader.has_value());
    RecordBatch batch;
    for (;;) {
      batch.clear();
      auto r = reader->read_text(batch);
      ASSERT_TRUE(r.has_value());
      if (!*r) break;
      got.push_back(to_rec(batch.record(0)));
    }
  }
  writer.join();
  ASSERT_EQ(::dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
  ::close(saved_stdin);
  EXPECT_EQ(got, expected);
}

TEST(RecordBatchTest, BuildCopyAndPop) {
  RecordBatch batch;
  batch.begin_record({10, 3, 7});
  batch.add_field("abc", true);
  batch.add_field("", false);
  batch.end_record();
  // Appending a record of the same batch: its bytes must survive the growth.
  for (int i = 0; i < 12; ++i) batch.append(batch.back());
  ASSERT_EQ(batch.size(), 13u);
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(to_rec(batch.record(i)), (Rec{{q("abc"), u("")}, 3, 10}));
    EXPECT_EQ(batch.record(i).ordinal(), 7u);
  }
  batch.pop_back();
  batch.begin_record({0, 1, 1});
  batch.add_field("z", false);
  batch.end_record();
  EXPECT_EQ(batch.size(), 13u);
  EXPECT_EQ(batch.byte_size(), 12 * 3 + 1u);
  EXPECT_EQ(to_rec(batch.back()), (Rec{{u("z")}, 1, 0}));

  RecordBatch moved = std::move(batch);
  EXPECT_EQ(moved.size(), 13u);
  EXPECT_TRUE(batch.empty());  // NOLINT(bugprone-use-after-move): moved-from batches are reusable
  batch.append(moved.record(0));
  EXPECT_EQ(to_rec(batch.record(0)), (Rec{{q("abc"), u("")}, 3, 10}));
}

}  // namespace
}  // namespace plank::csv
