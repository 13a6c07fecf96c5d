/*
 * Reads heap pages and tuples byte by byte, independently of the writer, and reports the first
 * inconsistency found as a short string, empty when there is none. check_page() validates the page
 * header, every line pointer and tuple header, and that no two tuples overlap. page_tuple_count()
 * and page_tuple() then read line pointers without further bounds checks, so they rely on
 * check_page() having passed. check_tuple() walks one tuple's attributes in order, moving an
 * offset through null bitmap, padding, fixed-width bytes and varlena headers, and compares each
 * with its source value and the expected TOAST pointers.
 */
#include "page_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace plank::fuzz {
namespace {

// Little-endian reads at any alignment; u32 joins two u16 halves, low half first.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) { return u16(p) | static_cast<uint32_t>(u16(p + 2)) << 16; }

// Size of the page header; line pointers follow it directly, four bytes each.
constexpr size_t kHeader = 24;

// The server's alignment and width of each fixed-width kind (typalign, typlen).
struct Fixed {
  uint32_t align;
  uint32_t width;
};
// nullopt marks a variable-width kind: check_tuple uses this both for the HEAP_HASVARWIDTH
// expectation and to choose the varlena decoding path.
std::optional<Fixed> fixed_of(ValueKind kind) {
  switch (kind) {
    case ValueKind::Bool: return Fixed{1, 1};
    case ValueKind::UUID: return Fixed{1, 16};
    case ValueKind::SmallInt:
    case ValueKind::SmallSerial: return Fixed{2, 2};
    case ValueKind::Integer:
    case ValueKind::Serial:
    case ValueKind::Oid:
    case ValueKind::Real:
    case ValueKind::Date: return Fixed{4, 4};
    case ValueKind::BigInt:
    case ValueKind::BigSerial:
    case ValueKind::DoublePrecision:
    case ValueKind::Timestamp:
    case ValueKind::Time: return Fixed{8, 8};
    case ValueKind::TimeTz: return Fixed{8, 12};
    default: return std::nullopt;
  }
}

// The little-endian bytes the server reads for a fixed-width value.
void expected_fixed(const Value& v, uint8_t* out) {
  // Writes at most 16 bytes (UUID), which fits check_tuple's want[16]; TimeTz is its 8-byte time
  // followed by the 4-byte zone, 12 bytes in all.
  switch (v.kind) {
    case ValueKind::Bool: out[0] = v.boolean ? 1 : 0; return;
    case ValueKind::UUID: std::memcpy(out, v.uuid, 16); return;
    case ValueKind::SmallInt: std::memcpy(out, &v.i16, 2); return;
    case ValueKind::SmallSerial: std::memcpy(out, &v.u16, 2); return;
    case ValueKind::Integer:
    case ValueKind::Date: std::memcpy(out, &v.i32, 4); return;
    case ValueKind::Serial:
    case ValueKind::Oid: std::memcpy(out, &v.u32, 4); return;
    case ValueKind::Real: std::memcpy(out, &v.f32, 4); return;
    case ValueKind::BigInt:
    case ValueKind::Timestamp:
    case ValueKind::Time: std::memcpy(out, &v.i64, 8); return;
    case ValueKind::BigSerial: std::memcpy(out, &v.u64, 8); return;
    case ValueKind::DoublePrecision: std::memcpy(out, &v.f64, 8); return;
    case ValueKind::TimeTz:
      std::memcpy(out, &v.timetz.time, 8);
      std::memcpy(out + 8, &v.timetz.zone, 4);
      return;
    default: return;
  }
}

// memcmp, but an empty value may have no data pointer at all.
bool same(const uint8_t* stored, std::span<const uint8_t> content) {
  return content.empty() || std::memcmp(stored, content.data(), content.size()) == 0;
}

}  // namespace

