/*
 * Turns UUID text into 16 bytes and, for a rejected text, works out why. parse_uuid chooses the
 * form by length alone and decodes hex pairs at fixed offsets through a 256-entry table.
 * uuid_error rescans the text and reports, in order: non-UTF-8 input, the first character that is
 * neither hex nor a hyphen, a wrong simple length, a wrong group count, then the first group of
 * wrong length. UuidError::message words the result, encoding a bad character back to UTF-8 with
 * append_utf8.
 */
#include "types/uuid_parse.h"

#include <array>
#include <string_view>

#include "types/utf8.h"

namespace plank {

namespace {

constexpr uint8_t kNotHex = 0xFF;

// Every byte value has an entry, so any input byte can index it; hex digits map to 0 to 15 and
// everything else to kNotHex.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kNotHex);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}();

constexpr std::string_view kUrnPrefix = "urn:uuid:";

// The byte is written even when a digit is bad. The test works because valid digits are below 16
// while kNotHex has its high bits set, so (hi | lo) & 0xF0 is nonzero exactly when either digit is
// bad.
bool hex_byte(const uint8_t* p, uint8_t& out) {
  const uint8_t hi = kHexValue[p[0]];
  const uint8_t lo = kHexValue[p[1]];
  out = static_cast<uint8_t>(hi << 4 | lo);
  return ((hi | lo) & 0xF0) == 0;
}

// ok is accumulated without an early exit, so all 16 pairs are decoded and out holds junk on
// failure. Reads 32 bytes, which parse_uuid guarantees by length.
bool parse_simple(const uint8_t* p, uint8_t (&out)[16]) {
  bool ok = true;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) ok &= hex_byte(p + 2 * i, out[i]);
  return ok;
}

bool parse_hyphenated(const uint8_t* p, uint8_t (&out)[16]) {
  if (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-') return false;
  // Offsets of the 16 hex pairs in "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
  static constexpr uint8_t kPair[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  bool ok = true;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) ok &= hex_byte(p + kPair[i], out[i]);
  return ok;
}

// The prefix match is byte-exact, so only lowercase "urn:uuid:" is accepted.
bool has_urn_prefix(std::span<const uint8_t> text) {
  return text.size() >= kUrnPrefix.size() &&
         std::string_view(reinterpret_cast<const char*>(text.data()), kUrnPrefix.size()) == kUrnPrefix;
}

// For example, 0xE9 is below 0x800, giving 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// 38 is the 36-byte form plus braces, and 45 is the 9-byte prefix plus 36; every other length
// fails.
bool parse_uuid(std::span<const uint8_t> text, uint8_t (&out)[16]) {
  switch (text.size()) {
    case 32: return parse_simple(text.data(), out);
    case 36: return parse_hyphenated(text.data(), out);
    case 38: return text[0] == '{' && text[37] == '}' && parse_hyphenated(text.data() + 1, out);
    case 45: return has_urn_prefix(text) && parse_hyphenated(text.data() + kUrnPrefix.size(), out);
    default: return false;
  }
}

UuidError uuid_error(std::span<const uint8_t> text) {
  UuidError e;
  if (!utf8::is_valid_utf8(text)) {
    e.kind = UuidError::Kind::InvalidUtf8;
    return e;
  }
  // The body is looked at without a brace pair or the URN prefix, whatever
  // the length; a text without either is taken as an attempt at the simple form.
  std::span<const uint8_t> body = text;
  size_t offset = 0;
  bool simple = false;
  // Braces count only as a pair at both ends; "{}" leaves an empty body, which ends as a group
  // count of 1.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.subspan(1, text.size() - 2);
    offset = 1;
  } else if (has_urn_prefix(text)) {
    body = text.subspan(kUrnPrefix.size());
    offset = kUrnPrefix.size();
  } else {
    simple = true;
  }

  size_t hyphens = 0;
  size_t hyphen_at[4] = {};
  for (size_t i = 0; i < body.size();) {
    const uint8_t b = body[i];
    if (b >= 0x80) {
      // A whole character is reported; its position is that of its first byte.
      size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      char32_t c = b & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) c = (c << 6) | (body[i + k] & 0x3F);
      e.kind = UuidError::Kind::Char;
      e.character = c;
      e.index = offset + i + 1;
      return e;
    }
    if (b == '-') {
      // Only the first four hyphen positions are kept, but every hyphen is counted for the
      // group-count error.
      if (hyphens < 4) hyphen_at[hyphens] = i;
      ++hyphens;
    } else if (kHexValue[b] == kNotHex) {
      e.kind = UuidError::Kind::Char;
      e.character = b;
      e.index = offset + i + 1;
      return e;
    }
    ++i;
  }

  // Every character is hex here, so a hyphen-free simple text failed only on length, which is
  // reported as the whole text's size.
  if (hyphens == 0 && simple) {
    e.kind = UuidError::Kind::SimpleLength;
    e.length = text.size();
    return e;
  }
  if (hyphens != 4) {
    e.kind = UuidError::Kind::GroupCount;
    e.count = hyphens + 1;
    return e;
  }
  static constexpr size_t kGroupStart[5] = {0, 9, 14, 19, 24};
  e.kind = UuidError::Kind::GroupLength;
  for (size_t g = 0; g < 4; ++g) {
    // Hyphen g belongs at body offset 8, 13, 18 or 23. A first hyphen at 7 reports group 0 with
    // length 7 - 0 = 7.
    if (hyphen_at[g] != kGroupStart[g + 1] - 1) {
      e.group = g;
      e.length = hyphen_at[g] - kGroupStart[g];
      return e;
    }
  }
  // Only the last group can be wrong now. Its reported length is taken from
  // the whole text, not the body: the brace pair or the prefix counts too.
  e.group = 4;
  // For example, a bare 35-byte text with correct hyphens reports 35 - 24 = 11.
  e.length = text.size() - kGroupStart[4];
  return e;
}

std::string UuidError::message() const {
  switch (kind) {
    case Kind::Char: {
      std::string m = "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `";
      append_utf8(m, character);
      m += "` at ";
      m += std::to_string(index);
      return m;
    }
    case Kind::SimpleLength:
      return "invalid length: expected length 32 for simple format, found " + std::to_string(length);
    case Kind::GroupCount: return "invalid group count: expected 5, found " + std::to_string(count);
    case Kind::GroupLength: {
      static constexpr size_t kExpected[5] = {8, 4, 4, 4, 12};
      return "invalid group length in group " + std::to_string(group) + ": expected " +
             std::to_string(kExpected[group]) + ", found " + std::to_string(length);
    }
    case Kind::InvalidUtf8: return "non-UTF8 input";
  }
  return {};
}

}  // namespace plank
