// Pages built here, checked by the real server: pageinspect reads them as
// bytea (checksum, line pointers, tuple headers, attribute bytes), then the
// pages replace the files of empty tables and the server reads the rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "page/raw_page.h"
#include "pg/cluster.h"
#include "varlena/varlena.h"

namespace plank {
namespace {

using testing::PgCluster;
namespace fs = std::filesystem;

// NULL's printed form on both sides: the queries substitute it through coalesce, and Row::null
// records it as the expected text, so the two compare equal.
constexpr char kNull[] = "<null>";

std::string hex(std::span<const uint8_t> bytes) {
  // Two lowercase digits per byte, high nibble first; for example 0xAB gives "ab". This is the
  // form compared against the server's encode(..., 'hex') output below.
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The whole 8192-byte page as a hex literal that the server turns into bytea, so one page travels
// inside one SQL statement.
std::string bytea_literal(const RawPage& page) { return "decode('" + hex(page.bytes()) + "', 'hex')"; }

// Keeps empty pieces between separators, but getline yields no empty last piece after a trailing
// separator. Output ending in a newline therefore gives no blank last line, which the line counts
// below rely on.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// Unaligned little-endian reads through memcpy, used for pd_checksum at offset 8 and for the
// 4-byte line pointers.
uint16_t u16_at(std::span<const uint8_t> b, size_t at) {
  uint16_t v;
  std::memcpy(&v, &b[at], 2);
  return v;
}
uint32_t u32_at(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

// A row of values together with what the server prints for each as ::text
// (bool as true/false, char(n) without its trailing blanks).
struct Row {
  std::deque<std::string> storage;  // content of variable-width values; a deque never moves them
  std::vector<OptValue> values;
  std::vector<std::string> texts;

  // Returns *this so that a row reads as one chain of columns, each paired with the ::text the
  // server should print for it.
  Row& add(Value v, std::string text) {
    values.emplace_back(v);
    texts.push_back(std::move(text));
    return *this;
  }
  Row& null() {
    values.emplace_back(std::nullopt);
    texts.emplace_back(kNull);
    return *this;
  }
  Row& bytes(ValueKind kind, std::string content, std::string text) {
    storage.push_back(std::move(content));
    // The value is built from the copy kept in storage, so a Row must outlive any Tuple made from
    // its values.
    return add(Value::text_of(kind, storage.back()), std::move(text));
  }
};

// The attribute bytes tuple_data_split should return: the value as stored.
std::string stored_hex(const OptValue& v) {
  // NULL has no stored bytes. Variable-width values go through the varlena writer, header
  // included, and fixed-width ones are copied raw; the buffer is then cut to the count written.
  if (!v) return "";
  std::vector<uint8_t> out(varlena::stored_size(*v) + 16);
  size_t n = is_variable_width(v->kind) ? *varlena::write_value(*v, out.data()) : fixed_bytes(*v, out.data());
  out.resize(n);
  return hex(out);
}

// Columns in an order that makes alignment matter: int after bool, timetz
// after int, bool at 4 mod 8 after the 12-byte timetz, and so on.
constexpr char kKindsTable[] = R"(CREATE TABLE plank_kinds (
  c_bool bool, c_int integer, c_timetz timetz, c_bool2 bool, c_small smallint, c_big bigint,
  c_real real, c_double double precision, c_numeric numeric, c_numeric_ps numeric(10,2),
  c_varchar varchar, c_varchar_n varchar(300), c_char_n char(5), c_text text, c_xml xml,
  c_date date, c_timestamp timestamp, c_time time, c_uuid uuid, c_bytea bytea, c_oid oid,
  c_serial integer, c_smallserial smallint, c_bigserial bigint);)";
// Must match the number of columns in kKindsTable and kKindsColumnList; every Row from kinds_rows
// supplies exactly this many values.
constexpr uint16_t kKindsColumns = 24;
constexpr char kKindsColumnList[] =
    "c_bool, c_int, c_timetz, c_bool2, c_small, c_big, c_real, c_double, c_numeric, c_numeric_ps, c_varchar, "
    "c_varchar_n, c_char_n, c_text, c_xml, c_date, c_timestamp, c_time, c_uuid, c_bytea, c_oid, c_serial, "
    "c_smallserial, c_bigserial";

// Bytes 0 to 15 in order, so the expected text is simply their hex with the usual uuid dashes.
const uint8_t kUuid[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Numeric bodies as the converter writes them (short form unless noted).
std::string body(std::initializer_list<uint16_t> words) {
  // Each 16-bit word goes out low byte first, as on a little-endian page; for example 0x8181 gives
  // bytes 81 81 and 1111 (0x0457) gives 57 04.
  std::string out;
  for (uint16_t w : words) {
    out += static_cast<char>(w & 0xFF);
    out += static_cast<char>(w >> 8);
  }
  return out;
}

// Five rows over the 24 kinds, each value with its expected ::text. Together they exercise
// alignment, null bitmaps in several positions and both varlena header sizes.
std::vector<Row> kinds_rows() {
  std::vector<Row> rows(5);
  // Lengths 126 and 127 sit on either side of the limit for a 1-byte varlena header.
  std::string t126(126, 'a'), t127(127, 'b');
  std::string bytea127;
  // Byte values 0, 2, 4 up to 252; i * 2 stays below 256, so nothing wraps.
  for (int i = 0; i < 127; ++i) bytea127 += static_cast<char>(i * 2);
  // 63 digits of 1111, weight 62: a short-form body of 128 bytes, so a 4-byte header.
  std::string long_body = body({0x803E});
  for (int i = 0; i < 63; ++i) long_body += body({1111});

  // Dates count days and times count microseconds from 2000-01-01, so date(-1) is 1999-12-31 and
  // the timestamp is one day later. The timetz zone is in seconds west of UTC, so -3600 prints as
  // +01.
  rows[0]
      .add(Value::boolean_of(true), "true")
      .add(Value::integer(-7), "-7")
      .add(Value::time_tz(3600000000, -3600), "01:00:00+01")
      .add(Value::boolean_of(false), "false")
      .add(Value::small_int(-300), "-300")
      .add(Value::big_int(1LL << 40), "1099511627776")
      .add(Value::real(1.5f), "1.5")
      .add(Value::double_precision(2.25), "2.25")
      .bytes(ValueKind::Numeric, body({0x8181, 1, 2345, 6780}), "12345.678")
      .bytes(ValueKind::NumericPS, body({0x8100, 12, 5000}), "12.50")
      .bytes(ValueKind::Varchar, "hello", "hello")
      .bytes(ValueKind::VarcharN, "", "")
      .bytes(ValueKind::CharN, "ab   ", "ab")
      .bytes(ValueKind::Text, t126, t126)
      .bytes(ValueKind::Xml, "<a>1</a>", "<a>1</a>")
      .add(Value::date(-1), "1999-12-31")
      .add(Value::timestamp(86400000000LL), "2000-01-02 00:00:00")
      .add(Value::time(3661000000LL), "01:01:01")
      .add(Value::uuid_of(kUuid), "00010203-0405-0607-0809-0a0b0c0d0e0f")
      .bytes(ValueKind::Bytea, "\x01\x02\xff", "\\x0102ff")
      .add(Value::oid(4294967295u), "4294967295")
      .add(Value::serial(1), "1")
      .add(Value::small_serial(2), "2")
      .add(Value::big_serial(3), "3");

  // NULL first and second: the bitmap's first bits; 127-byte texts take 4-byte headers.
  rows[1]
      .null()
      .null()
      .add(Value::time_tz(0, 0), "00:00:00+00")
      .add(Value::boolean_of(true), "true")
      .add(Value::small_int(1), "1")
      .add(Value::big_int(-1), "-1")
      .add(Value::real(-0.25f), "-0.25")
      .add(Value::double_precision(1e300), "1e+300")
      .bytes(ValueKind::Numeric, body({0xA0FF, 5000}), "-0.5")
      .bytes(ValueKind::NumericPS, body({0x8100}), "0.00")
      .bytes(ValueKind::Varchar, t127, t127)
      .bytes(ValueKind::VarcharN, t127, t127)
      .bytes(ValueKind::CharN, "xyz  ", "xyz")
      .bytes(ValueKind::Text, t127, t127)
      .bytes(ValueKind::Xml, "<b/>", "<b/>")
      .add(Value::date(0), "2000-01-01")
      .add(Value::timestamp(0), "2000-01-01 00:00:00")
      .add(Value::time(0), "00:00:00")
      .null()
      .bytes(ValueKind::Bytea, bytea127, "\\x" + hex({reinterpret_cast<const uint8_t*>(bytea127.data()), 127}))
      .add(Value::oid(0), "0")
      .add(Value::serial(2147483647), "2147483647")
      .add(Value::small_serial(32767), "32767")
      .add(Value::big_serial(9223372036854775807ULL), "9223372036854775807");

  // NULLs in the middle and last; NaN and long-form numerics.
  rows[2]
      .add(Value::boolean_of(true), "true")
      .null()
      .add(Value::time_tz(86399999999LL, 43200), "23:59:59.999999-12")
      .add(Value::boolean_of(true), "true")
      .null()
      .add(Value::big_int(5), "5")
      .null()
      .add(Value::double_precision(-0.5), "-0.5")
      .bytes(ValueKind::Numeric, body({0x0000, 64, 1}), "1" + std::string(256, '0'))
      .bytes(ValueKind::NumericPS, body({0xC000}), "NaN")
      .bytes(ValueKind::Varchar, "v", "v")
      .null()
      .bytes(ValueKind::CharN, "     ", "")
      .bytes(ValueKind::Text, "", "")
      .null()
      .add(Value::date(8000), "2021-11-26")
      .null()
      .add(Value::time(1), "00:00:00.000001")
      .add(Value::uuid_of(kUuid), "00010203-0405-0607-0809-0a0b0c0d0e0f")
      .bytes(ValueKind::Bytea, "", "\\x")
      .null()
      .null()
      .null()
      .null();

  // Every column is NULL, so the null bitmap alone describes the row.
  for (int i = 0; i < kKindsColumns; ++i) rows[3].null();  // all NULL

  // A long numeric body right after a bool, so its 4-byte header is padded.
  rows[4].add(Value::boolean_of(false), "false");
  // Indices 1 to 7 are NULL, which leaves the bool's single byte as the only data before index 8,
  // c_numeric.
  for (int i = 1; i < 8; ++i) rows[4].null();
  rows[4].bytes(ValueKind::Numeric, long_body, repeat("1111", 63));
  // Indices 9 to 23 are NULL, completing the 24 columns.
  for (int i = 9; i < kKindsColumns; ++i) rows[4].null();
  return rows;
}

class PageServerTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. Without a usable server it returns without creating anything.
  static void SetUpTestSuite() {
    PgCluster& pg = PgCluster::shared();
    if (!pg.ok()) return;
    // pageinspect provides page_checksum, heap_page_items and tuple_data_split. plank_pages keeps
    // each built page as bytea, keyed by name and block.
    auto made = pg.psql(std::string("CREATE EXTENSION IF NOT EXISTS pageinspect;\n") + kKindsTable +
                        "\nCREATE TABLE plank_toasted (id integer, body text);\n"
                        "CREATE TABLE plank_pages (name text, blkno bigint, page bytea);\n");
    ASSERT_TRUE(made.has_value()) << made.error();
  }

  // Stores `page` in plank_pages under `name` and returns the SQL that reads it back.
  static std::string store(const std::string& name, int64_t block, const RawPage& page) {
    // The name is spliced between single quotes as it is, so it must not contain one. A failed
    // insert fails the test, but the read-back SQL is still returned.
    auto done = PgCluster::shared().psql("INSERT INTO plank_pages VALUES ('" + name + "', " + std::to_string(block) +
                                         ", " + bytea_literal(page) + ");");
    EXPECT_TRUE(done.has_value()) << done.error();
    // The subquery can stand wherever a bytea is expected, for example as the argument of
    // heap_page_items.
    return "(SELECT page FROM plank_pages WHERE name = '" + name + "' AND blkno = " + std::to_string(block) + ")";
  }

  // Callers expect one row per line with fields separated by '|' and no header. On failure the
  // query is recorded and an empty string is returned.
  static std::string query(const std::string& sql) {
    auto out = PgCluster::shared().psql(sql);
    EXPECT_TRUE(out.has_value()) << sql << "\n" << out.error();
    return out.value_or("");
  }
};

// Rows go onto one page in order, so row i gets line pointer i + 1. A failing add fails the test,
// but the page is still returned.
RawPage kinds_page(const std::vector<Row>& rows) {
  RawPage page;
  for (const Row& row : rows) EXPECT_TRUE(page.add_tuple(Tuple(row.values), kKindsColumns).has_value());
  return page;
}

TEST_F(PageServerTest, ChecksumMatchesTheServer) {
  PLANK_REQUIRE_SERVER();
  std::vector<Row> rows = kinds_rows();
  std::map<int64_t, uint16_t> ours;
  // 131071 (0x1FFFF) and 131072 (0x20000) cross the 16-bit split of t_ctid's block number, and the
  // large values use the high bits. The block is both xored into the checksum and written into
  // every ctid.
  for (int64_t block : {0LL, 1LL, 5LL, 131071LL, 131072LL, 0x12345678LL, 0xFFFFFFFELL}) {
    RawPage page = kinds_page(rows);
    ASSERT_TRUE(page.finish(static_cast<uint32_t>(block), true).has_value());
    // pd_checksum, read back from offset 8 after finish.
    ours[block] = u16_at(page.bytes(), 8);
    store("checksum", block, page);
  }
  // An empty page finished as block 1 must give 0xEFE4, the same known answer as in the unit test.
  RawPage empty;
  ASSERT_TRUE(empty.finish(1, true).has_value());
  store("empty", 1, empty);

  std::string out =
      query("SELECT blkno, page_checksum(page, blkno) FROM plank_pages WHERE name = 'checksum' ORDER BY 1;");
  std::map<int64_t, uint16_t> server;
  for (const std::string& line : split(out, '\n')) {
    auto f = split(line, '|');
    ASSERT_EQ(f.size(), 2u) << line;
    server[std::stoll(f[0])] = static_cast<uint16_t>(std::stoi(f[1]) & 0xFFFF);  // int2: may print negative
  }
  EXPECT_EQ(server, ours);
  // The server prints its int2 result signed, so 0xEFE4 (61412) is expected as -4124, followed by
  // the newline that ends the line.
  EXPECT_EQ(query("SELECT page_checksum(page, 1) FROM plank_pages WHERE name = 'empty';"),
            std::to_string(static_cast<int16_t>(0xEFE4)) + "\n");
}

TEST_F(PageServerTest, HeapPageItemsShowOurLayout) {
  PLANK_REQUIRE_SERVER();
  std::vector<Row> rows = kinds_rows();
  RawPage page = kinds_page(rows);
  ASSERT_TRUE(page.finish(3, true).has_value());
  std::string source = store("items", 3, page);

  std::string out = query(
      "SELECT lp, lp_off, lp_flags, lp_len, t_xmin, t_xmax, t_field3, t_ctid, t_infomask2, t_infomask, t_hoff, "
      "coalesce(t_bits, '<none>') FROM heap_page_items(" +
      source + ") ORDER BY lp;");
  std::vector<std::string> lines = split(out, '\n');
  ASSERT_EQ(lines.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    Tuple tuple(rows[i].values);
    // Line pointers start right after the 24-byte header, four bytes each; the low 15 bits are
    // lp_off.
    uint32_t lp = u32_at(page.bytes(), 24 + 4 * i);
    std::string bits = "<none>";
    // t_bits appears only when the tuple has nulls: one character per attribute, '1' where a value
    // is present, padded with '0' to whole bytes. For 24 columns that is exactly 24 characters.
    if (tuple.has_nulls()) {
      bits.clear();
      for (size_t b = 0; b < (kKindsColumns + 7) / 8 * 8; ++b)
        bits += b < rows[i].values.size() && rows[i].values[b] ? '1' : '0';
    }
    std::ostringstream expected;
    // lp_flags 1 is a normal pointer. t_ctid is (3, i+1) because finish stamped block 3 and the
    // pointer number into each tuple. t_infomask2 equals the attribute count, with no flag bits
    // set.
    expected << i + 1 << '|' << (lp & 0x7FFF) << "|1|" << tuple.length() << "|1|0|1|(3," << i + 1 << ")|"
             << kKindsColumns << '|' << tuple.infomask() << '|' << tuple.t_hoff() << '|' << bits;
    EXPECT_EQ(lines[i], expected.str()) << "row " << i;
  }
}

TEST_F(PageServerTest, TupleDataSplitReturnsEachAttribute) {
  PLANK_REQUIRE_SERVER();
  std::vector<Row> rows = kinds_rows();
  // The page is stored unfinished; only the tuple data and the header fields passed to
  // tuple_data_split are used.
  std::string source = store("split", 0, kinds_page(rows));
  // tuple_data_split also fails when the data does not end where the header says.
  std::string out =
      query("SELECT h.lp, a.n, coalesce(encode(a.v, 'hex'), '<null>') FROM heap_page_items(" + source +
            ") h, unnest(tuple_data_split('plank_kinds'::regclass, h.t_data, h.t_infomask, h.t_infomask2, h.t_bits)) "
            "WITH ORDINALITY a(v, n) ORDER BY 1, 2;");
  std::vector<std::string> lines = split(out, '\n');
  // One output line per attribute, NULLs included, ordered by line pointer and then by attribute
  // number.
  ASSERT_EQ(lines.size(), rows.size() * kKindsColumns);
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t c = 0; c < kKindsColumns; ++c) {
      const OptValue& v = rows[i].values[c];
      // Line pointer, 1-based attribute number, then the stored bytes as hex, or the NULL marker.
      std::string expected = std::to_string(i + 1) + "|" + std::to_string(c + 1) + "|" + (v ? stored_hex(v) : kNull);
      EXPECT_EQ(lines[i * kKindsColumns + c], expected) << "row " << i << " column " << c;
    }
  }
}

