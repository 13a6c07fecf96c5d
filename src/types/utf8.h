// UTF-8 checks for field texts: validation, character counting, whitespace
// trimming and a lossy copy for error messages.
//
// Validity is the strict one of RFC 3629 (what the server's text input
// accepts): no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace plank::utf8 {

namespace detail {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline uint64_t load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Length of the sequence starting at s[i] if it is a complete valid sequence,
// otherwise 0. REQUIRES: s[i] >= 0x80.
inline size_t valid_sequence_length(std::span<const uint8_t> s, size_t i) {
  const size_t n = s.size();
  const uint8_t b0 = s[i];
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (i + 1 >= n) return 0;
    const uint8_t b1 = s[i + 1];
    // E0 needs A0..BF (no overlongs), ED needs 80..9F (no surrogates).
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi) return 0;
    return cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (i + 1 >= n) return 0;
    const uint8_t b1 = s[i + 1];
    // F0 needs 90..BF (no overlongs), F4 needs 80..8F (at most U+10FFFF).
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi) return 0;
    return cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace detail

// Length of the longest valid prefix of `s`: s.size() when all of `s` is
// valid UTF-8, otherwise the index of the first byte of the first invalid or
// truncated sequence.
inline size_t valid_up_to(std::span<const uint8_t> s) {
  const uint8_t* const begin = s.data();
  const uint8_t* const end = begin + s.size();
  const uint8_t* p = begin;
  auto ascii8 = [](const uint8_t* q) { return (detail::load64(q) & detail::kHighBits) == 0; };
  while (p != end) {
    // Most fields are ASCII: skip 16 bytes at a time, then 8, and check a
    // short tail with one load that overlaps bytes already checked.
    while (end - p >= 16 && ((detail::load64(p) | detail::load64(p + 8)) & detail::kHighBits) == 0) p += 16;
    if (end - p >= 8) {
      if (ascii8(p)) p += 8;
    } else if (end - begin >= 8 && ascii8(end - 8)) {
      break;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t i = static_cast<size_t>(p - begin);
    const size_t len = detail::valid_sequence_length(s, i);
    if (len == 0) return i;
    p += len;
  }
  return s.size();
}

// Index of the first byte of the first invalid or truncated sequence, or
// nullopt when all of `s` is valid UTF-8.
[[gnu::always_inline]] inline std::optional<size_t> first_invalid_utf8(std::span<const uint8_t> s) {
  const size_t valid = valid_up_to(s);
  if (valid == s.size()) return std::nullopt;
  return valid;
}

inline bool is_valid_utf8(std::span<const uint8_t> s) { return valid_up_to(s) == s.size(); }

// Number of bytes that are not continuation bytes (0x80..0xBF): the number of
// characters of valid UTF-8 text.
inline size_t count_chars(std::span<const uint8_t> s) {
  const uint8_t* p = s.data();
  const size_t n = s.size();
  size_t continuation = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = detail::load64(p + i);
    // A continuation byte has bit 7 set and bit 6 clear. The multiply adds
    // the eight 0/1 bytes into the top byte (popcount is a library call
    // without -mpopcnt).
    const uint64_t flags = (w & ~(w << 1) & detail::kHighBits) >> 7;
    continuation += static_cast<size_t>((flags * 0x0101010101010101ULL) >> 56);
  }
  for (; i < n; ++i) continuation += (p[i] & 0xC0) == 0x80;
  return n - continuation;
}

// Unicode White_Space, the characters trim_whitespace() removes.
constexpr bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `s` without leading and trailing Unicode whitespace. Invalid sequences stop
// the trimming like any other non-whitespace character.
std::span<const uint8_t> trim_whitespace(std::span<const uint8_t> s);

// `s` as valid UTF-8: each maximal invalid subpart (Unicode 3.9, U+FFFD
// substitution) becomes one U+FFFD. For error messages only.
std::string lossy_string(std::span<const uint8_t> s);

}  // namespace plank::utf8
