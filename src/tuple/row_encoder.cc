#include "tuple/row_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "sys/endian.h"
#include "tuple/tuple.h"
#include "types/convert.h"
#include "types/float_parse.h"
#include "types/int_parse.h"
#include "types/utf8.h"
#include "varlena/varlena.h"

namespace plank {

namespace {

// Stores of up to 16 bytes may go past the end of a value.
constexpr uint32_t kDataSlack = 16;

inline uint32_t align_to(uint32_t offset, uint32_t align) { return (offset + align - 1) & ~(align - 1); }

// Padding is at most 7 bytes: one word store covers it (the slack allows
// it). The value is stored after it.
inline void zero_padding(uint8_t* out, uint32_t /*n*/) { std::memset(out, 0, 8); }

#if defined(__x86_64__)
// Byte masks for 9..16 digits read as two overlapping 8-byte words: the
// second word's first 16 - n bytes repeat digits of the first and are
// cleared.
alignas(16) constexpr uint8_t kSecondWordMask[9][16] = {
#define PLANK_ROW(k)                                                                                      \
  {                                                                                                       \
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0 < k ? 0 : 0xFF, 1 < k ? 0 : 0xFF, 2 < k ? 0 : 0xFF, \
        3 < k ? 0 : 0xFF, 4 < k ? 0 : 0xFF, 5 < k ? 0 : 0xFF, 6 < k ? 0 : 0xFF, 7 < k ? 0 : 0xFF          \
  }
    PLANK_ROW(0), PLANK_ROW(1), PLANK_ROW(2), PLANK_ROW(3), PLANK_ROW(4),
    PLANK_ROW(5), PLANK_ROW(6), PLANK_ROW(7), PLANK_ROW(8),
#undef PLANK_ROW
};

// The value of the n (9..16) ASCII digits at p, all of them at once: about a
// third of the instructions of the word-at-a-time path for long numbers.
// False when any byte is not a digit. Reads only the field's own bytes.
[[gnu::target("sse4.1")]] bool sixteen_digits(const uint8_t* p, size_t n, uint64_t& out) {
  const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8));
  const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(kSecondWordMask[16 - n]));
  const __m128i digits = _mm_and_si128(_mm_sub_epi8(_mm_unpacklo_epi64(first, last), _mm_set1_epi8('0')), mask);
  const __m128i nine = _mm_set1_epi8(9);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(digits, nine), digits)) != 0xFFFF) return false;
  const __m128i pairs =
      _mm_maddubs_epi16(digits, _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1));
  const __m128i quads = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
  const __m128i packed = _mm_packus_epi32(quads, quads);
  const __m128i eights = _mm_madd_epi16(packed, _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
  const uint64_t high = static_cast<uint32_t>(_mm_cvtsi128_si32(eights));
  const uint64_t low = static_cast<uint32_t>(_mm_extract_epi32(eights, 1));
  out = high * detail::kPow10[n - 8] + low;
  return true;
}
#endif

// parse_int() for the encoder, which needs no error codes (a field that fails
// goes the general way, which tells why): numbers of 9 to 19 digits take
// sixteen_digits() where the processor has it.
template <typename T>
[[gnu::always_inline]] inline bool parse_integer(const FieldText& f, bool wide_digits, T& out) {
#if defined(__x86_64__)
  if (wide_digits && f.size >= 9) {
    const uint8_t* p = f.data;
    const uint8_t* const end = p + f.size;
    const bool negative = std::is_signed_v<T> && *p == '-';
    p += negative || *p == '+';
    const size_t n = static_cast<size_t>(end - p);
    uint64_t magnitude;
    if (n >= 9 && n <= 16) {
      if (!sixteen_digits(p, n, magnitude)) return false;
    } else if (n > 16 && n <= 19) {
      uint64_t head = 0;
      for (size_t i = 0; i < n - 16; ++i) {
        const uint32_t digit = static_cast<uint32_t>(p[i]) - '0';
        if (digit > 9) return false;
        head = head * 10 + digit;
      }
      uint64_t tail;
      if (!sixteen_digits(p + n - 16, 16, tail)) return false;
      magnitude = head * 10000000000000000ULL + tail;
    } else {
      goto scalar;
    }
    const uint64_t bound = negative ? static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (magnitude > bound) return false;
    using U = std::make_unsigned_t<T>;
    out = static_cast<T>(negative ? U(0) - static_cast<U>(magnitude) : static_cast<U>(magnitude));
    return true;
  }
scalar:
#endif
  const IntParseResult<T> r = parse_int<T>(f.bytes());
  out = r.value;
  return r.errc == IntParseErrc::Ok;
}

}  // namespace