TEST_F(PageServerTest, ToastPointerIsWhatTheServerExpects) {
  PLANK_REQUIRE_SERVER();
  std::string body(5000, 'q');
  std::vector<OptValue> values{Value::integer(1), Value::text_of(ValueKind::Text, body)};
  RawPage page;
  // With threshold 128, the 5000-byte body is written as a pointer carrying value id 7 and TOAST
  // relation 4242.
  ToastPointers toast{.first_value_id = 7, .toast_oid = 4242, .threshold = 128};
  ASSERT_TRUE(page.add_tuple(Tuple(values), 2, toast).has_value());
  std::string source = store("pointer", 0, page);
  // Only attribute 2 is selected, so the output is the 18-byte pointer as hex.
  std::string out = query("SELECT encode(v, 'hex') FROM heap_page_items(" + source +
                          ") h, unnest(tuple_data_split('plank_toasted'::regclass, h.t_data, h.t_infomask, "
                          "h.t_infomask2, h.t_bits)) WITH ORDINALITY a(v, n) WHERE n = 2;");
  // 0x01, tag 18, raw size 5004, extinfo 5000, value id 7, toast oid 4242.
  EXPECT_EQ(out,
            "0112"
            "8c130000"
            "88130000"
            "07000000"
            "92100000\n");
}

