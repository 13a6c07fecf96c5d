#include "tuple/row_encoder.h"

#include <cstring>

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

}  // namespace

RowEncoder::RowEncoder(std::span<const Column> columns)
    : columns_(columns),
      max_hoff_(static_cast<uint32_t>(align_up(kTupleHeaderSize + (columns.size() + 7) / 8, kMaxAlign))),
      present_((columns.size() + 63) / 64 + 1) {
  buffer_.resize(max_hoff_ + kMaxTupleLength + kDataSlack);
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

bool RowEncoder::encode(std::span<const FieldText> fields) {
  // Locals throughout: the byte stores below may alias anything in memory,
  // and members would be reloaded after every one of them.
  uint8_t* const data = buffer_.data() + max_hoff_;
  const Program* const program = program_.data();
  const FieldText* const field = fields.data();
  uint64_t* const present = present_.data();
  const size_t natts = program_.size();
  uint32_t offset = 0;
  bool nulls = false;
  bool var_width = false;
  uint64_t word = 0;  // present bits of the current 64 columns
  if (arena_used_) {
    arena_.reset();
    arena_used_ = false;
  }
  for (size_t i = 0; i < natts; ++i) {
    if ((i & 63) == 0 && i != 0) {
      present[i / 64 - 1] = word;
      word = 0;
    }
    const Program p = program[i];
    const FieldText f = field[i];
    if (f.size == 0 && !(p.text_null && f.quoted)) {
      if (p.not_null) return false;
      nulls = true;
      continue;
    }
    word |= uint64_t{1} << (i & 63);
    // Every store below stays within kMaxTupleLength + kDataSlack: offsets
    // are checked against the limit before anything is written past it.
    if (offset > kMaxTupleLength - 16) [[unlikely]] {
      if (p.op <= Op::Float64) return false;  // a fixed value of up to 8 bytes might not fit
    }
    switch (p.op) {
#define PLANK_INT_OP(OP, T)                                    \
  case Op::OP: {                                               \
    const IntParseResult<T> r = parse_int<T>(f.bytes());       \
    if (r.errc != IntParseErrc::Ok) [[unlikely]] return false; \
    const uint32_t at = align_to(offset, sizeof(T));           \
    zero_padding(data + offset, at - offset);                  \
    std::memcpy(data + at, &r.value, sizeof(T));               \
    offset = at + sizeof(T);                                   \
    break;                                                     \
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
        if (!v) return false;
        const uint32_t at = align_to(offset, 4);
        zero_padding(data + offset, at - offset);
        std::memcpy(data + at, &*v, 4);
        offset = at + 4;
        break;
      }
      case Op::Float64: {
        const std::optional<double> v = parse_float<double>(f.bytes());
        if (!v) return false;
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
          if (!utf8::is_valid_utf8(bytes)) [[unlikely]] return false;
          if (p.op == Op::VarcharN && bytes.size() > p.length && utf8::count_chars(bytes) > p.length) return false;
        }
        var_width = true;
        if (f.size <= varlena::kMaxShortContent) {
          if (offset + 1 + f.size > kMaxTupleLength) return false;
          data[offset] = varlena::short_header(f.size + varlena::kShortHeaderSize);
          std::memcpy(data + offset + 1, f.data, f.size);
          offset += 1 + f.size;
        } else {
          const uint32_t at = align_to(offset, 4);
          if (f.size > kMaxTupleLength || at + varlena::kLongHeaderSize + f.size > kMaxTupleLength) return false;
          zero_padding(data + offset, at - offset);
          put_u32(data + at, (f.size + varlena::kLongHeaderSize) << 2);
          std::memcpy(data + at + varlena::kLongHeaderSize, f.data, f.size);
          offset = at + varlena::kLongHeaderSize + f.size;
        }
        break;
      }
      case Op::Other:
        if (!encode_other(f, columns_[i], data, offset, var_width)) return false;
        break;
    }
  }
  // The header goes right before the data: t_hoff is max_hoff_ with a null
  // bitmap, 24 without.
  const uint32_t t_hoff = nulls ? max_hoff_ : static_cast<uint32_t>(align_up(kTupleHeaderSize, kMaxAlign));
  if (t_hoff + offset > kMaxTupleLength) return false;
  const uint16_t infomask = kInfomaskXminCommitted | kInfomaskXmaxInvalid | (nulls ? kInfomaskHasNull : 0) |
                            (var_width ? kInfomaskHasVarWidth : 0);
  uint8_t* const tuple = data - t_hoff;
  write_tuple_header(tuple, static_cast<uint16_t>(natts), infomask, t_hoff);
  if (nulls) {
    present[(natts - 1) / 64] = word;
    // Little-endian words hold column i at bit i % 8 of byte i / 8, the
    // bitmap's own order.
    std::memcpy(tuple + kTupleHeaderSize, present, (natts + 7) / 8);
  }
  row_ = EncodedRow{tuple, t_hoff + offset};
  return true;
}

}  // namespace plank