// Header fields are read at fixed offsets: checksum at 8, flags 10, pd_lower 12, pd_upper 14,
// pd_special 16, size and version 18.
std::string check_page(std::span<const uint8_t, kPageSize> page, uint32_t block, bool checksum) {
  const uint8_t* p = page.data();
  const uint16_t sum = u16(p + 8), flags = u16(p + 10), lower = u16(p + 12), upper = u16(p + 14), special = u16(p + 16),
                 size_version = u16(p + 18);
  if (size_version != 0x2004) return "pd_pagesize_version";
  if (flags & ~0x0007) return "pd_flags";
  if (special != kPageSize) return "pd_special";
  // Line pointers occupy header to pd_lower and tuples pd_upper to pd_special, the page end; lower
  // equal to upper is a full page and passes.
  if (lower < kHeader || lower > upper || upper > special) return "pd_lower/pd_upper";
  if ((lower - kHeader) % 4 != 0) return "pd_lower not at a line pointer boundary";
  // An unchecksummed page must carry zero in the field.
  if (checksum ? sum != page_checksum(page, block) : sum != 0) return "pd_checksum";
  const uint32_t n = (lower - kHeader) / 4;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t lp = u32(p + kHeader + 4 * i);
    // Line pointer word: offset in bits 0-14, flags in 15-16, length in 17-31. Example: 0x809FC0
    // gives offset 8128, flags 1, length 64, ending exactly at 8192.
    const uint32_t off = lp & 0x7FFF, lp_flags = (lp >> 15) & 3, len = lp >> 17;
    const std::string at = "line pointer " + std::to_string(i + 1) + ": ";
    if (lp_flags != 1) return at + "not LP_NORMAL";
    if (off < upper || off % 8 != 0 || off + len > special) return at + "offset";
    if (len < kTupleHeaderSize) return at + "length";
    spans.push_back({off, off + len});
    const uint8_t* t = p + off;
    // t_ctid: block id as two 16-bit halves, then the offset number.
    const uint32_t ctid_block = static_cast<uint32_t>(u16(t + 12)) << 16 | u16(t + 14);
    // Each tuple's t_ctid must name itself: this block and its own 1-based line pointer number.
    if (ctid_block != block || u16(t + 16) != i + 1) return at + "t_ctid";
    const uint16_t infomask2 = u16(t + 18), infomask = u16(t + 20);
    const uint8_t hoff = t[22];
    const uint32_t natts = infomask2 & 0x07FF;
    if (hoff < kTupleHeaderSize || hoff % 8 != 0 || hoff > len) return at + "t_hoff";
    // With HEAP_HASNULL the header must leave one bitmap bit per attribute, e.g. 9 attributes need
    // 2 bytes.
    if ((infomask & kInfomaskHasNull) && hoff < kTupleHeaderSize + (natts + 7) / 8) return at + "null bitmap";
    if (natts > 1600) return at + "natts";
  }
  // After sorting by start, overlap shows only between neighbours; spans are half-open, so one
  // ending where the next starts is allowed.
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i].first < spans[i - 1].second) return "tuples overlap";
  return {};
}

// The count comes from pd_lower alone, exactly as check_page derives it.
uint32_t page_tuple_count(std::span<const uint8_t, kPageSize> page) { return (u16(page.data() + 12) - kHeader) / 4; }

std::span<const uint8_t> page_tuple(std::span<const uint8_t, kPageSize> page, uint32_t i) {
  const uint32_t lp = u32(page.data() + kHeader + 4 * i);
  // Same offset and length fields that check_page decodes, with no bounds check of its own.
  return page.subspan(lp & 0x7FFF, lp >> 17);
}