// Places the pages into the files of the empty tables and reads the rows
// through the server: checksums verified on read, tuples visible, values
// decoded, the TOAST value fetched through its pointer.
TEST_F(PageServerTest, ServerReadsThePlacedPages) {
  PLANK_REQUIRE_SERVER();
  PgCluster& pg = PgCluster::shared();
  std::vector<Row> rows = kinds_rows();
  RawPage kinds = kinds_page(rows);
  ASSERT_TRUE(kinds.finish(0, true).has_value());

  // The table's real TOAST relation, so that the pointer and the chunk rows name the relation the
  // server will read.
  uint32_t toast_oid = static_cast<uint32_t>(
      std::stoul(pg.query_value("SELECT reltoastrelid::oid FROM pg_class WHERE relname = 'plank_toasted';")));
  // The TOAST index. The placed chunk page never goes through it, so it is rebuilt before the
  // value is fetched.
  std::string toast_index =
      pg.query_value("SELECT indexrelid::regclass FROM pg_index WHERE indrelid = " + std::to_string(toast_oid) + ";");
  std::string body;
  // A repeating alphabet rather than one letter, so chunks joined in the wrong order would change
  // the md5.
  for (int i = 0; i < 5000; ++i) body += static_cast<char>('a' + i % 26);
  std::vector<OptValue> row{Value::integer(1), Value::text_of(ValueKind::Text, body)};
  ToastPointers toast{.first_value_id = 100, .toast_oid = toast_oid, .threshold = 128};
  RawPage main, chunks;
  ASSERT_TRUE(main.add_tuple(Tuple(row), 2, toast).has_value());
  // The bytes that go into the TOAST table are cut into chunks of at most 1996 bytes, numbered
  // from 0; 5000 bytes would give 1996, 1996 and 1008.
  std::span<const uint8_t> data = external_data(*row[1]);
  for (uint32_t seq = 0; seq * 1996 < data.size(); ++seq) {
    std::span<const uint8_t> piece = data.subspan(seq * 1996, std::min<size_t>(1996, data.size() - seq * 1996));
    // Each chunk row is chunk_id (the value id 100 from the pointer), chunk_seq and chunk_data.
    std::vector<OptValue> chunk{Value::oid(100), Value::integer(static_cast<int32_t>(seq)),
                                Value::bytes_of(ValueKind::Bytea, piece)};
    ASSERT_TRUE(chunks.add_tuple(Tuple(chunk), 3).has_value());
  }
  // Each page is finished as block 0, the only block of its file, so its ctids and checksum match
  // where the server will find it.
  ASSERT_TRUE(main.finish(0, true).has_value());
  ASSERT_TRUE(chunks.finish(0, true).has_value());

  // File paths are looked up while the server still runs, relative to the data directory as
  // pg_relation_filepath gives them.
  std::map<std::string, const RawPage*> files = {
      {pg.query_value("SELECT pg_relation_filepath('plank_kinds');"), &kinds},
      {pg.query_value("SELECT pg_relation_filepath('plank_toasted');"), &main},
      {pg.query_value("SELECT pg_relation_filepath(" + std::to_string(toast_oid) + ");"), &chunks}};
  // The server must be stopped before its relation files are overwritten, and it is started again
  // only after all three are placed.
  ASSERT_TRUE(pg.stop().has_value());
  // One scratch file per process, rewritten for each page.
  fs::path scratch = fs::temp_directory_path() / ("plank_page_" + std::to_string(getpid()));
  for (const auto& [relative, page] : files) {
    {
      // The inner scope closes and flushes the file before place_file reads it.
      std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(page->bytes().data()), kPageSize);
    }
    auto placed = pg.place_file(scratch, relative);
    EXPECT_TRUE(placed.has_value()) << placed.error();
  }
  fs::remove(scratch);
  auto started = pg.start();
  ASSERT_TRUE(started.has_value()) << started.error();

  std::string columns;
  // Each name from kKindsColumnList has the blank after its comma stripped, and is cast to text
  // with NULL shown as the marker, matching Row::texts.
  for (const std::string& c : split(kKindsColumnList, ',')) {
    std::string name = c.substr(c.find_first_not_of(' '));
    columns += (columns.empty() ? "" : ", ") + std::string("coalesce(") + name + "::text, '" + kNull + "')";
  }
  // ORDER BY ctid returns the rows in line pointer order, the order in which kinds_page added
  // them.
  std::vector<std::string> lines = split(query("SELECT " + columns + " FROM plank_kinds ORDER BY ctid;"), '\n');
  ASSERT_EQ(lines.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string expected;
    // The expected line is the row's texts joined by '|'.
    for (size_t c = 0; c < rows[i].texts.size(); ++c) expected += (c ? "|" : "") + rows[i].texts[c];
    EXPECT_EQ(lines[i], expected) << "row " << i;
  }

  query("REINDEX INDEX " + toast_index + ";");
  // The body is read through the pointer from the chunk rows. Length 5000 and an equal md5 show
  // that every chunk arrived, in order.
  EXPECT_EQ(query("SELECT id, length(body), md5(body) = md5('" + body + "') FROM plank_toasted;"), "1|5000|t\n");
}

}  // namespace
}  // namespace plank
