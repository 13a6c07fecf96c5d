/*
 * Parses a column type string from table.fields into a PgType and a NOT NULL flag.
 * parse_type_string walks a fixed table of keyword alternatives, matching case-insensitively at
 * the start of the text. It hands the rest to read_follow, which reads what that kind allows after
 * its keyword: nothing, a parenthesised precision or length, or a double-quoted format. An
 * optional [nullable] marker and trailing ASCII or Unicode whitespace are then consumed, and
 * anything left makes the string invalid. The helpers take a string_view by reference and advance
 * it past what they consume.
 */
#include "config/type_string.h"

#include <array>
#include <charconv>
#include <optional>

namespace plank {

namespace {

// Formats used when a date or time type has no quoted format after its keyword.
constexpr const char* kDefaultDateFormat = "%Y-%m-%d";
constexpr const char* kDefaultTimestampFormat = "%Y-%m-%d %H:%M:%S%.f";
constexpr const char* kDefaultTimeTzFormat = "%H:%M:%S%:z";
constexpr const char* kDefaultTimeFormat = "%H:%M:%S";

// Only the text's ASCII capitals are folded, so keywords must be written in lower case. Text
// shorter than the keyword never matches.
bool starts_with_no_case(std::string_view text, std::string_view keyword) {
  if (text.size() < keyword.size()) return false;
  for (size_t i = 0; i < keyword.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != keyword[i]) return false;
  }
  return true;
}

// Spaces and tabs only; a line break is left for trim_unicode at the end.
void skip_blanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Decimal digits forming an unsigned 32-bit number; nullopt when there are no
// digits or the number does not fit.
std::optional<uint32_t> take_u32(std::string_view& s) {
  // Counts the digits first so that from_chars sees exactly them. from_chars reports a value above
  // 4294967295 as out of range, so 4294967296 gives nullopt and s is left unchanged.
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + n, value);
  if (ec != std::errc()) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

// After a keyword and its blanks: the text between "(" and the first ")", or
// nullopt when no complete parenthesised part follows.
std::optional<std::string_view> take_parenthesised(std::string_view& rest) {
  if (rest.empty() || rest.front() != '(') return std::nullopt;
  // The first ')' ends the part, so nothing nested is supported. With no ')', the text is left as
  // it was.
  size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inside = rest.substr(1, close - 1);
  rest.remove_prefix(close + 1);
  return inside;
}

// Reads a precision and an optional scale, each with blanks around it: "( 10 , 2 )" gives
// numeric(10, 2), and "(10)" gives scale 0. A comma with no number after it stays in the text, so
// "(10,)" fails the final emptiness check.
std::optional<PgType> numeric_part(std::string_view inside) {
  skip_blanks(inside);
  auto precision = take_u32(inside);
  if (!precision) return std::nullopt;
  skip_blanks(inside);
  uint32_t scale = 0;
  if (!inside.empty() && inside.front() == ',') {
    std::string_view after = inside.substr(1);
    skip_blanks(after);
    if (auto s = take_u32(after)) {
      scale = *s;
      inside = after;
    }
  }
  skip_blanks(inside);
  if (!inside.empty()) return std::nullopt;
  return PgType::numeric(*precision, scale);
}

// Reads a positive length. Blanks are allowed before the number but not after it, so "( 10)"
// passes while "(10 )" fails, as does 0.
std::optional<uint32_t> length_part(std::string_view inside) {
  skip_blanks(inside);
  auto n = take_u32(inside);
  if (!n || *n == 0 || !inside.empty()) return std::nullopt;
  return n;
}

std::optional<PgType> float_part(std::string_view inside) {
  // No blank may come first here, unlike the other parts. Precision 1 to 24 gives real, and 25 to
  // 53 gives double precision.
  if (inside.empty() || inside.front() < '0' || inside.front() > '9') return std::nullopt;
  auto p = take_u32(inside);
  if (!p || !inside.empty() || *p < 1 || *p > 53) return std::nullopt;
  return PgType::of(*p <= 24 ? PgTypeKind::Real : PgTypeKind::DoublePrecision);
}

// A double-quoted format with \" as the only escape. Leaves `rest` alone when
// no well-formed format follows.
std::optional<std::string> take_format(std::string_view& rest) {
  // A backslash before anything but a quote, or a missing closing quote, returns nullopt. The
  // caller then takes the default format, and the leftover text is rejected as extra characters.
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  std::string format;
  for (size_t i = 1; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') {
      rest.remove_prefix(i + 1);
      return format;
    }
    if (c == '\\') {
      if (i + 1 < rest.size() && rest[i + 1] == '"') {
        format += '"';
        ++i;
        continue;
      }
      return std::nullopt;
    }
    format += c;
  }
  return std::nullopt;
}

// What read_follow accepts after an alternative's keyword.
enum class Follow { Nothing, Numeric, Float, Length, Format };

// Unused keyword slots stay empty and are skipped by parse_type_string; default_format is read
// only for Follow::Format.
struct Alternative {
  std::array<std::string_view, 3> keywords;
  PgTypeKind kind;
  Follow follow;
  const char* default_format = nullptr;
};

