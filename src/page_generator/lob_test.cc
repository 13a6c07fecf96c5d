/*
 * Tests the large-object writer and the field conversion used for large-object columns.
 * decode_page reads back a page's tuples on its own, parsing line pointers, tuple headers and the
 * three varlena forms (one-byte, plain four-byte and inline LZ4), so the tests check the bytes
 * written rather than the writer's own view. The LobWriterTest fixture joins a PageSink feeding a
 * channel, an OID generator starting at 100 and a DelayedMessages collector in a WorkerContext;
 * store runs one LobWriter over a row, and rows() closes the sender and decodes every page. Cases
 * cover splitting at 2048 bytes, gzip input unpacked before storing, byte limits, broken gzip and
 * failures that abort the row.
 */
#include "page_generator/lob.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "page_generator/lob_oids.h"
#include "types/utf8.h"

namespace plank {
namespace {

// One row of the large-object table as the server will read it back.
struct LobRow {
  // The large-object identifier, the same for every page of one object.
  uint32_t loid;
  // Zero-based index of this 2048-byte slice within the object.
  int32_t pageno;
  bool compressed;            // stored as an inline LZ4 varlena
  std::vector<uint8_t> data;  // after decompression
};

// Little-endian 32-bit read; the top byte is widened first because uint8_t promotes to int, and
// shifting 0x80 left by 24 would overflow int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Decodes the tuples of a large-object page independently of the writer.
void decode_page(const RawPage& page, std::vector<LobRow>& rows) {
  auto bytes = page.bytes();
  for (uint32_t i = 0; i < page.tuple_count(); ++i) {
    // A line pointer holds the tuple offset in its low 15 bits and its length in the top 15 bits;
    // the two bits between are flags and are ignored here.
    uint32_t lp = le32(&bytes[kPageHeaderSize + 4 * i]);
    const uint8_t* t = &bytes[lp & 0x7FFF];
    uint32_t length = lp >> 17;
    // Byte 22 of the tuple header is t_hoff; 24 means a bare header with no null bitmap. Byte 18
    // is the low byte of t_infomask2, which carries the attribute count.
    ASSERT_EQ(t[22], 24) << "t_hoff";
    ASSERT_EQ(t[18], kLobNatts);
    // Columns follow the 24-byte header: the OID at 24, the page number at 28, the data varlena at
    // 32.
    LobRow row{le32(t + 24), static_cast<int32_t>(le32(t + 28)), false, {}};
    const uint8_t* d = t + 32;
    // Low bit set marks a one-byte header whose upper seven bits give the length including the
    // header. For 126 data bytes the length is 127, the most seven bits hold, which is why 126 is
    // the short-header limit in the tests.
    if (d[0] & 1) {  // one-byte header
      row.data.assign(d + 1, d + (d[0] >> 1));
      EXPECT_EQ(length, 32u + (d[0] >> 1));
    } else {
      // Four-byte header: the upper 30 bits are the total length including the header; the low two
      // bits are 00 for plain data and 10 for inline compressed data.
      uint32_t header = le32(d);
      uint32_t total = header >> 2;
      EXPECT_EQ(length, 32u + total);
      if ((header & 3) == 0) {
        row.data.assign(d + 4, d + total);
      } else {
        ASSERT_EQ(header & 3, 2u) << "compressed inline";
        row.compressed = true;
        // After the header of compressed data comes a word whose top two bits name the method and
        // whose low 30 bits give the raw size.
        uint32_t word = le32(d + 4);
        ASSERT_EQ(word >> 30, 1u) << "LZ4";
        row.data.resize(word & ((1u << 30) - 1));
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(d + 8), reinterpret_cast<char*>(row.data.data()),
                                    static_cast<int>(total - 8), static_cast<int>(row.data.size()));
        ASSERT_EQ(n, static_cast<int>(row.data.size()));
        // The stored payload after the header must be shorter than the raw data, or the writer
        // should have stored it plain.
        EXPECT_LT(total - 4, row.data.size()) << "compressed only when shorter";
      }
    }
    rows.push_back(std::move(row));
  }
}

// Windows bits of 16 + MAX_WBITS make zlib wrap the deflate stream in a gzip header and trailer;
// deflateBound sizes the buffer so that one Z_FINISH call always completes the stream.
std::vector<uint8_t> gzip(std::span<const uint8_t> data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
  // Deterministic pseudo-random bytes for a given seed, the low byte of each generator output.
  std::vector<uint8_t> out(n);
  std::mt19937 gen(seed);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Text that LZ4 cannot shrink: random letters and digits, 6 bits each at most.
std::vector<uint8_t> random_letters(size_t n, uint32_t seed) {
  // 64 symbols, so gen() % 64 picks each one equally.
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(kAlphabet[gen() % 64]);
  return out;
}

Value bytea(const std::vector<uint8_t>& bytes) { return Value::bytes_of(ValueKind::Bytea, bytes); }

class LobWriterTest : public ::testing::Test {
 protected:
  LobWriterTest() {
    // The message collector is attached once and survives reset, so messages accumulate across
    // cases unless a test counts them first.
    context_.messages = &messages_;
    reset();
  }

  // A fresh page, channel and generator (OIDs from 100).
  void reset() {
    auto [tx, rx] = make_channel<RawPage>(100);
    sender_ = std::move(tx);
    receiver_ = std::move(rx);
    // The sink is rebuilt after the sender is replaced, so it hands pages to the new channel and
    // starts from an empty page.
    sink_.emplace(sender_, 0);
    generator_.emplace(std::vector<OidRange>{{100, 199}});
  }

  // Stores the large objects of one row whose columns are flagged by `flags`.
  std::expected<void, LoaderError> store(std::vector<OptValue>& row, std::vector<bool> flags) {
    context_.lob_flags = std::move(flags);
    // A reset generator_ leaves the context without one, which the failure tests use.
    context_.lob_oids = generator_ ? &*generator_ : nullptr;
    // A new writer per row, sharing the fixture's tuple slots and scratch space.
    LobWriter writer{context_, *sink_, tuple_values_, &scratch_};
    return writer.store_row(row);
  }
  // Flags only the first column as a large object.
  std::expected<void, LoaderError> store_one(std::vector<OptValue>& row) { return store(row, {true}); }

  // Every large-object row written: pages handed over first, then the page
  // still being filled. Ends the test's use of the writer side.
  std::vector<LobRow> rows() {
    // Dropping the sender closes the channel, so receive() returns nothing once the queued pages
    // are drained instead of waiting.
    sender_.reset();
    std::vector<LobRow> out;
    while (std::optional<RawPage> full = receiver_.receive()) {
      ++pages_handed_over_;
      decode_page(*full, out);
    }
    // The page still in the sink comes last, so rows appear in the order they were written.
    decode_page(sink_->page(), out);
    return out;
  }

  // The delayed messages, each of which starts with "Large ".
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    if (messages_.empty()) return out;
    // The report's first line is a heading and is dropped; the rest is split where a newline is
    // followed by "Large ". For a body "Large a\nLarge b\n" the first cut is at 7 giving "Large
    // a", and the second runs to the final newline giving "Large b".
    std::string body = messages_.report();
    body.erase(0, body.find('\n') + 1);
    for (size_t start = 0; start < body.size();) {
      size_t end = body.find("\nLarge ", start);
      if (end == std::string::npos) end = body.size() - 1;
      out.push_back(body.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  // Its lob_flags, lob_oids and lob_bytes_limit are set per call or per test; messages points at
  // messages_.
  WorkerContext context_;
  DelayedMessages messages_;
  std::optional<LobOidGenerator> generator_;
  Sender<RawPage> sender_;
  std::optional<PageSink> sink_;  // the page being filled, handing full ones to sender_
  Receiver<RawPage> receiver_;
  // Three value slots handed to every writer.
  OptValue tuple_values_[3];
  LobScratch scratch_;
  int pages_handed_over_ = 0;
};

TEST_F(LobWriterTest, PlainObjectsAreCutIntoPagesOf2048) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<size_t> page_lengths;
  };
  // 5000 bytes split as 2048 + 2048 + 904; an empty object gets an OID but no pages.
  const Case cases[] = {
      {"5000 bytes", 5000, {2048, 2048, 904}},
      {"exactly two pages", 4096, {2048, 2048}},
      {"one byte", 1, {1}},
      {"short header limit", 126, {126}},
      {"empty", 0, {}},
  };
  for (const Case& c : cases) {
    reset();
    // Seeding with the size gives each case different data.
    std::vector<uint8_t> source = pattern(c.size, static_cast<uint32_t>(c.size));
    std::vector<OptValue> row{bytea(source)};
    ASSERT_TRUE(store_one(row)) << c.name;
    ASSERT_TRUE(row[0]);
    EXPECT_EQ(row[0]->kind, ValueKind::Oid) << c.name;
    const uint32_t oid = row[0]->u32;
    std::vector<LobRow> stored = rows();
    ASSERT_EQ(stored.size(), c.page_lengths.size()) << c.name;
    size_t offset = 0;
    for (size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(stored[i].loid, oid) << c.name;
      EXPECT_EQ(stored[i].pageno, static_cast<int32_t>(i)) << c.name;
      EXPECT_FALSE(stored[i].compressed) << c.name;
      ASSERT_EQ(stored[i].data.size(), c.page_lengths[i]) << c.name;
      EXPECT_TRUE(std::equal(stored[i].data.begin(), stored[i].data.end(), source.begin() + static_cast<long>(offset)))
          << c.name << " page " << i;
      offset += c.page_lengths[i];
    }
    // Plain objects within any limit leave no delayed message.
    EXPECT_TRUE(messages_.empty()) << c.name;
  }
}

TEST_F(LobWriterTest, OidsInColumnOrderSkippingNullsAndPlainColumns) {
  const std::string a = "first", b = "second";
  // OIDs are given in column order: the first flagged value gets 100, the NULL is skipped without
  // consuming one, the unflagged integer stays as it is, and the fourth column gets 101.
  std::vector<OptValue> row{Value::text_of(ValueKind::Text, a), std::nullopt, Value::integer(7),
                            Value::text_of(ValueKind::Varchar, b)};
  ASSERT_TRUE(store(row, {true, true, false, true}));
  EXPECT_EQ(row[0]->kind, ValueKind::Oid);
  EXPECT_EQ(row[0]->u32, 100u);
  EXPECT_FALSE(row[1]);  // NULL takes no OID
  EXPECT_EQ(row[2]->kind, ValueKind::Integer);
  EXPECT_EQ(row[3]->u32, 101u);
  std::vector<LobRow> stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].loid, 100u);
  EXPECT_EQ(std::string(stored[0].data.begin(), stored[0].data.end()), a);
  EXPECT_EQ(stored[1].loid, 101u);
  EXPECT_EQ(std::string(stored[1].data.begin(), stored[1].data.end()), b);
}

