#include "types/lob_field.h"

#include <cstring>

#include "types/utf8.h"

namespace plank {

namespace {

// Characters of a large object's bytes, which need not be UTF-8: each valid
// sequence counts one, and so does each byte outside any.
size_t lob_char_count(std::span<const uint8_t> bytes) {
  size_t chars = 0;
  for (;;) {
    const size_t valid = utf8::valid_up_to(bytes);
    chars += utf8::count_chars(bytes.first(valid));
    if (valid == bytes.size()) return chars;
    ++chars;
    bytes = bytes.subspan(valid + 1);
  }
}

[[gnu::cold]] ParseError too_many_chars(std::span<const uint8_t> bytes, const Column& column, size_t chars) {
  std::string why = too_many_chars_text(column.type.length, chars);
  return ParseError::parse_field_value(column.name, TypeError::parse_value(utf8::lossy_string(bytes), column.type,
                                                                           make_error<MessageError>(std::move(why))));
}

}  // namespace

std::expected<OptValue, ParseError> convert_lob_field(std::span<const uint8_t> bytes, bool quoted, const Column& column,
                                                      Arena& arena) {
  const PgTypeKind kind = column.type.kind;
  const bool character = kind == PgTypeKind::Varchar || kind == PgTypeKind::Text || kind == PgTypeKind::VarcharN ||
                         kind == PgTypeKind::CharN;
  if (!character) return convert_field(bytes, quoted, column, arena);
  static constexpr uint8_t kEmpty[1] = {0};
  if (bytes.empty()) bytes = {kEmpty, 0};  // consumers copy from the view even when it is empty
  const bool empty_text = quoted && (kind == PgTypeKind::Varchar || kind == PgTypeKind::Text);
  if (bytes.empty() && !empty_text) {
    if (column.not_null) return std::unexpected(ParseError::unexpected_null(column.name));
    return std::nullopt;
  }
  if (kind == PgTypeKind::VarcharN || kind == PgTypeKind::CharN) {
    const size_t n = column.type.length;
    // A field of at most n bytes cannot have more than n characters.
    if (kind == PgTypeKind::VarcharN && bytes.size() <= n) return Value::bytes_of(ValueKind::VarcharN, bytes);
    const size_t chars = lob_char_count(bytes);
    if (chars > n) return std::unexpected(too_many_chars(bytes, column, chars));
    if (kind == PgTypeKind::CharN && chars < n && !is_gzip(bytes)) {
      const size_t padded = bytes.size() + (n - chars);
      uint8_t* out = arena.allocate(padded);
      std::memcpy(out, bytes.data(), bytes.size());
      std::memset(out + bytes.size(), ' ', padded - bytes.size());
      bytes = {out, padded};
    }
  }
  return Value::bytes_of(value_kind_of(kind), bytes);
}

}  // namespace plank
