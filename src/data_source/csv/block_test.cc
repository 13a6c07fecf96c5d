/*
 * Checks that reading a CSV input as blocks, with raw blocks split by FieldSplitter, yields the
 * same records, comment-line count and error as the record tokenizer reading it seven records at a
 * time. Each input is written to an in-memory file, read both ways into a Reading, and the two are
 * compared with operator==; on a mismatch operator<< prints both readings. KernelTest runs the
 * block path under every scan kernel the processor accepts and restores the automatic choice after
 * each test. compare_all sweeps block targets, read buffer sizes and record limits for one input
 * and dialect.
 */
#include "data_source/csv/block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace plank::csv {
namespace {

using namespace std::string_literals;

// Equality includes the quoted flag, so both paths must agree on whether a field began with a
// quote, not only on its bytes.
struct Field {
  std::string bytes;  // a summarised field: its first bytes
  bool quoted = false;
  std::optional<uint64_t> summarised;  // the full length
  bool operator==(const Field&) const = default;
};

// count is the record's full field count, fields beyond the kept ones included; oversize holds the
// index and byte length copied from the record's oversize field.
struct Rec {
  std::vector<Field> fields;  // the kept ones
  uint64_t count = 0;
  uint64_t byte = 0, line = 0, ordinal = 0;
  std::optional<std::pair<size_t, uint64_t>> oversize;
  bool operator==(const Rec&) const = default;
};

// Everything a reading of an input yields.
struct Reading {
  std::vector<Rec> records;
  uint64_t comment_lines = 0;
  std::optional<ReadError::Kind> error;
  std::optional<Position> error_at;
  // Positions are compared through their byte, line and record as tuples; an absent position
  // equals only another absent one.
  bool operator==(const Reading& o) const {
    auto pos = [](const std::optional<Position>& p) {
      return p ? std::optional(std::tuple(p->byte, p->line, p->record)) : std::nullopt;
    };
    return records == o.records && comment_lines == o.comment_lines && error == o.error &&
           pos(error_at) == pos(o.error_at);
  }
};

// Bytes outside printable ASCII become \x and two lowercase hex digits: for 0xEF, c >> 4 is 14
// giving 'e' and c & 15 is 15 giving 'f', so the output is "\xef".
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 15];
    }
  }
  return out;
}

// One line per record: ordinal, line, byte and field count, then each field, q[...] when quoted,
// with the full length of a summarised field; the error kind prints as its integer value.
std::ostream& operator<<(std::ostream& os, const Reading& r) {
  for (const Rec& rec : r.records) {
    os << "#" << rec.ordinal << " line " << rec.line << " byte " << rec.byte << " of " << rec.count << ":";
    for (const Field& f : rec.fields) {
      os << (f.quoted ? " q[" : " [") << printable(f.bytes) << "]";
      if (f.summarised) os << "(" << *f.summarised << ")";
    }
    if (rec.oversize) os << " oversize " << rec.oversize->first;
    os << "\n";
  }
  os << "comment lines " << r.comment_lines;
  if (r.error) {
    os << ", error " << static_cast<int>(*r.error);
    if (r.error_at) os << " at " << r.error_at->byte << "/" << r.error_at->line << "/" << r.error_at->record;
  }
  return os;
}