TEST_F(LobWriterTest, AcceptedKinds) {
  const std::string text = "abc";
  for (ValueKind kind :
       {ValueKind::Varchar, ValueKind::VarcharN, ValueKind::CharN, ValueKind::Text, ValueKind::Bytea}) {
    std::vector<OptValue> row{Value::text_of(kind, text)};
    // Every text-like kind and bytea is accepted; the five objects each write one page.
    EXPECT_TRUE(store_one(row)) << kind_name(kind);
  }
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(LobWriterTest, FullPagesGoToTheWriterThreeObjectPagesEach) {
  // Seven full object pages; three fit on a page, so two pages are handed over and the seventh
  // object page stays in the sink.
  std::vector<uint8_t> source = pattern(7 * 2048, 3);
  std::vector<OptValue> row{bytea(source)};
  ASSERT_TRUE(store_one(row));
  std::vector<LobRow> stored = rows();
  EXPECT_EQ(pages_handed_over_, 2);
  ASSERT_EQ(stored.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(stored[i].pageno, static_cast<int32_t>(i));
    EXPECT_TRUE(std::equal(stored[i].data.begin(), stored[i].data.end(), source.begin() + static_cast<long>(i * 2048)));
  }
}

TEST_F(LobWriterTest, BytesLimit) {
  // An 11-byte value exceeds the limit of 10 and gets an OID with no pages plus a message; the
  // 10-byte value at the limit is stored normally.
  context_.lob_bytes_limit = 10;
  std::vector<uint8_t> over(11, 'x'), at(10, 'y');
  std::vector<OptValue> row{bytea(over), bytea(at)};
  ASSERT_TRUE(store(row, {true, true}));
  EXPECT_EQ(row[0]->u32, 100u);  // the object exists, without pages
  std::vector<LobRow> stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].loid, 101u);
  EXPECT_EQ(stored[0].data, at);
  EXPECT_EQ(messages(), std::vector<std::string>{"Large object with OID = 100 is too large: 11"});
}

