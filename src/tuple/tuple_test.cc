/*
 * Checks that Tuple turns a row of values into the exact heap-tuple bytes: the header words, the
 * null bitmap and t_hoff, the aligned data area with zero padding, the wrong-size errors, and the
 * variant with TOAST pointers. Builder writes the expected bytes little-endian. write_tuple writes
 * the real ones into an area poisoned with 0xAA, so any byte that Tuple forgets to write shows up
 * in the comparison. Row keeps text content in its own strings, so the borrowed values stay valid
 * while each Tuple is built and written. Parameterised suites cover the header and layout cases,
 * and single tests cover TOAST candidates, pointer bytes, value ids and infomask flags.
 */
#include "tuple/tuple.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace plank {
namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian byte builder for expected tuple bytes.
struct Builder {
  Bytes bytes;
  Builder& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Builder& zeros(size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
  // Appends the low `width` bytes of v, least significant first: le(0x0102, 2) appends 0x02 then
  // 0x01.
  Builder& le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Builder& raw(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
};

// Keeps the content of variable-width values alive for the test's lifetime.
struct Row {
  std::vector<std::string> texts;
  std::vector<OptValue> values;

  // Reserving 32 strings stops the vector from reallocating while a row adds up to 32 texts, so
  // the stored strings, whose content the values refer to, stay in place.
  Row() { texts.reserve(32); }
  Row& add(Value v) {
    values.emplace_back(v);
    return *this;
  }
  Row& null() {
    values.emplace_back(std::nullopt);
    return *this;
  }
  Row& text(ValueKind kind, std::string s) {
    // The value is built from the stored string, not from `s`, which has been moved away by then.
    texts.push_back(std::move(s));
    values.emplace_back(Value::text_of(kind, texts.back()));
    return *this;
  }
  // Gives n copies of 'x' as Text. text(126) is the longest that keeps the 1-byte header.
  Row& text(size_t n) { return text(ValueKind::Text, std::string(n, 'x')); }
};

// Writes the tuple into an area poisoned with 0xAA, so padding that is not
// written shows up.
Bytes write_tuple(const Tuple& tuple, uint16_t natts, const ToastPointers* toast = nullptr) {
  // The area is exactly length() or length(toast) bytes. write() refuses any other size, so a
  // wrong length estimate fails here.
  Bytes out(toast ? tuple.length(*toast) : tuple.length(), 0xAA);
  auto ok = toast ? tuple.write(out, natts, *toast) : tuple.write(out, natts);
  // Prints the error's message on failure. The bytes are still returned, poison included.
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message());
  return out;
}

// memcpy reads fields at offsets such as 18 or 20 with no alignment requirement.
uint16_t u16_at(const Bytes& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, &b[at], 2);
  return v;
}
uint32_t u32_at(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

// --- Header, null bitmap and t_hoff ---------------------------------------

struct HeaderCase {
  const char* name;
  size_t elements;
  std::vector<size_t> nulls;  // positions of NULL elements
  bool variable;              // element 0, when present, is a text
  uint32_t t_hoff;
  uint16_t infomask;
  Bytes bitmap;
};

class HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, WritesFixedFieldsBitmapAndHoff) {
  const HeaderCase& c = GetParam();
  Row row;
  // A position listed in nulls is NULL. Otherwise element 0 is a 3-byte text when the case is
  // variable, and every other element is a 1-byte boolean that needs no alignment.
  for (size_t i = 0; i < c.elements; ++i) {
    if (std::find(c.nulls.begin(), c.nulls.end(), i) != c.nulls.end())
      row.null();
    else if (i == 0 && c.variable)
      row.text(3);
    else
      row.add(Value::boolean_of(true));
  }
  Tuple tuple(row.values);
  Bytes out = write_tuple(tuple, static_cast<uint16_t>(c.elements));