std::string check_tuple(std::span<const uint8_t> tuple, std::span<const OptValue> values, const ToastPointers* toast) {
  const uint8_t* t = tuple.data();
  const uint32_t natts = u16(t + 18) & 0x07FF;
  const uint16_t infomask = u16(t + 20);
  const uint8_t hoff = t[22];
  if (natts != values.size()) return "natts";
  bool has_null = false, has_var = false, has_external = false;
  for (const OptValue& v : values) {
    has_null |= !v;
    has_var |= v && !fixed_of(v->kind);
  }
  if (!!(infomask & kInfomaskHasNull) != has_null) return "HEAP_HASNULL";
  if (!!(infomask & kInfomaskHasVarWidth) != has_var) return "HEAP_HASVARWIDTH";
  // The header length must be the fixed header plus the bitmap (only when some value is NULL),
  // rounded up to 8.
  const uint32_t want_hoff = static_cast<uint32_t>(align_up(kTupleHeaderSize + (has_null ? (natts + 7) / 8 : 0), 8));
  if (hoff != want_hoff) return "t_hoff";
  // Bit j of each bitmap byte is set exactly when attribute 8 * byte + j is present; bits past
  // natts, the padding up to t_hoff, and the whole area when nothing is NULL must be zero.
  for (uint32_t b = kTupleHeaderSize; b < hoff; ++b) {
    uint8_t want = 0;
    if (has_null)
      for (uint32_t j = 0; j < 8; ++j) {
        uint32_t a = (b - kTupleHeaderSize) * 8 + j;
        if (a < natts && values[a]) want |= static_cast<uint8_t>(1u << j);
      }
    if (t[b] != want) return "null bitmap or header padding";
  }
  // Expected value ids start at first_value_id and rise by one per pointer, in attribute order.
  uint32_t next_id = toast ? toast->first_value_id : 0;
  size_t off = hoff;
  for (size_t a = 0; a < values.size(); ++a) {
    const std::string at = "attribute " + std::to_string(a) + ": ";
    // A NULL attribute takes no data bytes, so the offset stays put.
    if (!values[a]) continue;
    const Value& v = *values[a];
    if (auto fixed = fixed_of(v.kind)) {
      // Zero padding up to the kind's alignment must precede each fixed-width value.
      size_t aligned = align_up(off, fixed->align);
      for (size_t k = off; k < aligned && k < tuple.size(); ++k)
        if (t[k] != 0) return at + "padding";
      off = aligned;
      if (off + fixed->width > tuple.size()) return at + "runs past the tuple";
      uint8_t want[16] = {};
      expected_fixed(v, want);
      if (std::memcmp(t + off, want, fixed->width) != 0) return at + "bytes";
      off += fixed->width;
      continue;
    }
    // A variable-length value: a non-zero byte here is a one-byte header
    // (short or external); zero is padding before a 4-byte header.
    if (off >= tuple.size()) return at + "runs past the tuple";
    if (t[off] == 0) {
      size_t aligned = align_up(off, 4);
      for (size_t k = off; k < aligned && k < tuple.size(); ++k)
        if (t[k] != 0) return at + "padding";
      off = aligned;
    }
    if (off + 1 > tuple.size()) return at + "runs past the tuple";
    const std::span<const uint8_t> content = v.content();
    const bool compressed = v.kind == ValueKind::ByteaCompressed;
    // Moved out of line: every uncompressed, non-empty value whose inline
    // form (content and header) reaches the threshold. An empty one would
    // have no chunk.
    const uint64_t inline_size = content.size() + (content.size() <= 126 ? 1 : 4);
    const bool candidate = toast && !compressed && !content.empty() && inline_size >= toast->threshold;
    // Exactly the candidates must be pointers: a missing pointer and an unexpected one both fail.
    if ((t[off] == 0x01) != candidate) return at + (candidate ? "not moved out of line" : "moved out of line");
    if (t[off] == 0x01) {
      if (!toast) return at + "external pointer without TOAST";
      if (compressed) return at + "compressed value moved out of line";
      if (off + kToastPointerSize > tuple.size()) return at + "pointer runs past the tuple";
      const uint8_t* e = t + off;
      if (e[1] != 18) return at + "vartag";
      // After the vartag byte come the raw size (content plus 4), the stored size (equal to the
      // content, as it is not compressed), the value id and the TOAST relation's oid.
      if (u32(e + 2) != content.size() + 4 || u32(e + 6) != content.size()) return at + "external sizes";
      if (u32(e + 10) != next_id++) return at + "value id";
      if (u32(e + 14) != toast->toast_oid) return at + "toast relation";
      has_external = true;
      off += kToastPointerSize;
      continue;
    }
    // Low bit set: a short header whose upper seven bits give the total length including itself,
    // e.g. 0x0B is 5 bytes carrying 4 of content.
    if (t[off] & 1) {
      const size_t total = t[off] >> 1;
      if (compressed) return at + "compressed value with a short header";
      if (total < 1 || off + total > tuple.size()) return at + "short header length";
      if (total - 1 != content.size() || !same(t + off + 1, content)) return at + "short content";
      off += total;
      continue;
    }
    if (off + 4 > tuple.size()) return at + "runs past the tuple";
    // Four-byte header: total length in the upper 30 bits, low bits 0 for plain data and 2 for
    // inline compressed; compressed content already includes its compression word, so it is
    // compared as is.
    const uint32_t header = u32(t + off);
    const size_t total = header >> 2;
    if ((header & 3) != (compressed ? 2u : 0u)) return at + "header kind";
    if (total < 4 || off + total > tuple.size()) return at + "long header length";
    if (total - 4 != content.size() || !same(t + off + 4, content)) return at + "content";
    off += total;
  }
  // Data must end exactly at the line pointer's length, with nothing left over.
  if (off != tuple.size())
    return "tuple length " + std::to_string(tuple.size()) + ", data ends at " + std::to_string(off);
  // HEAP_HASEXTERNAL must be set exactly when some attribute was a TOAST pointer.
  if (!!(infomask & kInfomaskHasExternal) != has_external) return "HEAP_HASEXTERNAL";
  return {};
}

}  // namespace plank::fuzz