TEST_F(LobWriterTest, GzipObjectIsStoredDecompressedWithPagesCompressedWhenShorter) {
  // Two pages of repeated text, then text that LZ4 cannot shrink.
  std::vector<uint8_t> text;
  while (text.size() < 4096)
    for (char c : std::string("a line of text that repeats\n")) text.push_back(c);
  text.resize(4096);
  std::vector<uint8_t> tail = random_letters(10000 - 4096, 9);
  text.insert(text.end(), tail.begin(), tail.end());
  std::vector<uint8_t> gz = gzip(text);
  std::vector<OptValue> row{bytea(gz)};
  ASSERT_TRUE(store_one(row));
  std::vector<LobRow> stored = rows();
  ASSERT_EQ(stored.size(), 5u);
  const size_t lengths[] = {2048, 2048, 2048, 2048, 1808};
  const bool compressed[] = {true, true, false, false, false};
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(stored[i].pageno, static_cast<int32_t>(i));
    EXPECT_EQ(stored[i].data.size(), lengths[i]) << i;
    EXPECT_EQ(stored[i].compressed, compressed[i]) << i;
    joined.insert(joined.end(), stored[i].data.begin(), stored[i].data.end());
  }
  EXPECT_EQ(joined, text);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(LobWriterTest, GzipLimitAppliesToTheUnpackedSizeAndLeavesTheObjectEmpty) {
  std::vector<uint8_t> text;
  while (text.size() < 10000)
    for (char c : std::string("a line of text that repeats\n")) text.push_back(c);
  text.resize(10000);
  // Zeros pack close to deflate's best ratio: they find any shortcut that
  // trusts a smaller ratio than the real one.
  const std::vector<uint8_t> zeros(1 << 20, 0);
  const std::vector<uint8_t> letters = random_letters(10000, 4);
  auto first_half = [](std::vector<uint8_t> whole) {
    whole.resize(whole.size() / 2);
    return whole;
  };
  const std::string broken = "Large Object with OID = 100 segment write failure, reason: gzip data ends unexpectedly";
  struct Case {
    const char* name;
    std::vector<uint8_t> field;
    uint64_t limit;
    const std::vector<uint8_t>& unpacked;
    size_t min_stored, max_stored;  // how much of the start of `unpacked` is stored
    std::string message;            // empty for none
  };
  const Case cases[] = {
      {"one byte over", gzip(text), 9999, text, 0, 0, "Large object with OID = 100 is too large: 10000"},
      {"exactly the limit", gzip(text), 10000, text, 10000, 10000, ""},
      {"near the best ratio, one byte over", gzip(zeros), zeros.size() - 1, zeros, 0, 0,
       "Large object with OID = 100 is too large: 1048576"},
      {"near the best ratio, at the limit", gzip(zeros), zeros.size(), zeros, zeros.size(), zeros.size(), ""},
      // Broken data keeps its message; over the limit it stores nothing.
      {"broken past the limit", first_half(gzip(zeros)), 100000, zeros, 0, 0, broken},
      {"broken within the limit", first_half(gzip(letters)), 10000, letters, 2048, 8192, broken},
  };
  for (const Case& c : cases) {
    reset();
    // messages_ is not cleared by reset, so only messages added after this point belong to the
    // case.
    const size_t messages_before = messages().size();
    context_.lob_bytes_limit = c.limit;
    // The packed field is under the limit, so only the unpacked size can trip it.
    ASSERT_LT(c.field.size(), c.limit) << c.name << ": the packed field itself is within the limit";
    std::vector<OptValue> row{bytea(c.field)};
    ASSERT_TRUE(store_one(row)) << c.name;
    EXPECT_EQ(row[0]->kind, ValueKind::Oid) << c.name;
    EXPECT_EQ(row[0]->u32, 100u) << c.name;  // the row keeps its OID
    std::vector<uint8_t> joined;
    for (const LobRow& r : rows()) joined.insert(joined.end(), r.data.begin(), r.data.end());
    EXPECT_GE(joined.size(), c.min_stored) << c.name;
    ASSERT_LE(joined.size(), c.max_stored) << c.name;
    // Whatever is stored must be the start of the unpacked data.
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), c.unpacked.begin())) << c.name;
    const std::vector<std::string> all = messages();
    const std::vector<std::string> added(all.begin() + static_cast<long>(messages_before), all.end());
    EXPECT_EQ(added, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message}) << c.name;
  }
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// convert_lob_field counts characters without rejecting invalid UTF-8: each byte that does not
// start a complete sequence counts as one character, so gzip_like is 5 and continuations is 4.
// char(n) is padded with spaces to n, except gzip data.
TEST(LobField, DeclaredLengthHoldsWithoutTheUtf8Check) {
  Arena arena;
  const std::string gzip_like("\x1F\x8B\x08\xFF\xC3", 5);  // 5 characters: 2 ASCII, 3 bytes outside any sequence
  const std::string continuations("\x80\x80\x80\x80", 4);  // 4 characters, not 0
  const std::string too_many = "Failed parsing of field doc\nCaused by:\n  -> Cannot to parse ";
  struct Case {
    PgType type;
    std::string field;
    bool quoted;
    std::optional<std::string> stored;  // nullopt: NULL
    std::string error;                  // the error's report when the field is refused
  } cases[] = {
      {PgType::of(PgTypeKind::Text), gzip_like, false, gzip_like, ""},
      {PgType::of(PgTypeKind::Bytea), gzip_like, false, gzip_like, ""},
      {PgType::of(PgTypeKind::Text), "", true, "", ""},                      // quoted empty text
      {PgType::sized(PgTypeKind::VarcharN, 4), "", true, std::nullopt, ""},  // quoted empty: NULL
      {PgType::sized(PgTypeKind::VarcharN, 5), "h\xC3\xA9llo", false, "h\xC3\xA9llo", ""},
      {PgType::sized(PgTypeKind::VarcharN, 5), "abcdefgh", false, std::nullopt,
       too_many + "\"abcdefgh\" as varchar(5)\n  -> Too many chars. Maximal: 5. Detected: 8."},
      {PgType::sized(PgTypeKind::VarcharN, 3), continuations, false, std::nullopt,
       too_many + "\"\uFFFD\uFFFD\uFFFD\uFFFD\" as varchar(3)\n  -> Too many chars. Maximal: 3. Detected: 4."},
      {PgType::sized(PgTypeKind::VarcharN, 2), gzip_like, false, std::nullopt,
       too_many + "\"\x1F\uFFFD\b\uFFFD\uFFFD\" as varchar(2)\n  -> Too many chars. Maximal: 2. Detected: 5."},
      {PgType::sized(PgTypeKind::VarcharN, 4), continuations, false, continuations, ""},
      {PgType::sized(PgTypeKind::CharN, 3), "a", false, "a  ", ""},
      {PgType::sized(PgTypeKind::CharN, 3), "\xC3\xA9", false, "\xC3\xA9  ", ""},
      {PgType::sized(PgTypeKind::CharN, 3),
       "\xFF"
       "a",
       false,
       "\xFF"
       "a ",
       ""},
      {PgType::sized(PgTypeKind::CharN, 3), "abc", false, "abc", ""},
      {PgType::sized(PgTypeKind::CharN, 3), "abcd", false, std::nullopt,
       too_many + "\"abcd\" as char(3)\n  -> Too many chars. Maximal: 3. Detected: 4."},
      {PgType::sized(PgTypeKind::CharN, 9), gzip_like, false, gzip_like, ""},  // gzip data is not padded
  };
  for (const Case& c : cases) {
    // The lossy form lets invalid bytes appear in failure output.
    const std::string name = c.type.sql_name() + " " + utf8::lossy_string(bytes_of(c.field));
    // A field expected to be NULL goes to a nullable column, every other to a NOT NULL one.
    const bool is_null = !c.stored && c.error.empty();
    // The third argument marks the column NOT NULL.
    Column column{"doc", c.type, !is_null};
    auto value = convert_lob_field(bytes_of(c.field), c.quoted, column, arena);
    if (!c.error.empty()) {
      ASSERT_FALSE(value) << name;
      EXPECT_EQ(error_report(value.error()), c.error) << name;
      continue;
    }
    ASSERT_TRUE(value) << name << ": " << error_report(value.error());
    ASSERT_EQ(value->has_value(), c.stored.has_value()) << name;
    if (!c.stored) continue;
    EXPECT_EQ((*value)->kind, value_kind_of(c.type.kind)) << name;
    EXPECT_TRUE(std::ranges::equal((*value)->content(), bytes_of(*c.stored))) << name;
  }
  Column not_null{"doc", PgType::of(PgTypeKind::Text), true};
  // An empty unquoted field is NULL, which a NOT NULL column refuses.
  auto missing = convert_lob_field({}, false, not_null, arena);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Unexpected NULL. Column name: 'doc'");
}