  // t_hoff is 23 plus the bitmap (one bit per element, present only when a value is NULL), rounded
  // up to 8. Nine elements with a NULL give 23 + 2 = 25, so t_hoff is 32.
  EXPECT_EQ(tuple.t_hoff(), c.t_hoff);
  EXPECT_EQ(u32_at(out, 0), 1u);                                      // t_xmin
  EXPECT_EQ(u32_at(out, 4), 0u);                                      // t_xmax
  EXPECT_EQ(u32_at(out, 8), 1u);                                      // t_cid
  EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 18), Bytes(6, 0));  // t_ctid
  EXPECT_EQ(u16_at(out, 18), c.elements);
  // 0x0900 is the committed-xmin and invalid-xmax pair that every tuple here carries. HasNull adds
  // 0x0001 and HasVarWidth adds 0x0002.
  EXPECT_EQ(u16_at(out, 20), c.infomask);
  EXPECT_EQ(out[22], c.t_hoff);
  // Covers every byte from 23 up to t_hoff: the bitmap, then zeros. Any padding left as 0xAA fails
  // the comparison.
  Bytes after_header(out.begin() + 23, out.begin() + c.t_hoff);
  Bytes expected = c.bitmap;
  // Pads the expected bitmap with zeros up to t_hoff. NullOfFortyTwo has 6 bitmap bytes and t_hoff
  // 32, so 3 zero bytes follow.
  expected.resize(c.t_hoff - 23, 0);
  EXPECT_EQ(after_header, expected);
}

