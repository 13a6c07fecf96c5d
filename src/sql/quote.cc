#include "sql/quote.h"

#include <algorithm>

namespace plank {

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string quote_literal(std::string_view text) {
  // A plain literal would end early at "\'" when standard_conforming_strings
  // is off.
  const bool escape = text.find('\\') != std::string_view::npos;
  std::string out = escape ? "E'" : "'";
  for (char c : text) {
    if (c == '\'' || (escape && c == '\\')) out += c;
    out += c;
  }
  out += '\'';
  return out;
}

std::string quote_ident_like_server(std::string_view name) {
  // The server parses such a text as a possibly qualified name and folds
  // unquoted letters to lower case; only names that survive that stay bare.
  bool bare = !name.empty() && !(name[0] >= '0' && name[0] <= '9') && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return bare ? std::string(name) : quote_identifier(name);
}

std::string dollar_quote_tag(std::string_view body) {
  for (int n = 0;; ++n) {
    std::string tag = n == 0 ? "$plank$" : "$plank" + std::to_string(n) + "$";
    if (body.find(tag) == std::string_view::npos) return tag;
  }
}

}  // namespace plank