RowEncoder::RowEncoder(std::span<const Column> columns)
    : columns_(columns),
      max_hoff_(static_cast<uint32_t>(align_up(kTupleHeaderSize + (columns.size() + 7) / 8, kMaxAlign))),
      nulls_((columns.size() + 63) / 64 + 1) {
#if defined(__x86_64__)
  wide_digits_ = __builtin_cpu_supports("sse4.1");
#endif
  // Room for every column's padding and fixed-width store past the limit, so
  // that fixed-width values need no bound check of their own: the length is
  // checked once at the end.
  buffer_.resize(max_hoff_ + kMaxTupleLength + kDataSlack * (columns.size() + 1));
  for (const Column& column : columns) {
    Program p{Op::Other, column.not_null, false, column.type.length};
    switch (column.type.kind) {
      case PgTypeKind::SmallInt: p.op = Op::Int16; break;
      case PgTypeKind::Integer: p.op = Op::Int32; break;
      case PgTypeKind::BigInt: p.op = Op::Int64; break;
      case PgTypeKind::SmallSerial: p.op = Op::UInt16; break;
      case PgTypeKind::Serial:
      case PgTypeKind::Oid: p.op = Op::UInt32; break;
      case PgTypeKind::BigSerial: p.op = Op::UInt64; break;
      case PgTypeKind::Real: p.op = Op::Float32; break;
      case PgTypeKind::DoublePrecision: p.op = Op::Float64; break;
      case PgTypeKind::Varchar:
      case PgTypeKind::Text:
        p.op = Op::Text;
        p.text_null = true;
        break;
      case PgTypeKind::Xml: p.op = Op::Text; break;
      case PgTypeKind::VarcharN: p.op = Op::VarcharN; break;
      case PgTypeKind::Bytea: p.op = Op::Bytes; break;
      default: break;
    }
    program_.push_back(p);
  }
}

bool RowEncoder::encode_other(const FieldText& field, const Column& column, uint8_t* data, uint32_t& offset,
                              bool& var_width) {
  OptValue value;
  arena_used_ = true;
  if (!convert_field_into(field.bytes(), field.quoted, column, arena_, value) || !value) return false;
  const Placement placed = placement(*value);
  const uint32_t at = align_to(offset, placed.align);
  if (placed.size > kMaxTupleLength || at + placed.size > kMaxTupleLength) return false;
  zero_padding(data + offset, at - offset);
  if (!write_placed(data + at, *value, placed)) return false;
  offset = at + static_cast<uint32_t>(placed.size);
  var_width |= is_variable_width(value->kind);
  return true;
}

bool RowEncoder::all_native() const {
  return std::none_of(program_.begin(), program_.end(), [](const Program& p) { return p.op == Op::Other; });
}

bool RowEncoder::fail(bool nulls) {
  if (nulls) std::fill(nulls_.begin(), nulls_.end(), 0);
  return false;
}