// The memfd is rewound after writing so the reader starts at byte 0; write is looped because it
// may take fewer bytes than asked. adopt_fd takes ownership, so the reader closes the descriptor.
int memory_file(const std::string& content) {
  const int fd = memfd_create("block_test", MFD_CLOEXEC);
  size_t done = 0;
  while (done < content.size()) done += static_cast<size_t>(::write(fd, content.data() + done, content.size() - done));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Only the kept fields are copied, while count takes field_count. A summarised field's text is
// replaced by the summary's first bytes and its length recorded, so such a field compares by its
// head and full length.
void add_batch(const RecordBatch& batch, Reading& out) {
  for (size_t i = 0; i < batch.size(); ++i) {
    const RecordView v = batch.record(i);
    Rec r{{}, v.field_count(), v.byte(), v.line(), v.ordinal(), std::nullopt};
    if (v.oversize()) r.oversize = {v.oversize()->field, v.oversize()->bytes};
    for (size_t j = 0; j < v.kept_fields(); ++j) {
      Field f{std::string(v.text(j)), v.quoted(j), std::nullopt};
      if (const FieldSummary* s = v.summary(j)) {
        f.bytes.assign(s->first_bytes().begin(), s->first_bytes().end());
        f.summarised = s->bytes;
      }
      r.fields.push_back(std::move(f));
    }
    out.records.push_back(std::move(r));
  }
}

void set_error(const ReadError& e, Reading& out) {
  out.error = e.kind();
  out.error_at = e.position();
}

// What the tokenizer reads, in chunks of a few records.
Reading tokenized(int fd, const Dialect& dialect, size_t buffer, Limits limits) {
  CsvReader reader = CsvReader::adopt_fd(fd, dialect, buffer, limits);
  Reading out;
  RecordBatch batch;
  for (;;) {
    // The batch is cleared after every round, so each call asks for up to seven more records.
    auto got = reader.read_raw_up_to(batch, 7);
    add_batch(batch, out);
    // The tokenizer returns fewer than seven only at the end of the input or on an error, so a
    // short batch ends the loop. The records read before an error are kept, since add_batch runs
    // first.
    const bool more = batch.size() == 7;
    batch.clear();
    if (!got) {
      set_error(got.error(), out);
      break;
    }
    if (!more) break;
  }
  out.comment_lines = reader.comment_lines();
  return out;
}

// A 5-byte read buffer makes fields and records cross refills often.
Reading tokenized(const std::string& input, const Dialect& dialect, size_t buffer = 5, Limits limits = {}) {
  return tokenized(memory_file(input), dialect, buffer, limits);
}

struct BlockRun {
  size_t target = Block::kDefaultTarget;
  size_t max_record = Block::kMaxRecordBytes;
  size_t buffer = CsvReader::kReadBufferSize;
  Limits limits = {};
};

// What read_block and FieldSplitter read. `input`, when given, is checked
// against the raw blocks' bytes and positions.
Reading split(int fd, const Dialect& dialect, const BlockRun& run, const std::string* input = nullptr,
              size_t* tokenized_blocks = nullptr) {
  // Ownership of fd passes to the reader, which closes it when this function returns.
  CsvReader reader = CsvReader::adopt_fd(fd, dialect, run.buffer, run.limits);
  Reading out;
  Block block;
  FieldSplitter splitter(dialect);
  // At most the input's size plus two rounds: a reader that keeps returning blocks without
  // reaching the end fails the test instead of hanging.
  for (size_t guard = 0;; ++guard) {
    if (input != nullptr && guard > input->size() + 2) {
      ADD_FAILURE() << "more blocks than input bytes";
      break;
    }
    auto got = reader.read_block(block, run.target, run.max_record);
    // A successful read that returns false is the end, and the block must then be empty.
    if (got && !*got) {
      EXPECT_TRUE(block.empty()) << (input ? printable(*input) : "") << " size " << block.bytes().size() << " records "
                                 << block.records().size();
      break;
    }
    // A block carries either records already tokenized or raw bytes for the splitter; the test
    // expects never both.
    if (!block.records().empty()) {
      EXPECT_TRUE(block.bytes().empty());
      add_batch(block.records(), out);
      if (tokenized_blocks != nullptr) ++*tokenized_blocks;
    } else if (!block.bytes().empty()) {
      if (input != nullptr) {
        const Position s = block.start();
        EXPECT_LE(s.byte + block.bytes().size(), input->size());
        EXPECT_EQ(std::string(block.bytes().begin(), block.bytes().end()), input->substr(s.byte, block.bytes().size()));
        EXPECT_EQ(s.line, 1 + static_cast<uint64_t>(std::count(input->begin(), input->begin() + s.byte, '\n')));
      }
      splitter.reset(block);
      while (splitter.next()) {
        const Position p = splitter.position();
        Rec r{{}, splitter.field_count(), p.byte, p.line, p.record, std::nullopt};
        // The splitter keeps at most kMaxKeptFields fields while field_count counts them all.
        EXPECT_EQ(splitter.fields().size(), std::min(splitter.field_count(), kMaxKeptFields));
        for (const FieldRef& f : splitter.fields())
          r.fields.push_back(Field{std::string(reinterpret_cast<const char*>(f.data), f.size), f.quoted, std::nullopt});
        out.records.push_back(std::move(r));
      }
    }
    // The error is recorded after whatever the failing read's block held has been added.
    if (!got) {
      set_error(got.error(), out);
      break;
    }
  }
  if (!out.error) {
    // The end is final.
    auto again = reader.read_block(block, run.target, run.max_record);
    EXPECT_TRUE(again && !*again);
  }
  out.comment_lines = reader.comment_lines();
  return out;
}

Reading split(const std::string& input, const Dialect& dialect, const BlockRun& run,
              size_t* tokenized_blocks = nullptr) {
  return split(memory_file(input), dialect, run, &input, tokenized_blocks);
}

// Every kernel this processor has, the automatic choice restored after.
class KernelTest : public ::testing::Test {
 protected:
  void TearDown() override { detail::force_kernel(detail::Kernel::Auto); }
  // A kernel is listed only if force_kernel accepts it on this processor; the automatic choice is
  // restored before returning.
  static std::vector<detail::Kernel> kernels() {
    std::vector<detail::Kernel> out;
    for (auto k : {detail::Kernel::Scalar, detail::Kernel::Sse2, detail::Kernel::Avx2})
      if (detail::force_kernel(k)) out.push_back(k);
    detail::force_kernel(detail::Kernel::Auto);
    return out;
  }
};

// Compares the two readings of `input` for each kernel, target, read buffer
// and record limit.
void compare_all(const std::string& input, const Dialect& dialect, const std::vector<detail::Kernel>& kernels,
                 const std::vector<size_t>& targets, const std::vector<size_t>& buffers,
                 const std::vector<size_t>& max_records, const Limits& limits = {}) {
  // The expected reading is computed once, before the kernel loop, with a 5-byte buffer.
  const Reading want = tokenized(input, dialect, 5, limits);
  for (detail::Kernel kernel : kernels) {
    ASSERT_TRUE(detail::force_kernel(kernel));
    for (size_t target : targets) {
      for (size_t buffer : buffers) {
        for (size_t max_record : max_records) {
          const Reading got = split(input, dialect, BlockRun{target, max_record, buffer, limits});
          // Only the first mismatching combination is reported, then the function returns, so one
          // fault does not flood the output.
          if (got == want) continue;
          ADD_FAILURE() << "input [" << printable(input) << "] delimiter "
                        << printable(std::string(1, dialect.delimiter)) << " escape "
                        << printable(std::string(1, dialect.escape)) << " double quote " << dialect.double_quote
                        << " header " << dialect.header << " comment "
                        << (dialect.comment ? printable(std::string(1, *dialect.comment)) : "off") << "; kernel "
                        << static_cast<int>(kernel) << " target " << target << " buffer " << buffer << " max record "
                        << max_record << "\nblocks:\n"
                        << got << "\ntokenizer:\n"
                        << want;
          return;
        }
      }
    }
  }
}

// The parameter order differs from Dialect's member order, which puts escape before comment and
// header last.
Dialect dialect(char delimiter = ';', bool double_quote = false, std::optional<char> comment = '#', bool header = true,
                char escape = '\\') {
  return Dialect{delimiter, double_quote, escape, comment, header};
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(KernelTest, TrickyInputsReadAsTheTokenizerReadsThem) {
  const std::string long_text = repeat("abcdefghij", 30);  // 300 bytes, over the small record limit
  const std::vector<std::string> inputs = {
      "",
      "h\n",
      "h",
      "h\na;b;c\n",
      "h\na;b;c",
      "h\na;b;\n;\n",
      "h\n\"ab\"\"cd\";e\n",
      "h\n\"a\\\"b\";\"c\\\\\"\n",
      "h\n\"a\\",
      "h\n\"abc",
      "h\n\"ab\"cd\"ef;g\n",
      "h\na\"b;c\"\n\"x\"\n",
      "h\r\na;b\r\nc;d\r\n",
      "h\ra;b\rc;d\r",
      "h\r\n\r\n\na\r\r\nb\n\n",
      "\n\n#c\n#\"d\nh\n#x;y\n\na;b\n#z\n",
      "h\na;#b\n\"#c\";d\n #e\n",
      "h\n\"a\nb\";\"c\r\nd\"\r\ne;f\n",
      "\xEF\xBB\xBFh\na\n",
      "\xEF\xBB\xBF",
      "\xEF\xBB",
      "\"h\nh\";x\na\n",
      "\"h",
      "h\n\"\";;\"\"\n\"\"\"\"\n",
      "h\n\"a\"\"\"\n\"\"\"\"\"\"\n",
      "h\n" + long_text + ";" + long_text + "\n" + "x;y\n" + long_text + "\n",
      "h\n\"" + long_text + "\n" + long_text + "\";z\n" + "\"" + long_text,
      long_text + "\nafter\n",
      "h\n" + repeat("1;", 2000) + "2\n" + "a;b\n",
      "h\n" + repeat("\"1\";", 1700) + "\n",
      repeat("12;345;6789;0\n", 40),
      // Plain records after a line end inside quotes.
      "h\n\"a\nb\";c\n" + repeat("12;345;6789;0\n", 40),
      repeat("12;345;6789;0\r\n", 40),
      repeat("1;\"2\";3\n", 30) + "\n\n" + repeat("#c\n", 20) + repeat("x;yz\r", 20),
  };
  // Besides the usual ones: no comments, tab delimiter without a header, a quote as the comment
  // character, the delimiter also as comment and escape, and a quote as escape.
  const std::vector<Dialect> dialects = {
      dialect(),
      dialect(';', true),
      dialect(',', false, std::nullopt),
      dialect('\t', true, '#', false),
      dialect(';', false, '"'),
      dialect(';', true, ';', true, ';'),
      dialect(';', false, '#', true, '"'),
  };
  const auto ks = kernels();
  for (const std::string& input : inputs) {
    for (const Dialect& d : dialects) {
      std::string text = input;
      // Inputs are written with ';', so every ';' byte is rewritten to the dialect's delimiter:
      // "a;b" becomes "a,b" for the comma dialect.
      if (d.delimiter != ';') std::replace(text.begin(), text.end(), ';', d.delimiter);
      // The 130-byte record limit lies below the 300-byte long_text, so the long records exceed
      // it; the 1 MiB values take the whole input at once.
      compare_all(text, d, ks, {1, 2, 7, 64, 1 << 20}, {1, 3, 64, CsvReader::kReadBufferSize}, {130, 1 << 20});
      // Stops at the first failing input and dialect.
      if (HasFailure()) return;
    }
  }
}

// Delimiters, escapes and comment characters that are quotes or line ends:
// the byte-by-byte scan reads them, and must still agree.
TEST_F(KernelTest, UnusualDialectsReadAsTheTokenizerReadsThem) {
  const std::vector<std::string> inputs = {
      "h\na;b\nc\"d\"e\r\n\"f\ng\";h\n\n",
      "h\n\"a\"\"b\";\"c\nd\"\r\"e\\\n\"\n#x\n",
      repeat("a\"b;\"c\"\r\n", 12),
  };
  const std::vector<Dialect> dialects = {
      dialect('"'),
      dialect('\n'),
      dialect('\r', true),
      dialect(';', false, '#', true, '\n'),
      dialect(';', true, '\n'),
      dialect(';', true, '\r', false, '\r'),
  };
  const auto ks = kernels();
  for (const std::string& input : inputs) {
    for (const Dialect& d : dialects) {
      // These inputs are not rewritten, since the delimiters here are quotes and line ends.
      compare_all(input, d, ks, {1, 5, 1 << 20}, {1, 7, CsvReader::kReadBufferSize}, {130, 1 << 20});
      if (HasFailure()) return;
    }
  }
}

// Random inputs over the special characters and a letter, long enough to
// cross chunks, read buffers and blocks in every state.
TEST_F(KernelTest, RandomInputsReadAsTheTokenizerReadsThem) {
  // A fixed seed makes every failure reproducible.
  std::mt19937_64 rng(20240611);
  // Every special byte; and quotes as the only one, whose chunks the scans
  // cross by the quotes' parity alone.
  const std::string alphabets[] = {"a;\"\\\r\n#,a;a\n", "a;\"\n,aaa;a\"\n"};
  const auto ks = kernels();
  for (int round = 0; round < 400; ++round) {
    const std::string& alphabet = alphabets[round % 2];
    // Rounds 0 and 5 of every ten get up to 2000 bytes, the others up to 300.
    const size_t length = rng() % (round % 10 == 0 || round % 10 == 5 ? 2000 : 300);
    std::string input;
    for (size_t i = 0; i < length; ++i) input += alphabet[rng() % alphabet.size()];
    // Mostly closed quotes, so that records get past the first one.
    if (rng() % 2 != 0) {
      std::string balanced;
      for (char c : input) {
        balanced += c;
        // Two quotes in three are followed by another quote, or by "x" and a quote, so quoted
        // sections tend to close.
        if (c == '"' && rng() % 3 != 0) balanced += rng() % 2 != 0 ? "x\"" : "\"";
      }
      input = balanced;
    }
    const std::optional<char> comment = rng() % 3 == 0 ? std::nullopt : std::optional<char>('#');
    // Comments are off for one input in three, and a comma replaces ';' for one in four.
    const Dialect d = dialect(rng() % 4 == 0 ? ',' : ';', rng() % 2 != 0, comment, rng() % 2 != 0);
    compare_all(input, d, ks, {1, 3, 100, 1 << 20}, {1, 13, 64, CsvReader::kReadBufferSize}, {130, 1000, 1 << 20});
    if (HasFailure()) return;
  }
}

// A record longer than the limit is the tokenizer's, with its limits: the
// long field summarised, fields beyond the cap counted.
TEST_F(KernelTest, LongRecordIsTokenizedWithTheReadersLimits) {
  // With keep_field 1000 and max_field 3000, the 5000-byte fields are summarised and oversize, the
  // 1000 k's are kept whole and the 1001 l's are summarised. The header is dropped, leaving seven
  // records: a;b, the quoted long field, d, the long unquoted one, f, the k's and the l's.
  const std::string big(5000, 'x');
  // Records of keep_field bytes and one more around the long ones.
  const std::string input = "h\na;b\n\"" + big + "\";c\nd\n" + big + ";" + repeat("e;", 10) + "\nf\n" +
                            std::string(1000, 'k') + "\n" + std::string(1001, 'l') + "\n";
  Limits limits;
  limits.keep_field = 1000;
  limits.max_field = 3000;
  const Dialect d = dialect();
  for (detail::Kernel kernel : kernels()) {
    ASSERT_TRUE(detail::force_kernel(kernel));
    size_t tokenized_blocks = 0;
    const Reading got = split(input, d, BlockRun{1 << 20, Block::kMaxRecordBytes, 64, limits}, &tokenized_blocks);
    EXPECT_EQ(got, tokenized(input, d, 5, limits));
    // Three of the blocks arrive as tokenized records rather than raw bytes.
    EXPECT_EQ(tokenized_blocks, 3u);
    ASSERT_EQ(got.records.size(), 7u);
    EXPECT_EQ(got.records[5].fields[0].summarised, std::nullopt);
    EXPECT_EQ(got.records[6].fields[0].summarised, 1001u);
    EXPECT_EQ(got.records[1].fields[0].summarised, 5000u);
    // Field 0 of the second record, 5000 bytes, is over max_field.
    EXPECT_EQ(got.records[1].oversize, std::optional(std::pair<size_t, uint64_t>(0, 5000)));
  }
  // Record limits of 4999 and 5001 sit just below and just above the 5000-byte fields.
  compare_all(input, d, kernels(), {1, 100, 1 << 20}, {1, 64, CsvReader::kReadBufferSize}, {130, 4999, 5001, 1 << 20},
              limits);
}

TEST_F(KernelTest, FieldsBeyondTheCapAreCounted) {
  std::string input = "h\n";
  // Every i adds its number, and each multiple of 7 also adds the quoted field "q""" with double
  // quotes on. For 3000 numbers that is 429 quoted fields (i = 0 to 2996), plus the empty field
  // after the last ';': 3000 + 428 + 1 + 1 = 3430.
  for (int i = 0; i < 3000; ++i) input += std::to_string(i) + (i % 7 == 0 ? ";\"q\"\"\";" : ";");
  input += "\nlast\n";
  for (detail::Kernel kernel : kernels()) {
    ASSERT_TRUE(detail::force_kernel(kernel));
    const Reading got = split(input, dialect(';', true), BlockRun{});
    ASSERT_EQ(got.records.size(), 2u);
    EXPECT_EQ(got.records[0].count, 3000u + 3000 / 7 + 1 + 1);
    EXPECT_EQ(got.records[0].fields.size(), kMaxKeptFields);
    EXPECT_EQ(got, tokenized(input, dialect(';', true)));
  }
}

// Fields with nothing to unescape point into the block; the others into the
// splitter's buffer.
TEST_F(KernelTest, PlainFieldsPointIntoTheBlock) {
  // Five fields: 12 and "ab" need no unescaping, "c""d" needs its doubled quote undone, "e"f is
  // read as ef by the text after the closing quote, and g is plain.
  const std::string input = "h\n12;\"ab\";\"c\"\"d\";\"e\"f;g\n";
  for (detail::Kernel kernel : kernels()) {
    ASSERT_TRUE(detail::force_kernel(kernel));
    CsvReader reader = CsvReader::adopt_fd(memory_file(input), dialect(';', true));
    Block block;
    ASSERT_EQ(reader.read_block(block), true);
    FieldSplitter splitter(dialect(';', true));
    splitter.reset(block);
    ASSERT_TRUE(splitter.next());
    const auto fields = splitter.fields();
    ASSERT_EQ(fields.size(), 5u);
    auto in_block = [&](const FieldRef& f) {
      return f.data >= block.bytes().data() && f.data + f.size <= block.bytes().data() + block.bytes().size();
    };
    EXPECT_TRUE(in_block(fields[0]));
    EXPECT_TRUE(in_block(fields[1]));
    EXPECT_FALSE(in_block(fields[2]));
    EXPECT_FALSE(in_block(fields[3]));
    EXPECT_TRUE(in_block(fields[4]));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fields[3].data), fields[3].size), "ef");
    EXPECT_FALSE(splitter.next());
  }
}

