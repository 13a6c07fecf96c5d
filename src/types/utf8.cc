/*
 * Out-of-line UTF-8 helpers: trimming Unicode whitespace from both ends of a byte span, and making
 * a lossy copy in which each maximal invalid subpart becomes U+FFFD. Only sequences that
 * valid_sequence_length has accepted are decoded. invalid_length uses the same lead-byte ranges,
 * so each replacement starts where validation stopped.
 */
#include "types/utf8.h"

namespace plank::utf8 {

namespace {

// Code point of the valid sequence s[i, i + len).
char32_t decode(std::span<const uint8_t> s, size_t i, size_t len) {
  // Indexed by sequence length, each entry keeps the payload bits of the lead byte. Example: E2 80
  // A8 has length 3, 0xE2 & 0x0F = 2, then ((2 << 6) | 0) << 6 | 0x28 gives 0x2028.
  static constexpr uint8_t kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = s[i] & kLeadMask[len];
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (s[i + k] & 0x3F);
  return c;
}

// Bytes of the maximal invalid subpart at s[i]: the bytes that still could
// start a valid sequence, at least one.
size_t invalid_length(std::span<const uint8_t> s, size_t i) {
  const uint8_t b0 = s[i];
  size_t width;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // A second byte outside its lead's range ends the subpart at the lead alone. For example, E0 80
  // gives 1, since E0 followed by 80 can never start a valid sequence.
  if (i + 1 >= s.size() || s[i + 1] < lo || s[i + 1] > hi) return 1;
  size_t k = 2;
  while (k < width && i + k < s.size() && (s[i + k] & 0xC0) == 0x80) ++k;
  return k;
}

}  // namespace

std::span<const uint8_t> trim_whitespace(std::span<const uint8_t> s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end) {
    const uint8_t b = s[begin];
    if (b < 0x80) {
      if (!is_whitespace(b)) break;
      ++begin;
      continue;
    }
    // A lead byte that does not begin a complete valid sequence stops the trimming, like any other
    // non-whitespace character.
    const size_t len = detail::valid_sequence_length(s.first(end), begin);
    if (len == 0 || !is_whitespace(decode(s, begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    const uint8_t b = s[end - 1];
    if (b < 0x80) {
      if (!is_whitespace(b)) break;
      --end;
      continue;
    }
    size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && (s[lead] & 0xC0) == 0x80) --lead;
    const size_t len = end - lead;
    if (detail::valid_sequence_length(s.first(end), lead) != len || !is_whitespace(decode(s, lead, len))) break;
    end = lead;
  }
  return s.subspan(begin, end - begin);
}

std::string lossy_string(std::span<const uint8_t> s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Offset of the next invalid byte, or the end of s when the rest is valid.
    const size_t valid_end = first_invalid_utf8(s.subspan(i)).value_or(s.size() - i) + i;
    out.append(reinterpret_cast<const char*>(s.data() + i), valid_end - i);
    if (valid_end == s.size()) break;
    out.append("\xEF\xBF\xBD");
    // Skips the whole invalid subpart so it becomes one replacement character. For example, F0 9F
    // 41 gives U+FFFD followed by 'A'.
    i = valid_end + invalid_length(s, valid_end);
  }
  return out;
}

}  // namespace plank::utf8