bool RowEncoder::encode(std::span<const FieldText> fields) {
  // Locals throughout: the byte stores below may alias anything in memory,
  // and members would be reloaded after every one of them.
  uint8_t* const data = buffer_.data() + max_hoff_;
  const Program* const program = program_.data();
  const FieldText* const field = fields.data();
  uint64_t* const null_words = nulls_.data();
  const size_t natts = program_.size();
  const bool wide_digits = wide_digits_;
  uint32_t offset = 0;
  bool nulls = false;
  bool var_width = false;
  if (arena_used_) {
    arena_.reset();
    arena_used_ = false;
  }
  for (size_t i = 0; i < natts; ++i) {
    const Program p = program[i];
    const FieldText f = field[i];
    if (f.size == 0 && !(p.text_null && f.quoted)) {
      if (p.not_null) return fail(nulls);
      nulls = true;
      null_words[i / 64] |= uint64_t{1} << (i % 64);
      continue;
    }
    // Fixed-width values are stored without a bound check (the buffer has
    // room for each one's padding and store beyond the limit); a long value
    // checks its own length before its bytes are copied.
    switch (p.op) {
#define PLANK_INT_OP(OP, T)                                           \
  case Op::OP: {                                                      \
    T value;                                                          \
    if (!parse_integer<T>(f, wide_digits, value)) return fail(nulls); \
    const uint32_t at = align_to(offset, sizeof(T));                  \
    zero_padding(data + offset, at - offset);                         \
    std::memcpy(data + at, &value, sizeof(T));                        \
    offset = at + sizeof(T);                                          \
    break;                                                            \
  }
      PLANK_INT_OP(Int16, int16_t)
      PLANK_INT_OP(Int32, int32_t)
      PLANK_INT_OP(Int64, int64_t)
      PLANK_INT_OP(UInt16, uint16_t)
      PLANK_INT_OP(UInt32, uint32_t)
      PLANK_INT_OP(UInt64, uint64_t)
#undef PLANK_INT_OP
      case Op::Float32: {
        const std::optional<float> v = parse_float<float>(f.bytes());
        if (!v) return fail(nulls);
        const uint32_t at = align_to(offset, 4);
        zero_padding(data + offset, at - offset);
        std::memcpy(data + at, &*v, 4);
        offset = at + 4;
        break;
      }
      case Op::Float64: {
        const std::optional<double> v = parse_float<double>(f.bytes());
        if (!v) return fail(nulls);
        const uint32_t at = align_to(offset, 8);
        zero_padding(data + offset, at - offset);
        std::memcpy(data + at, &*v, 8);
        offset = at + 8;
        break;
      }
      case Op::Text:
      case Op::VarcharN:
      case Op::Bytes: {
        const std::span<const uint8_t> bytes = f.bytes();
        if (p.op != Op::Bytes) {
          if (!utf8::is_valid_utf8(bytes)) [[unlikely]]
            return fail(nulls);
          if (p.op == Op::VarcharN && bytes.size() > p.length && utf8::count_chars(bytes) > p.length)
            return fail(nulls);
        }
        var_width = true;
        if (f.size <= varlena::kMaxShortContent) {
          if (offset + 1 + f.size > kMaxTupleLength) return fail(nulls);
          data[offset] = varlena::short_header(f.size + varlena::kShortHeaderSize);
          std::memcpy(data + offset + 1, f.data, f.size);
          offset += 1 + f.size;
        } else {
          const uint32_t at = align_to(offset, 4);
          if (f.size > kMaxTupleLength || at + varlena::kLongHeaderSize + f.size > kMaxTupleLength) return fail(nulls);
          zero_padding(data + offset, at - offset);
          put_u32(data + at, (f.size + varlena::kLongHeaderSize) << 2);
          std::memcpy(data + at + varlena::kLongHeaderSize, f.data, f.size);
          offset = at + varlena::kLongHeaderSize + f.size;
        }
        break;
      }
      case Op::Other:
        if (!encode_other(f, columns_[i], data, offset, var_width)) return fail(nulls);
        break;
    }
  }
  // The header goes right before the data: t_hoff is max_hoff_ with a null
  // bitmap, 24 without.
  const uint32_t t_hoff = nulls ? max_hoff_ : static_cast<uint32_t>(align_up(kTupleHeaderSize, kMaxAlign));
  if (t_hoff + offset > kMaxTupleLength) return fail(nulls);
  const uint16_t infomask = kInfomaskXminCommitted | kInfomaskXmaxInvalid | (nulls ? kInfomaskHasNull : 0) |
                            (var_width ? kInfomaskHasVarWidth : 0);
  uint8_t* const tuple = data - t_hoff;
  write_tuple_header(tuple, static_cast<uint16_t>(natts), infomask, t_hoff);
  if (nulls) {
    // The bitmap marks the values present. Little-endian words hold column
    // i at bit i % 8 of byte i / 8, the bitmap's own order.
    const size_t words = (natts + 63) / 64;
    for (size_t w = 0; w < words; ++w) null_words[w] = ~null_words[w];
    if (natts % 64 != 0) null_words[words - 1] &= (uint64_t{1} << (natts % 64)) - 1;
    std::memcpy(tuple + kTupleHeaderSize, null_words, (natts + 7) / 8);
    std::fill(nulls_.begin(), nulls_.end(), 0);
  }
  row_ = EncodedRow{tuple, t_hoff + offset};
  return true;
}

}  // namespace plank