// Bitmap bit i (byte i / 8, bit i % 8) is 1 for a present element. Eight elements with element 3
// NULL give 0xFF less 0x08, which is 0xF7. With no NULL, no bitmap is written and t_hoff stays 24,
// even for 40 elements.
INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderTest,
    ::testing::Values(
        HeaderCase{"NoNullsManyColumns", 40, {}, false, 24, 0x0900, {}},
        HeaderCase{"TextSetsVarWidth", 2, {}, true, 24, 0x0902, {}},
        HeaderCase{"OneNullOfOne", 1, {0}, false, 24, 0x0901, {0x00}},
        HeaderCase{"OneNullOfEight", 8, {3}, true, 24, 0x0903, {0xF7}},
        HeaderCase{"OneNullOfNine", 9, {8}, false, 32, 0x0901, {0xFF, 0x00}},
        HeaderCase{"NullsOfSixteen", 16, {0, 15}, false, 32, 0x0901, {0xFE, 0x7F}},
        HeaderCase{"NullOfSeventeen", 17, {16}, false, 32, 0x0901, {0xFF, 0xFF, 0x00}},
        HeaderCase{"NullOfFortyTwo", 42, {1}, false, 32, 0x0901, {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}},
        // Around 64 elements, where the bitmap stops coming from one word.
        HeaderCase{
            "NullsOfSixtyFour", 64, {0, 63}, false, 32, 0x0901, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        HeaderCase{"NullsOfSixtyFive",
                   65,
                   {63, 64},
                   false,
                   32,
                   0x0901,
                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}},
        HeaderCase{"NullOfSeventyThree",
                   73,
                   {70},
                   false,
                   40,
                   0x0901,
                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBF, 0x01}},
        // NULLs never count as variable width, whatever the column's type.
        HeaderCase{"AllNull", 3, {0, 1, 2}, true, 24, 0x0901, {0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// Five NULLs take 23 header bytes plus 1 bitmap byte, which is 24, and no data.
TEST(TupleTest, AllNullTupleIsJustItsHeader) {
  std::vector<OptValue> values(5);
  Tuple tuple(values);
  EXPECT_EQ(tuple.data_length(), 0u);
  EXPECT_EQ(tuple.length(), 24u);
}

// natts comes from the argument, not from the number of values: here one value is written with
// natts 3.
TEST(TupleTest, NattsIsWrittenAsGiven) {
  std::vector<OptValue> values{Value::integer(1)};
  Bytes out = write_tuple(Tuple(values), 3);
  EXPECT_EQ(u16_at(out, 18), 3u);
}

// --- Data area: alignment and value bytes ---------------------------------

struct LayoutCase {
  const char* name;
  std::function<void(Row&)> fill;
  std::function<void(Builder&)> data;  // the expected data area
};

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, PlacesValuesWithZeroPadding) {
  const LayoutCase& c = GetParam();
  Row row;
  c.fill(row);
  Builder expected;
  c.data(expected);
  Tuple tuple(row.values);
  // data_length() must equal the whole expected data area, padding included.
  EXPECT_EQ(tuple.data_length(), expected.bytes.size());
  Bytes out = write_tuple(tuple, static_cast<uint16_t>(row.values.size()));
  EXPECT_EQ(Bytes(out.begin() + tuple.t_hoff(), out.end()), expected.bytes);
}

// The bytes are distinct, so a reordered or shifted copy shows up.
const uint8_t kUuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Each value starts at its alignment, counted from the start of the data area. A 126-byte text
// takes the 1-byte header 0xFF = (126 + 1) * 2 + 1. A 127-byte text would need 257, which is too
// big for one byte, so it takes the 4-byte header 131 * 4 at a 4-byte boundary.
INSTANTIATE_TEST_SUITE_P(
    Rows, LayoutTest,
    ::testing::Values(
        LayoutCase{"IntAfterBoolThenTimeTzThenBool",
                   [](Row& r) {
                     r.add(Value::boolean_of(true)).add(Value::integer(0x01020304)).add(Value::time_tz(5, -3600));
                     r.add(Value::boolean_of(false)).text(ValueKind::Text, "abc");
                   },
                   [](Builder& b) {
                     b.u8(1).zeros(3).le(0x01020304, 4);  // int at 4
                     b.le(5, 8).le(uint32_t(-3600), 4);   // timetz at 8, 12 bytes
                     b.u8(0);                             // bool at 20 (4 mod 8)
                     b.u8(0x09).raw("abc");               // short text, unaligned
                   }},
        LayoutCase{"TimeTzPadsToEight", [](Row& r) { r.add(Value::boolean_of(true)).add(Value::time_tz(-1, 7)); },
                   [](Builder& b) { b.u8(1).zeros(7).le(uint64_t(-1), 8).le(7, 4); }},
        LayoutCase{"Text126IsShortAndUnaligned", [](Row& r) { r.add(Value::boolean_of(true)).text(126); },
                   [](Builder& b) { b.u8(1).u8(0xFF).raw(std::string(126, 'x')); }},
        LayoutCase{"Text127IsLongAndAligned", [](Row& r) { r.add(Value::boolean_of(true)).text(127); },
                   [](Builder& b) { b.u8(1).zeros(3).le(131 * 4, 4).raw(std::string(127, 'x')); }},
        LayoutCase{"UuidAndBoolNeverPad",
                   [](Row& r) {
                     r.add(Value::boolean_of(true)).add(Value::uuid_of(kUuid)).add(Value::boolean_of(true));
                     r.add(Value::small_int(-2));
                   },
                   [](Builder& b) {
                     b.u8(1);
                     for (uint8_t x : kUuid) b.u8(x);
                     b.u8(1).le(0xFFFE, 2);  // bool at 17, smallint at 18
                   }},
        LayoutCase{"CompressedAlwaysLongAligned",
                   [](Row& r) {
                     r.add(Value::boolean_of(true));
                     // The compressed content is copied as it is. At 5 bytes it would fit a short
                     // header, yet it takes the 4-byte header at a 4-byte boundary, with the word
                     // 9 * 4 + 2, where 9 is the length including the header.
                     r.text(ValueKind::ByteaCompressed, std::string("\x05\x00\x00\x40z", 5));
                   },
                   [](Builder& b) { b.u8(1).zeros(3).le(9 * 4 + 2, 4).le(0x40000005, 4).raw("z"); }},
        LayoutCase{"NullTakesNoSpace",
                   [](Row& r) { r.add(Value::boolean_of(true)).null().add(Value::big_int(-2)).add(Value::real(1.0f)); },
                   [](Builder& b) { b.u8(1).zeros(7).le(uint64_t(-2), 8).le(0x3F800000, 4); }},
        LayoutCase{"EveryFixedKind",
                   [](Row& r) {
                     r.add(Value::small_serial(7)).add(Value::serial(8)).add(Value::big_serial(9)).add(Value::oid(10));
                     r.add(Value::double_precision(2.0)).add(Value::date(-1)).add(Value::timestamp(11));
                     r.add(Value::time(12));
                   },
                   [](Builder& b) {
                     // Offsets: smallserial 0, serial 4, bigserial 8, oid 16, double 24, date 32,
                     // timestamp 40 and time 48, for 56 bytes in all.
                     b.le(7, 2).zeros(2).le(8, 4).le(9, 8).le(10, 4).zeros(4).le(0x4000000000000000, 8);
                     b.le(0xFFFFFFFF, 4).zeros(4).le(11, 8).le(12, 8);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TupleTest, AreaOfTheWrongSizeIsAnOutputError) {
  Row row;
  row.add(Value::integer(1)).text(10);
  Tuple tuple(row.values);
  // length() is 24 + a 4-byte int + an 11-byte short text = 39. With 38 bytes the text runs past
  // the end, 40 bytes leave one byte after the data, and 10 bytes is smaller than the header.
  Bytes small(tuple.length() - 1), large(tuple.length() + 1), tiny(10);
  auto a = tuple.write(small, 2);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind(), TupleError::Kind::AreaTooSmall);
  auto b = tuple.write(large, 2);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind(), TupleError::Kind::LengthMismatch);
  auto c = tuple.write(tiny, 2);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), TupleError::Kind::AreaTooSmall);
}

