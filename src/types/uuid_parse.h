// UUID text to its 16 bytes (the RFC 4122 forms listed at parse_uuid), and the
// reason a text is not one, worded as the field errors print it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace plank {

// Why a text is not a UUID. `index` is the 1-based byte position in the whole
// text (prefix and brace included), `group` is 0-based.
struct UuidError {
  enum class Kind : uint8_t { Char, SimpleLength, GroupCount, GroupLength, InvalidUtf8 };

  Kind kind = Kind::Char;
  char32_t character = 0;  // Char
  size_t index = 0;        // Char
  size_t length = 0;       // SimpleLength, GroupLength
  size_t count = 0;        // GroupCount
  size_t group = 0;        // GroupLength

  std::string message() const;
  bool operator==(const UuidError&) const = default;
};

// 32 hex digits; 8-4-4-4-12 hex digits with hyphens, bare, in braces or after
// "urn:uuid:". Hex digits in either case. Writes the bytes in text order.
bool parse_uuid(std::span<const uint8_t> text, uint8_t (&out)[16]);

// The reason parse_uuid rejected `text`. REQUIRES: parse_uuid(text) failed.
UuidError uuid_error(std::span<const uint8_t> text);

}  // namespace plank
