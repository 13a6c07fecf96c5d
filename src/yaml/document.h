// Strict YAML documents for the files plank reads (the configuration, the free
// large-object identifier file, the load's manifest): exactly one document,
// no key given twice in any mapping, and aliases only where allowed.
#pragma once

#include <yaml-cpp/yaml.h>

#include <expected>
#include <string>
#include <string_view>

namespace plank::yaml {

// " at line L column C" (from 1), or nothing for a mark that is not known.
std::string position(const YAML::Mark& mark);

// "a.b" from "a" and "b"; the key alone under the empty path.
std::string join(const std::string& path, std::string_view key);

struct DocumentRules {
  // An alias is the one way a small text can expand into a large document;
  // files plank writes itself never hold one.
  bool allow_aliases = true;
};

// The text's single document, built; or the reader's message, with the path
// and position of a repeated key ("output: duplicate field `oid` at line 4
// column 3"). Never throws.
std::expected<YAML::Node, std::string> load_single_document(const std::string& text, DocumentRules rules = {});

}  // namespace plank::yaml