// Tuple places and writes values on its own fast paths: for every kind they
// must give varlena's stored size and fixed_bytes()' bytes.
TEST(TupleTest, EveryKindPlacesAsVarlenaAndFixedBytesSay) {
  for (size_t i = 0; i < kValueKindCount; ++i) {
    auto kind = static_cast<ValueKind>(i);
    // A default Value with only the kind set: an empty variable-width value, or fixed bytes left
    // as the default.
    Value value;
    value.kind = kind;
    std::vector<OptValue> values{value};
    bool variable = is_variable_width(kind);
    SCOPED_TRACE(std::string(kind_name(kind)));
    // A variable kind must take varlena's stored size, and a fixed kind exactly its fixed width,
    // because no padding comes before the first value.
    EXPECT_EQ(Tuple(values).data_length(), variable ? varlena::stored_size(value) : fixed_width(kind));
    EXPECT_EQ((Tuple(values).infomask() & kInfomaskHasVarWidth) != 0, variable);
    const uint8_t one_byte = 1;
    Value non_empty = value;
    // The comma operator sets both fields only for variable kinds. An empty value is never a
    // candidate, so one byte of content is given before the check at threshold 0.
    if (variable) non_empty.data = &one_byte, non_empty.size = 1;
    EXPECT_EQ(is_toast_candidate(non_empty, 0), variable && kind != ValueKind::ByteaCompressed);
    // out holds the 24 header bytes plus up to 16 value bytes.
    uint8_t expected[16] = {}, out[40] = {};
    if (!variable) {
      // Distinct byte patterns, so fixed_bytes and Tuple must agree on every byte they write, the
      // timetz zone included.
      value.u64 = 0x0807060504030201;
      value.timetz.zone = 0x0C0B0A09;
      fixed_bytes(value, expected);
      values[0] = value;
      // The area is exactly the header plus the fixed width: with no NULL, t_hoff is 24 and the
      // only value needs no padding.
      ASSERT_TRUE(Tuple(values).write({out, 24 + fixed_width(kind)}, 1).has_value());
      EXPECT_EQ(0, std::memcmp(out + 24, expected, fixed_width(kind)));
    }
  }
}