// Tried in this order; a longer keyword always precedes its own prefix.
const Alternative kAlternatives[] = {
    {{"uuid"}, PgTypeKind::UUID, Follow::Nothing},
    {{"boolean", "bool"}, PgTypeKind::Bool, Follow::Nothing},
    {{"oid"}, PgTypeKind::Oid, Follow::Nothing},
    {{"date"}, PgTypeKind::Date, Follow::Format, kDefaultDateFormat},
    {{"numeric", "decimal", "dec"}, PgTypeKind::Numeric, Follow::Numeric},
    {{"bytea"}, PgTypeKind::Bytea, Follow::Nothing},
    {{"xml"}, PgTypeKind::Xml, Follow::Nothing},
    {{"bigint", "int8"}, PgTypeKind::BigInt, Follow::Nothing},
    {{"smallint", "int2"}, PgTypeKind::SmallInt, Follow::Nothing},
    {{"integer", "int4", "int"}, PgTypeKind::Integer, Follow::Nothing},
    {{"bigserial", "serial8"}, PgTypeKind::BigSerial, Follow::Nothing},
    {{"smallserial", "serial2"}, PgTypeKind::SmallSerial, Follow::Nothing},
    {{"serial4", "serial"}, PgTypeKind::Serial, Follow::Nothing},
    {{"real", "float4"}, PgTypeKind::Real, Follow::Nothing},
    {{"float8", "double precision"}, PgTypeKind::DoublePrecision, Follow::Nothing},
    {{"float"}, PgTypeKind::DoublePrecision, Follow::Float},
    {{"varchar", "character varying"}, PgTypeKind::Varchar, Follow::Length},
    {{"character", "char"}, PgTypeKind::CharN, Follow::Length},
    {{"text"}, PgTypeKind::Text, Follow::Nothing},
    {{"timestamp"}, PgTypeKind::Timestamp, Follow::Format, kDefaultTimestampFormat},
    {{"time with time zone"}, PgTypeKind::TimeTz, Follow::Format, kDefaultTimeTzFormat},
    {{"time without time zone", "time"}, PgTypeKind::Time, Follow::Format, kDefaultTimeFormat},
};

// What may follow the keyword; nullopt when a parenthesised part is malformed.
std::optional<PgType> read_follow(const Alternative& alt, std::string_view& rest) {
  switch (alt.follow) {
    case Follow::Nothing: return PgType::of(alt.kind);
    case Follow::Format: {
      std::string_view s = rest;
      skip_blanks(s);
      if (auto format = take_format(s)) {
        rest = s;
        return PgType::formatted(alt.kind, std::move(*format));
      }
      // With no well-formed format, the kind's default is used and rest is left untouched.
      return PgType::formatted(alt.kind, alt.default_format);
    }
    case Follow::Numeric:
    case Follow::Float:
    case Follow::Length: {
      std::string_view s = rest;
      skip_blanks(s);
      auto inside = take_parenthesised(s);
      if (!inside) {
        // Bare char means a length of one; bare varchar and numeric stay unsized.
        if (alt.follow == Follow::Length && alt.kind == PgTypeKind::CharN) return PgType::sized(PgTypeKind::CharN, 1);
        return PgType::of(alt.kind);
      }
      rest = s;
      // The parenthesised part is consumed even when it turns out invalid; nullopt then reaches
      // the caller.
      if (alt.follow == Follow::Numeric) return numeric_part(*inside);
      if (alt.follow == Follow::Float) return float_part(*inside);
      auto n = length_part(*inside);
      if (!n) return std::nullopt;
      // A length turns Varchar into VarcharN; char stays CharN with the given length.
      return PgType::sized(alt.kind == PgTypeKind::Varchar ? PgTypeKind::VarcharN : PgTypeKind::CharN, *n);
    }
  }
  // Reached only for a follow value outside the enum.
  return std::nullopt;
}

// Unicode White_Space, as UTF-8 byte sequences beyond ASCII.
size_t whitespace_length(std::string_view s, bool from_back) {
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // An empty view has no whitespace, and trim_unicode's loops stop on 0. Space and tab through
  // carriage return count as one byte each.
  if (s.empty()) return 0;
  char c = from_back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kWide)
    if (from_back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

// Trims the front first, then the back. Each step removes one whole character: a single byte or a
// whole multi-byte sequence.
std::string_view trim_unicode(std::string_view s) {
  while (size_t n = whitespace_length(s, false)) s.remove_prefix(n);
  while (size_t n = whitespace_length(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::expected<ParsedType, TypeError> parse_type_string(std::string_view text) {
  std::optional<PgType> type;
  std::string_view rest;
  // The first keyword of the first alternative that matches decides. A failed follow leaves type
  // empty, so later alternatives still get a try. For example, "int8" is taken by the bigint entry
  // before integer's "int" can match, and "integers" matches "integer" with "s" left over.
  for (const Alternative& alt : kAlternatives) {
    for (std::string_view keyword : alt.keywords) {
      // An empty keyword would match any text, hence the skip.
      if (keyword.empty() || !starts_with_no_case(text, keyword)) continue;
      rest = text.substr(keyword.size());
      type = read_follow(alt, rest);
      break;
    }
    if (type) break;
  }
  // Either nothing matched, or every match failed in its parenthesised part, as with "varchar(0)".
  if (!type) {
    return std::unexpected(TypeError::pg_type_parse(
        std::string(text), "Failed to parse PG Type: no column type matches \"" + std::string(text) + "\""));
  }
  skip_blanks(rest);
  bool not_null = true;
  // The marker is matched case-insensitively, directly after any spaces or tabs; 10 is its length.
  if (starts_with_no_case(rest, "[nullable]")) {
    not_null = false;
    rest.remove_prefix(10);
  }
  // Then any whitespace, ASCII or Unicode, such as the trailing line break of "integer  \n".
  rest = trim_unicode(rest);
  if (!rest.empty()) {
    return std::unexpected(TypeError::pg_type_parse(
        std::string(text), "Failed to parse PG Type: unexpected extra excharacters " + std::string(rest)));
  }
  return ParsedType{std::move(*type), not_null};
}

}  // namespace plank