// validate converts large-object columns like any other: on UTF-8 text both
// conversions must give the same value or the same error.
TEST(LobField, AgreesWithTheOrdinaryConversionOnUtf8Text) {
  // Every type, nullability, field and quoting is crossed, including integer and bytea, so the
  // large-object path must match the ordinary one even for types it does not store.
  Arena arena;
  const PgType types[] = {PgType::of(PgTypeKind::Text),           PgType::of(PgTypeKind::Varchar),
                          PgType::sized(PgTypeKind::VarcharN, 3), PgType::sized(PgTypeKind::CharN, 3),
                          PgType::of(PgTypeKind::Bytea),          PgType::of(PgTypeKind::Integer)};
  const std::string fields[] = {
      "", "a", "abc", "abcd", "\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "12", " 1 "};
  for (const PgType& type : types) {
    for (bool not_null : {false, true}) {
      Column column{"doc", type, not_null};
      for (const std::string& field : fields) {
        for (bool quoted : {false, true}) {
          const std::string name = type.sql_name() + " '" + field + "'" + (quoted ? " quoted" : "");
          auto lob = convert_lob_field(bytes_of(field), quoted, column, arena);
          auto plain = convert_field(bytes_of(field), quoted, column, arena);
          ASSERT_EQ(lob.has_value(), plain.has_value()) << name;
          if (!lob) {
            EXPECT_EQ(error_report(lob.error()), error_report(plain.error())) << name;
            continue;
          }
          ASSERT_EQ(lob->has_value(), plain->has_value()) << name;
          if (!*lob) continue;
          EXPECT_EQ((*lob)->kind, (*plain)->kind) << name;
          EXPECT_TRUE(std::ranges::equal((*lob)->content(), (*plain)->content())) << name;
        }
      }
    }
  }
}

TEST_F(LobWriterTest, ConcatenatedGzipMembersAreReadToTheEnd) {
  // Two gzip members back to back must unpack to both parts: 3500 bytes, one full page and 1452
  // bytes.
  std::vector<uint8_t> first = random_letters(3000, 1), second = random_letters(500, 2);
  std::vector<uint8_t> gz = gzip(first), gz2 = gzip(second);
  gz.insert(gz.end(), gz2.begin(), gz2.end());
  std::vector<OptValue> row{bytea(gz)};
  ASSERT_TRUE(store_one(row));
  std::vector<LobRow> stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  std::vector<uint8_t> joined = stored[0].data;
  joined.insert(joined.end(), stored[1].data.begin(), stored[1].data.end());
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(joined, first);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(LobWriterTest, BrokenGzipGivesOneMessageAndTheNextObjectIsStillWritten) {
  // Each row pairs a broken object with a good one, so broken objects get OIDs 100, 102 and 104
  // and the following ones 101, 103 and 105.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t min_pages, max_pages;  // pages of the object kept before the failure
    std::string reason;
  };
  const std::vector<uint8_t> text = random_letters(10000, 4);
  const std::vector<uint8_t> whole = gzip(text);
  const Case cases[] = {
      {"not gzip after the magic",
       {0x1F, 0x8B, 0x00, 0x00, 'x', 'y'},
       0,
       0,
       "corrupt gzip data: unknown compression method"},
      {"cut in the middle", std::vector<uint8_t>(whole.begin(), whole.begin() + 5000), 1, 4,
       "gzip data ends unexpectedly"},
      {"garbage after the member",
       [&] {
         auto v = whole;
         v.push_back('!');
         v.push_back('!');
         return v;
       }(),
       5, 5, "corrupt gzip data: incorrect header check"},
  };
  for (const Case& c : cases) {
    const std::string next = "next";
    std::vector<OptValue> row{bytea(c.bytes), Value::text_of(ValueKind::Text, next)};
    ASSERT_TRUE(store(row, {true, true})) << c.name;
    EXPECT_EQ(row[0]->kind, ValueKind::Oid) << c.name;
  }
  std::vector<LobRow> stored = rows();
  uint32_t oid = 100;
  size_t at = 0;
  std::vector<std::string> expected_messages;
  for (const Case& c : cases) {
    size_t kept = 0, offset = 0;
    // Walks the pages belonging to this case's broken object, which must all be a prefix of the
    // text.
    for (; at < stored.size() && stored[at].loid == oid; ++at, ++kept) {
      // What was kept is the start of the object.
      const std::vector<uint8_t>& data = stored[at].data;
      ASSERT_LE(offset + data.size(), text.size()) << c.name;
      EXPECT_TRUE(std::equal(data.begin(), data.end(), text.begin() + static_cast<long>(offset))) << c.name;
      offset += data.size();
    }
    EXPECT_GE(kept, c.min_pages) << c.name;
    EXPECT_LE(kept, c.max_pages) << c.name;
    // The good object written after each failure must follow directly.
    ASSERT_LT(at, stored.size());
    EXPECT_EQ(stored[at].loid, oid + 1) << c.name << ": the following object";
    ++at;
    expected_messages.push_back("Large Object with OID = " + std::to_string(oid) +
                                " segment write failure, reason: " + c.reason);
    oid += 2;
  }
  EXPECT_EQ(at, stored.size());
  EXPECT_EQ(messages(), expected_messages);
}

TEST_F(LobWriterTest, OneByteStartingLikeGzipIsPlain) {
  std::vector<uint8_t> one{0x1F};
  std::vector<uint8_t> magic_only{0x1F, 0x8B};
  std::vector<OptValue> row{bytea(one), bytea(magic_only)};
  // One byte cannot be gzip and is stored plain; two bytes matching the magic are read as gzip and
  // fail, leaving OID 101 with no pages.
  ASSERT_TRUE(store(row, {true, true}));
  std::vector<LobRow> stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].data, one);
  ASSERT_EQ(messages().size(), 1u);  // two bytes are taken as gzip, and fail
  EXPECT_EQ(messages()[0], "Large Object with OID = 101 segment write failure, reason: gzip data ends unexpectedly");
}

