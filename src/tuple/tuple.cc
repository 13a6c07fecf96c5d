#include "tuple/tuple.h"

#include <cstring>
#include <optional>

#include "sys/endian.h"

namespace plank {

static_assert(kTupleHeaderSize == 23);
static_assert(kToastPointerSize == 2 + 4 * 4);

namespace {

inline Placement place_value(const Value& value) {
  const KindTraits& t = kind_traits(value.kind);
  if (!t.variable) return {t.align, t.width};
  uint64_t n = value.size;
  // A short header needs no alignment; the 4-byte forms align like int4.
  if (!t.compressed && n <= varlena::kMaxShortContent) return {1, n + varlena::kShortHeaderSize};
  return {t.align, n + varlena::kLongHeaderSize};
}

// Zeroes alignment padding of n < 8 bytes (a byte loop here would become a
// memset call).
inline void zero_padding(uint8_t* out, uint64_t n) {
  if (n & 4) {
    put_u32(out, 0);
    out += 4;
  }
  if (n & 2) {
    put_u16(out, 0);
    out += 2;
  }
  if (n & 1) *out = 0;
}

// fixed_bytes() with the copy's size a constant per case, so each is a plain
// load and store rather than a memcpy call.
inline void write_fixed(uint8_t* out, const Value& v, uint32_t width) {
  const void* from = &v.u64;
  switch (width) {
    case 1: std::memcpy(out, from, 1); break;
    case 2: std::memcpy(out, from, 2); break;
    case 4: std::memcpy(out, from, 4); break;
    case 8: std::memcpy(out, from, 8); break;
    case 12: std::memcpy(out, from, 12); break;
    default: std::memcpy(out, from, 16); break;
  }
}

// One placed value, as the walk hands it to its visitor.
struct Slot {
  uint32_t index;  // position in the value list
  const Value* value;
  uint64_t offset;  // in the data area, already aligned
  uint64_t size;
  bool pointer;       // stored as a TOAST pointer
  uint32_t value_id;  // the pointer's identifier
};

// The placement of the TOAST variant. data_length(toast) walks it with a
// visitor that does nothing and write(toast) with one that copies bytes, so
// the two cannot disagree. (The plain placement, on the hot path, is written
// out in the constructor and in write(); the tests hold both to the same
// bytes.) Returns the end offset of the data area, or nullopt when the
// visitor stopped.
template <typename Visit>
std::optional<uint64_t> walk(std::span<const OptValue> values, const ToastPointers* toast, Visit&& visit) {
  uint64_t offset = 0;
  uint32_t next_id = toast ? toast->first_value_id : 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    const Value& value = *values[i];
    Slot slot{static_cast<uint32_t>(i), &value, offset, 0, false, 0};
    if (toast && is_toast_candidate(value, toast->threshold)) {
      // Pointers start with a non-zero byte, so readers know they are not padded.
      slot.size = kToastPointerSize;
      slot.pointer = true;
      slot.value_id = next_id++;
    } else {
      Placement p = place_value(value);
      slot.offset = align_up(offset, p.align);
      slot.size = p.size;
    }
    if (!visit(slot)) return std::nullopt;
    offset = slot.offset + slot.size;
  }
  return offset;
}

}  // namespace

Placement placement(const Value& value) { return place_value(value); }

std::expected<void, varlena::VarlenaError> write_placed(uint8_t* out, const Value& value, Placement placed) {
  const KindTraits& t = kind_traits(value.kind);
  if (!t.variable) {
    write_fixed(out, value, t.width);
    return {};
  }
  if (!t.compressed && placed.size == value.size + varlena::kShortHeaderSize) {
    out[0] = varlena::short_header(placed.size);
    if (value.size != 0) std::memcpy(out + 1, value.data, value.size);
    return {};
  }
  auto total = varlena::write_value(value, out);
  if (!total) return std::unexpected(total.error());
  return {};
}

bool is_toast_candidate(const Value& value, uint64_t threshold) {
  const KindTraits& t = kind_traits(value.kind);
  // Empty content stays inline whatever the threshold: it would have no chunk,
  // and a pointer without chunks is a missing value to the server's checks.
  return t.variable && !t.compressed && value.size != 0 && place_value(value).size >= threshold;
}

uint32_t count_toast_candidates(std::span<const OptValue> values, uint64_t threshold) {
  uint32_t n = 0;
  for (const OptValue& v : values) n += v && is_toast_candidate(*v, threshold);
  return n;
}

namespace {

void put_toast_pointer(uint8_t* out, uint32_t raw_size, uint32_t extinfo, uint32_t value_id, uint32_t toast_oid) {
  out[0] = 0x01;                   // one-byte header of an external value
  out[1] = 18;                     // VARTAG_ONDISK
  put_u32(out + 2, raw_size + 4);  // va_rawsize counts a 4-byte header
  put_u32(out + 6, extinfo);
  put_u32(out + 10, value_id);
  put_u32(out + 14, toast_oid);
}

}  // namespace

void write_toast_pointer(uint8_t* out, uint32_t external_size, uint32_t value_id, uint32_t toast_oid) {
  // va_extinfo: no compression method bits
  put_toast_pointer(out, external_size, external_size, value_id, toast_oid);
}

void write_compressed_toast_pointer(uint8_t* out, std::span<const uint8_t> payload, uint32_t value_id,
                                    uint32_t toast_oid) {
  uint32_t word;
  std::memcpy(&word, payload.data(), sizeof word);
  const uint32_t extinfo = static_cast<uint32_t>(payload.size()) | varlena::compression_method(word)
                                                                       << varlena::kMethodShift;
  put_toast_pointer(out, varlena::compressed_raw_size(word), extinfo, value_id, toast_oid);
}