// Blocks hold whole records of about the target size.
TEST_F(KernelTest, BlocksEndAfterWholeRecordsNearTheTarget) {
  // Each record is 15 bytes (4 + 1 + 5 + 1 + 3 + 1) after the 2-byte header, so a block starting
  // at byte b starts record (b - 2) / 15 + 1.
  const std::string input = "h\n" + repeat("1234;\"5\n6\";789\n", 5000);
  for (detail::Kernel kernel : kernels()) {
    ASSERT_TRUE(detail::force_kernel(kernel));
    CsvReader reader = CsvReader::adopt_fd(memory_file(input), dialect(), 1000);
    Block block;
    uint64_t next = 2;
    size_t blocks = 0;
    while (*reader.read_block(block, 4096)) {
      ++blocks;
      EXPECT_EQ(block.start().byte, next);
      EXPECT_EQ(block.start().record, (next - 2) / 15 + 1);
      EXPECT_EQ(block.bytes().size() % 15, 0u);
      // Every block but the last reaches the 4096-byte target and overshoots it by less than one
      // record, so blocks end only after whole records.
      if (next + block.bytes().size() < input.size()) {
        EXPECT_GE(block.bytes().size(), 4096u);
      }
      EXPECT_LE(block.bytes().size(), 4096u + 15);
      next += block.bytes().size();
    }
    EXPECT_EQ(next, input.size());
    EXPECT_GT(blocks, 10u);
  }
}

TEST_F(KernelTest, ReadErrorEndsTheInput) {
  // Opening a directory succeeds but reading it fails, which must surface as an Io error with an
  // empty block, and then as the end.
  auto reader = CsvReader::open(std::filesystem::temp_directory_path(), Dialect{});
  ASSERT_TRUE(reader.has_value());
  Block block;
  auto got = reader->read_block(block);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ReadError::Kind::Io);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(reader->read_block(block), false);
}

}  // namespace
}  // namespace plank::csv
