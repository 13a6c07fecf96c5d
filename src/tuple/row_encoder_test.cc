/*
 * Checks that RowEncoder either declines a row or writes exactly the bytes of the general path,
 * which converts each field with convert_field and writes a Tuple. Every test feeds the same
 * fields to encoded_bytes and general_bytes and compares the results. The first test draws random
 * rows that mix valid and invalid samples per column. The others cover a null bitmap wider than
 * one 64-bit word, integers at every type bound through both digit paths, and hand-picked rows
 * that must be taken or declined, up to the page limit.
 */
#include "tuple/row_encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "types/convert.h"

namespace plank {
namespace {

using Bytes = std::vector<uint8_t>;

// The quoted flag matters for empty fields: an unquoted empty field is NULL, while a quoted one is
// the empty text.
struct Field {
  std::string text;
  bool quoted = false;
};

// Each FieldText points into the strings of fields, so fields must outlive the result; in
// encoded_bytes the temporary vector lives through the whole encode call.
std::vector<FieldText> refs(const std::vector<Field>& fields) {
  std::vector<FieldText> out;
  for (const Field& f : fields)
    out.push_back({reinterpret_cast<const uint8_t*>(f.text.data()), static_cast<uint32_t>(f.text.size()), f.quoted});
  return out;
}

// The general path: convert every field, then Tuple. nullopt when a field
// does not convert or the row needs TOAST.
std::optional<Bytes> general_bytes(const std::vector<Column>& columns, const std::vector<Field>& fields) {
  // The arena keeps the converted values' data alive until tuple.write copies it at the end of
  // this function.
  Arena arena;
  std::vector<OptValue> values(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    auto v = convert_field(std::span(reinterpret_cast<const uint8_t*>(fields[i].text.data()), fields[i].text.size()),
                           fields[i].quoted, columns[i], arena);
    if (!v) return std::nullopt;
    values[i] = *v;
  }
  Tuple tuple(values);
  // A row longer than kMaxTupleLength would need TOAST, so this path refuses it just as the
  // encoder declines it.
  if (tuple.length() > kMaxTupleLength) return std::nullopt;
  Bytes out(tuple.length());
  // The buffer is exactly length() bytes, because write rejects an area that is larger or smaller.
  EXPECT_TRUE(tuple.write(out, static_cast<uint16_t>(columns.size())));
  return out;
}

std::optional<Bytes> encoded_bytes(RowEncoder& encoder, const std::vector<Field>& fields) {
  if (!encoder.encode(refs(fields))) return std::nullopt;
  // The bytes are copied because row() is only valid until the next encode(), and each test reuses
  // one encoder.
  const EncodedRow row = encoder.row();
  return Bytes(row.bytes, row.bytes + row.length);
}

// not_null defaults to false, so only columns that pass true reject an unquoted empty field.
Column column(std::string name, PgType type, bool not_null = false) {
  return Column{std::move(name), std::move(type), not_null};
}

// Covers kinds of many widths and alignments, including kinds with no matching Op, such as Bool,
// Date and UUID.
std::vector<Column> all_kinds() {
  return {
      column("i2", PgType::of(PgTypeKind::SmallInt)),
      column("b", PgType::of(PgTypeKind::Bool)),
      column("i4", PgType::of(PgTypeKind::Integer), true),
      column("t", PgType::of(PgTypeKind::Text)),
      column("i8", PgType::of(PgTypeKind::BigInt)),
      column("vn", PgType::sized(PgTypeKind::VarcharN, 5)),
      column("f4", PgType::of(PgTypeKind::Real)),
      column("cn", PgType::sized(PgTypeKind::CharN, 4)),
      column("f8", PgType::of(PgTypeKind::DoublePrecision)),
      column("n", PgType::numeric(10, 2)),
      column("d", PgType::of(PgTypeKind::Date)),
      column("u", PgType::of(PgTypeKind::UUID)),
      column("ts", PgType::of(PgTypeKind::Timestamp)),
      column("tz", PgType::of(PgTypeKind::TimeTz)),
      column("by", PgType::of(PgTypeKind::Bytea)),
      column("v", PgType::of(PgTypeKind::Varchar)),
      column("s2", PgType::of(PgTypeKind::SmallSerial)),
      column("x", PgType::of(PgTypeKind::Xml)),
      column("s8", PgType::of(PgTypeKind::BigSerial)),
      column("nu", PgType::of(PgTypeKind::Numeric)),
  };
}

// Per column of all_kinds(): texts that convert, and texts that do not (as
// they are quoted or not; an empty field is NULL, allowed but in "i4").
struct Samples {
  // An unquoted empty string here is NULL.
  std::vector<std::string> valid;
  std::vector<std::string> invalid;
};
// Entry i belongs to column i of all_kinds(); the assert in the first test checks that the counts
// agree.
const std::vector<Samples> kSamples = {
    {{"1", "-32768", "32767", ""}, {"32768", "x"}},
    {{"t", "false", " yes ", ""}, {"maybe"}},
    {{"0", "2147483647", "-2147483648"}, {"2147483648", "1.5", ""}},
    {{"", "a", std::string(126, 'a'), std::string(127, 'b'), std::string(3000, 'c'), "\xc3\xbc"}, {"\xff"}},
    {{"9223372036854775807", "-1", ""}, {"9223372036854775808"}},
    {{"abcde", "\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc", ""}, {"abcdef"}},
    {{"1.5", "-0", "NaN", ""}, {"1e40", "abc"}},
    {{"ab", "abcd", ""}, {"abcde"}},
    {{"3.14159", "1e-300", "inf", ""}, {"x"}},
    {{"12.345", "-0.5", "99999999.99", ""}, {"123456789.1", "x"}},
    {{"2024-02-29", "1999-01-01", ""}, {"2023-02-29"}},
    {{"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", ""}, {"nope"}},
    {{"2024-01-01 12:34:56", ""}, {"2024-13-01 00:00:00"}},
    {{"12:00:00+02", ""}, {"25:00:00+00"}},
    {{"\x01\x02", std::string(200, '\0'), std::string(2000, 'y'), ""}, {}},
    {{"", "v", std::string(130, 'v')}, {}},
    {{"1", "65535", ""}, {"-1"}},
    {{"<a/>", ""}, {}},
    {{"18446744073709551615", "1", ""}, {}},
    {{"1.5", "-123456789012345678901234567890.5", ""}, {"x"}},
};

TEST(RowEncoderTest, SameBytesAsTheGeneralPathOrDeclines) {
  const std::vector<Column> columns = all_kinds();
  ASSERT_EQ(columns.size(), kSamples.size());
  RowEncoder encoder(columns);
  // A fixed seed lets a failure be replayed from the round number in the message.
  std::mt19937 random(7);
  int encoded = 0, declined = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<Field> fields;
    for (const Samples& samples : kSamples) {
      // Sixteen columns have invalid samples, so about 1 - 0.99^16 ≈ 15% of rows carry at least
      // one bad field.
      const bool bad = !samples.invalid.empty() && random() % 100 == 0;
      const auto& pool = bad ? samples.invalid : samples.valid;
      // One field in four is quoted, which turns an empty sample from NULL into text or into a
      // conversion failure.
      fields.push_back({pool[random() % pool.size()], random() % 4 == 0});
    }
    const auto general = general_bytes(columns, fields);
    const auto fast = encoded_bytes(encoder, fields);
    // Declining is always allowed; writing other bytes never is. Only rows
    // the general path refuses or must TOAST may be declined here.
    if (fast) {
      ++encoded;
      ASSERT_TRUE(general) << "round " << round;
      // The comparison covers the whole tuple: header, null bitmap, padding and data.
      ASSERT_EQ(*fast, *general) << "round " << round;
    } else {
      ++declined;
      ASSERT_FALSE(general) << "round " << round;
    }
  }
  // With about 15% of 4000 rounds declined (near 600) and the rest encoded, both floors exercise
  // each outcome by a wide margin.
  EXPECT_GT(encoded, 100);
  EXPECT_GT(declined, 100);
}

// The null bitmap of a row of more than 64 columns spans several words.
TEST(RowEncoderTest, NullBitmapOfManyColumns) {
  std::vector<Column> columns;
  // 140 columns need three words in the encoder's null marks (64 + 64 + 12) and (140 + 7) / 8 = 18
  // bitmap bytes.
  for (int i = 0; i < 140; ++i) columns.push_back(column("c" + std::to_string(i), PgType::of(PgTypeKind::SmallInt)));
  RowEncoder encoder(columns);
  std::mt19937 random(3);
  for (int round = 0; round < 200; ++round) {
    std::vector<Field> fields;
    // Every column is nullable, so a NULL is never a reason to decline, and every row must be
    // taken.
    for (size_t i = 0; i < columns.size(); ++i) fields.push_back({random() % 3 == 0 ? "" : std::to_string(i)});
    const auto fast = encoded_bytes(encoder, fields);
    ASSERT_TRUE(fast);
    ASSERT_EQ(*fast, *general_bytes(columns, fields)) << "round " << round;
  }
}

// Integers of every length, sign and junk, through both ways of reading
// digits, against the general conversion.
TEST(RowEncoderTest, IntegersOfEveryLength) {
  std::mt19937 random(11);
  // The digits 0 and 9 are weighted to build long runs near the bounds, and the sign, letter,
  // space and slash supply junk. sizeof - 1 leaves out the terminating NUL.
  const char alphabet[] = "0123456789000000999999+-x /";
  for (PgTypeKind kind : {PgTypeKind::SmallInt, PgTypeKind::Integer, PgTypeKind::BigInt, PgTypeKind::SmallSerial,
                          PgTypeKind::Serial, PgTypeKind::BigSerial}) {
    const std::vector<Column> columns = {column("n", PgType::of(kind), true)};
    // use_wide_digits computes on && wide_digits_ and can only clear the flag, so wide keeps
    // whatever the constructor chose while words is forced off it.
    RowEncoder wide(columns);
    RowEncoder words(columns);
    words.use_wide_digits(false);
    // The bounds of each integer width, each one past its limit, and leading zeros with signs.
    // Every kind sees every bound.
    const std::vector<std::string> bounds = {"32767",
                                             "32768",
                                             "-32768",
                                             "-32769",
                                             "65535",
                                             "65536",
                                             "2147483647",
                                             "2147483648",
                                             "-2147483648",
                                             "-2147483649",
                                             "4294967295",
                                             "4294967296",
                                             "9223372036854775807",
                                             "9223372036854775808",
                                             "-9223372036854775808",
                                             "-9223372036854775809",
                                             "18446744073709551615",
                                             "18446744073709551616",
                                             "+000000000000000001",
                                             "-0000000000000000000",
                                             "0000000000000000000001"};
    for (const std::string& text : bounds) {
      const std::vector<Field> fields = {{text}};
      // Comparing the optionals makes two nullopts equal but forbids declining a value that the
      // general path converts, which is stricter than the first test.
      ASSERT_EQ(encoded_bytes(wide, fields), general_bytes(columns, fields)) << text;
    }
    for (int round = 0; round < 20000; ++round) {
      std::string text;
      // Lengths of 1 to 22 characters reach past the 19 and 20 digits of the 64-bit limits.
      const size_t length = 1 + random() % 22;
      const bool clean = random() % 4 != 0;
      for (size_t i = 0; i < length; ++i)
        text += clean ? static_cast<char>('0' + random() % 10) : alphabet[random() % (sizeof alphabet - 1)];
      // A sign is put in front of a third of the clean texts.
      if (clean && random() % 3 == 0) text = (random() % 2 ? "-" : "+") + text;
      const std::vector<Field> fields = {{text}};
      const auto expected = general_bytes(columns, fields);
      ASSERT_EQ(encoded_bytes(wide, fields), expected) << text;
      ASSERT_EQ(encoded_bytes(words, fields), expected) << text;
    }
  }
}

TEST(RowEncoderTest, DeclinesRowsForTheGeneralPath) {
  // The columns are an id that is NOT NULL, a nullable text and a varchar(3).
  const std::vector<Column> columns = {column("id", PgType::of(PgTypeKind::Integer), true),
                                       column("t", PgType::of(PgTypeKind::Text)),
                                       column("v", PgType::sized(PgTypeKind::VarcharN, 3))};
  RowEncoder encoder(columns);
  struct Case {
    const char* name;
    std::vector<Field> fields;
    bool taken;
  } cases[] = {
      {"plain", {{"1"}, {"x"}, {"abc"}}, true},
      {"NULLs where allowed", {{"1"}, {""}, {""}}, true},
      {"quoted empty text is text", {{"1"}, {"", true}, {""}}, true},
      {"NULL in a NOT NULL column", {{""}, {"x"}, {"abc"}}, false},
      {"not an integer", {{"1x"}, {"x"}, {"abc"}}, false},
      {"too many characters", {{"1"}, {"x"}, {"abcd"}}, false},
      {"invalid UTF-8", {{"1"}, {"\xc3"}, {"a"}}, false},
      {"largest row a page takes", {{"1"}, {std::string(8160 - 24 - 4 - 4 - 2, 'x')}, {"a"}}, true},
      {"one byte more needs TOAST", {{"1"}, {std::string(8160 - 24 - 4 - 4 - 1, 'x')}, {"a"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One encoder runs every case, so a declined case must leave no NULL marks behind for the case
    // after it.
    const auto fast = encoded_bytes(encoder, c.fields);
    EXPECT_EQ(fast.has_value(), c.taken);
    if (fast) {
      EXPECT_EQ(*fast, *general_bytes(columns, c.fields));
    }
  }
}

}  // namespace
}  // namespace plank