std::string TupleError::message() const {
  switch (kind_) {
    case Kind::AreaTooSmall: return "The tuple does not fit its output area";
    case Kind::LengthMismatch: return "The tuple data ended before its computed length";
    case Kind::Value: return "Cannot write field #" + std::to_string(field_);
  }
  return {};
}

Tuple::Tuple(std::span<const OptValue> values) : values_(values) {
  // Locals, not members: a store to a member could alias the values read.
  uint64_t offset = 0;
  bool nulls = false;
  bool var_width = false;
  for (const OptValue& v : values) {
    if (!v) {
      nulls = true;
      continue;
    }
    var_width |= kind_traits(v->kind).variable;
    const Placement p = place_value(*v);
    offset = align_up(offset, p.align) + p.size;
  }
  data_length_ = offset;
  has_nulls_ = nulls;
  has_var_width_ = var_width;
  uint64_t bitmap = nulls ? (values.size() + 7) / 8 : 0;
  t_hoff_ = static_cast<uint32_t>(align_up(kTupleHeaderSize + bitmap, kMaxAlign));
}

uint16_t Tuple::infomask() const {
  uint16_t mask = kInfomaskXminCommitted | kInfomaskXmaxInvalid;
  if (has_var_width_) mask |= kInfomaskHasVarWidth;
  if (has_nulls_) mask |= kInfomaskHasNull;
  return mask;
}

uint64_t Tuple::data_length(const ToastPointers& toast) const {
  return *walk(values_, &toast, [](const Slot&) { return true; });
}

void Tuple::write_header(uint8_t* p, uint16_t natts) const {
  write_tuple_header(p, natts, infomask(), t_hoff_);
  if (has_nulls_) {
    uint8_t* bitmap = p + kTupleHeaderSize;
    std::memset(bitmap, 0, (values_.size() + 7) / 8);
    for (size_t i = 0; i < values_.size(); ++i)
      if (values_[i]) bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
}

static_assert(kTupleHeaderSize + 1 == 3 * sizeof(uint64_t), "the header words end where the bitmap may start");

std::expected<void, TupleError> Tuple::write(std::span<uint8_t> out, uint16_t natts) const {
  if (out.size() < length()) return std::unexpected(TupleError::area_too_small());
  if (out.size() > length()) return std::unexpected(TupleError::length_mismatch());
  uint8_t* p = out.data();
  write_header(p, natts);
  // The same placement as the constructor's pass, now writing: padding zeros,
  // then the value (variable-width kinds with their header).
  uint8_t* data = p + t_hoff_;
  uint64_t offset = 0;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (!values_[i]) continue;
    const Value& v = *values_[i];
    const KindTraits& t = kind_traits(v.kind);
    if (!t.variable) {
      const uint64_t at = align_up(offset, t.align);
      zero_padding(data + offset, at - offset);
      write_fixed(data + at, v, t.width);
      offset = at + t.width;
    } else if (!t.compressed && v.size <= varlena::kMaxShortContent) {
      data[offset] = varlena::short_header(v.size + varlena::kShortHeaderSize);
      if (v.size != 0) std::memcpy(data + offset + 1, v.data, v.size);
      offset += v.size + varlena::kShortHeaderSize;
    } else {
      const uint64_t at = align_up(offset, t.align);
      zero_padding(data + offset, at - offset);
      auto total = varlena::write_value(v, data + at);
      if (!total) return std::unexpected(TupleError::value(static_cast<uint32_t>(i), total.error()));
      offset = at + *total;
    }
  }
  if (offset != data_length_) return std::unexpected(TupleError::length_mismatch());
  return {};
}

std::expected<void, TupleError> Tuple::write(std::span<uint8_t> out, uint16_t natts, const ToastPointers& toast) const {
  return write_toast(out, natts, toast);
}

std::expected<void, TupleError> Tuple::write_toast(std::span<uint8_t> out, uint16_t natts,
                                                   const ToastPointers& toast) const {
  if (out.size() < t_hoff_) return std::unexpected(TupleError::area_too_small());
  uint8_t* p = out.data();
  write_header(p, natts);

  uint8_t* data = p + t_hoff_;
  uint64_t room = out.size() - t_hoff_;
  uint64_t written = 0;  // end of the last value, where its padding starts
  bool has_external = false;
  std::optional<TupleError> error;
  auto end = walk(values_, &toast, [&](const Slot& s) {
    if (s.offset + s.size > room) {
      error = TupleError::area_too_small();
      return false;
    }
    for (uint64_t i = written; i < s.offset; ++i) data[i] = 0;  // at most 7 bytes
    uint8_t* at = data + s.offset;
    const Value& v = *s.value;
    if (s.pointer) {
      if (std::span<const uint8_t> payload = compressed_payload(toast, s.index); !payload.empty())
        write_compressed_toast_pointer(at, payload, s.value_id, toast.toast_oid);
      else
        write_toast_pointer(at, v.size, s.value_id, toast.toast_oid);
      has_external = true;
    } else if (!kind_traits(v.kind).variable) {
      write_fixed(at, v, kind_traits(v.kind).width);
    } else if (s.size == v.size + varlena::kShortHeaderSize) {
      at[0] = varlena::short_header(s.size);
      if (v.size) std::memcpy(at + 1, v.data, v.size);
    } else {
      auto total = varlena::write_value(v, at);
      if (!total) {
        error = TupleError::value(s.index, total.error());
        return false;
      }
    }
    written = s.offset + s.size;
    return true;
  });
  if (!end) return std::unexpected(*error);
  if (*end != room) return std::unexpected(TupleError::length_mismatch());
  if (has_external) put_u16(p + 20, infomask() | kInfomaskHasExternal);
  return {};
}

}  // namespace plank