// --- TOAST pointers --------------------------------------------------------

TEST(ToastTest, CandidatesAreVariableValuesAtOrAboveTheThreshold) {
  Row row;
  // Stored sizes: the 126-byte text takes 127, the 127-byte text 131, and the 200-byte numeric 204
  // with its 4-byte header. The NULL, the bigint and the compressed value never count.
  row.null().text(126).text(127).add(Value::big_int(1)).text(ValueKind::Numeric, std::string(200, '\1'));
  row.text(ValueKind::ByteaCompressed, std::string(500, '\0'));
  EXPECT_EQ(count_toast_candidates(row.values, 128), 2u);  // 127-byte text (131) and numeric
  EXPECT_EQ(count_toast_candidates(row.values, 127), 3u);  // the 126-byte text too (127)
  EXPECT_EQ(count_toast_candidates(row.values, 205), 0u);
  // Compressed payloads are never moved out of line; fixed values neither.
  EXPECT_EQ(count_toast_candidates(row.values, 0), 3u);
}

// An empty value would go out of line with no chunk at all, which the server
// reads as empty but its checks report as a missing value: it stays inline.
TEST(ToastTest, EmptyValueStaysInlineAtThresholdZero) {
  Row row;
  // Empty text and empty bytea, then texts of 1 and 3000 bytes, then an empty varchar. At
  // threshold 0 only the two non-empty values count.
  row.text(0).text(ValueKind::Bytea, "").text(1).text(3000).text(ValueKind::Varchar, "");
  EXPECT_EQ(count_toast_candidates(row.values, 0), 2u);
  Tuple tuple(row.values);
  ToastPointers toast{.first_value_id = 7, .toast_oid = 5, .threshold = 0};
  Builder expected;
  // Each empty value keeps its 1-byte header 0x03 inline.
  expected.u8(0x03).u8(0x03);
  // Pointer bytes: 0x01 and the tag, raw size (content + 4 = 5), external size 1, value id 7
  // (first_value_id), then toast_oid 5.
  expected.u8(0x01).u8(0x12).le(5, 4).le(1, 4).le(7, 4).le(5, 4);
  // The next candidate in row order takes the next id, 8.
  expected.u8(0x01).u8(0x12).le(3004, 4).le(3000, 4).le(8, 4).le(5, 4);
  expected.u8(0x03);
  Bytes out = write_tuple(tuple, 5, &toast);
  EXPECT_EQ(Bytes(out.begin() + 24, out.end()), expected.bytes);
}

TEST(ToastTest, PointerReplacesCandidatesUnalignedWithConsecutiveIds) {
  Row row;
  // bool, a 5000-byte text, a 126-byte text (stored as 127, under 128), a 300-byte bytea and an
  // integer.
  row.add(Value::boolean_of(true)).text(5000).text(126).text(ValueKind::Bytea, std::string(300, 'b'));
  row.add(Value::integer(9));
  Tuple tuple(row.values);
  ToastPointers toast{.first_value_id = 41, .toast_oid = 16390, .threshold = 128};

  Builder expected;
  expected.u8(1);
  expected.u8(0x01).u8(0x12).le(5004, 4).le(5000, 4).le(41, 4).le(16390, 4);  // at 1: no padding
  expected.u8(0xFF).raw(std::string(126, 'x'));                               // stays inline
  expected.u8(0x01).u8(0x12).le(304, 4).le(300, 4).le(42, 4).le(16390, 4);
  expected.le(9, 4);  // 164 is already aligned
  // Pointers count as 18 bytes with no alignment: 1 + 18 + 127 + 18 = 164, plus the 4-byte
  // integer, gives 168.
  EXPECT_EQ(tuple.data_length(toast), expected.bytes.size());

  Bytes out = write_tuple(tuple, 5, &toast);
  EXPECT_EQ(Bytes(out.begin() + 24, out.end()), expected.bytes);
  // The header of the values, plus the flag that tells the server a value is
  // out of line (without it amcheck reports corruption and deletes leak chunks).
  EXPECT_EQ(u16_at(out, 20), 0x0902 | kInfomaskHasExternal);
  // external_data is the content without its header: 5000 bytes, not 5004.
  EXPECT_EQ(external_data(*row.values[1]).size(), 5000u);
}