TEST_F(LobWriterTest, CollectFailuresEndTheWorker) {
  // Each case makes the second flagged column fail while OIDs are collected; the failure ends the
  // row with OutOfFreeLobOids wrapping the cause, and the valid first column is not written
  // either.
  struct Case {
    const char* name;
    bool generator;
    std::vector<OidRange> ranges;
    OptValue value;
    std::string report;
  };
  const std::string text = "x";
  const Case cases[] = {
      {"no generator",
       false,
       {},
       Value::text_of(ValueKind::Text, text),
       "Out of free LOB oids\nCaused by:\n  -> Lob Oid Generator not supplied"},
      {"out of oids",
       true,
       {{100, 100}},
       Value::text_of(ValueKind::Text, text),
       "Out of free LOB oids\nCaused by:\n  -> Out of free lob oids"},
      {"unsupported kind",
       true,
       {{100, 199}},
       Value::integer(5),
       "Out of free LOB oids\nCaused by:\n  -> Unsupported value type intedned for LOB: Integer(5)"},
  };
  for (const Case& c : cases) {
    generator_.reset();
    if (c.generator) generator_.emplace(c.ranges);
    const std::string first = "first";
    std::vector<OptValue> row{Value::text_of(ValueKind::Text, first), c.value};
    // With no generator the first column is NULL, so the failure comes from the second column
    // alone.
    if (!c.generator) row[0] = std::nullopt;  // NULLs need no generator
    auto stored = store(row, {true, true});
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(stored.error().kind(), LoaderError::Kind::OutOfFreeLobOids) << c.name;
    EXPECT_EQ(error_report(stored.error()), c.report) << c.name;
  }
  EXPECT_TRUE(rows().empty());  // objects are written only after all OIDs are taken
}

TEST_F(LobWriterTest, WithoutLobWriterAFullPageIsLostWithAMessage) {
  // Closing the receiving end makes handing over a full page fail.
  receiver_.reset();
  std::vector<uint8_t> page = pattern(2048, 5);
  // Each object fills one object page and three fit on a page, so OIDs 100 to 102 fill it, writing
  // 103 forces the failed hand-over, and 104 starts a fresh page.
  for (int i = 0; i < 5; ++i) {
    std::vector<OptValue> row{bytea(page)};
    ASSERT_TRUE(store_one(row));
  }
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "Large Object with OID = 103 segment write failure, reason: Failed to pass Varnel RawPage "
                            "in writer internal channel.\nCaused by:\n  -> sending on a closed channel"});
  // The fourth object was dropped with the full page; the fifth starts anew.
  std::vector<LobRow> left;
  decode_page(sink_->page(), left);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].loid, 104u);
}

}  // namespace
}  // namespace plank