// A value given a compressed payload: va_rawsize as before, va_extinfo the
// payload's length (word included) with LZ4 (1) in the top two bits; the
// other candidate keeps the plain pointer and the payload goes to the chunks.
TEST(ToastTest, CompressedPayloadSetsExternalSizeAndMethod) {
  Row row;
  row.text(5000).add(Value::integer(3)).text(ValueKind::Bytea, std::string(300, 'b'));
  Tuple tuple(row.values);
  const uint8_t payload[] = {0x88, 0x13, 0x00, 0x40, 0x1f, 'x', 0x01, 0x00};  // word: 5000, method 1
  // One entry per value: the text gets the payload, and the integer and the bytea get empty spans,
  // so the bytea stays a plain pointer.
  const std::span<const uint8_t> compressed[] = {payload, {}, {}};
  ToastPointers toast{.first_value_id = 3, .toast_oid = 9, .threshold = 128, .compressed = compressed};

  Builder expected;
  // The pointer at 0 ends at 18, the integer pads to 20, and the bytea pointer starts at 24. It
  // takes id 4, because ids count candidates whether or not they are compressed.
  expected.u8(0x01).u8(0x12).le(5004, 4).le(8 | 1u << 30, 4).le(3, 4).le(9, 4);
  expected.zeros(2).le(3, 4);
  expected.u8(0x01).u8(0x12).le(304, 4).le(300, 4).le(4, 4).le(9, 4);
  EXPECT_EQ(tuple.data_length(toast), expected.bytes.size());
  Bytes out = write_tuple(tuple, 3, &toast);
  EXPECT_EQ(Bytes(out.begin() + 24, out.end()), expected.bytes);
  // The chunks of value 0 are the payload itself, at the same address. The chunks of value 2 are
  // its 300 content bytes.
  EXPECT_EQ(external_data(toast, 0, *row.values[0]).data(), payload);
  EXPECT_EQ(external_data(toast, 2, *row.values[2]).size(), 300u);
}

TEST(ToastTest, HeaderKeepsVarWidthFlagWhenTheOnlyTextMovesOut) {
  Row row;
  row.null().text(2000);
  Tuple tuple(row.values);
  ToastPointers toast{.first_value_id = 0, .toast_oid = 1, .threshold = 128};
  Bytes out = write_tuple(tuple, 2, &toast);
  // 23 header bytes + 1 bitmap byte = 24, plus the 18-byte pointer.
  EXPECT_EQ(out.size(), 24u + 18u);
  // 0x0907 is the 0x0900 base with HasNull, HasVarWidth and HasExternal. The var-width bit stays
  // set although the data area holds only a pointer.
  EXPECT_EQ(u16_at(out, 20), 0x0907);
  EXPECT_EQ(out[23], 0x02);  // bitmap
}

TEST(ToastTest, NoCandidateNoExternalFlag) {
  Row row;
  // A 20-byte text stores 21 bytes, under 128, so nothing goes out of line and HasExternal stays
  // clear.
  row.text(20).add(Value::integer(1));
  Tuple tuple(row.values);
  ToastPointers toast{.first_value_id = 0, .toast_oid = 1, .threshold = 128};
  EXPECT_EQ(u16_at(write_tuple(tuple, 2, &toast), 20), 0x0902);
}

}  // namespace
}  // namespace plank
