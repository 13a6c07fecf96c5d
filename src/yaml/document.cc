#include "yaml/document.h"

#include <yaml-cpp/eventhandler.h>

#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace plank::yaml {

namespace {

// Reads the event stream of the first document: finds a repeated key in any
// mapping (the built document keeps only one of them, so the check cannot be
// made on it). Aliases are not expanded, so the check is linear in the text.
class StructureCheck final : public YAML::EventHandler {
 public:
  explicit StructureCheck(DocumentRules rules) : rules_(rules) {}

  // The first problem, as a positioned message.
  const std::optional<std::string>& problem() const { return problem_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { node(nullptr, {}); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    if (!rules_.allow_aliases && !problem_) problem_ = "aliases are not allowed" + position(mark);
    node(nullptr, {});
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string& value) override {
    node(&value, mark);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    frames_.push_back(Frame{false, node(nullptr, {})});
  }
  void OnSequenceEnd() override { frames_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    frames_.push_back(Frame{true, node(nullptr, {})});
  }
  void OnMapEnd() override { frames_.pop_back(); }

 private:
  struct Frame {
    bool is_map;
    std::string path;
    bool expecting_key = true;
    std::string last_key;
    size_t index = 0;
    std::set<std::string> keys;
  };

  // A node starts: in a mapping it is a key and a value in turn (only scalar
  // keys are compared). Returns the node's path, as the readers name it.
  std::string node(const std::string* scalar, const YAML::Mark& mark) {
    if (frames_.empty()) return {};
    Frame& frame = frames_.back();
    if (!frame.is_map) return frame.path + "[" + std::to_string(frame.index++) + "]";
    if (!frame.expecting_key) {
      frame.expecting_key = true;
      return join(frame.path, frame.last_key);
    }
    frame.expecting_key = false;
    frame.last_key = scalar ? *scalar : "?";
    if (scalar && !problem_ && !frame.keys.insert(*scalar).second)
      problem_ = (frame.path.empty() ? "" : frame.path + ": ") + "duplicate field `" + *scalar + "`" + position(mark);
    return {};
  }

  const DocumentRules rules_;
  std::vector<Frame> frames_;
  std::optional<std::string> problem_;
};

// Counts documents without building them.
struct IgnoreEvents final : YAML::EventHandler {
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// yaml-cpp's LoadAll never returns for some malformed texts (a stray ',' makes
// the parser yield empty documents forever, each one kept), so the documents
// are counted by a parser that stops at the second one, and only the first one
// is built.
std::expected<YAML::Node, std::string> load_single_document(const std::string& text, DocumentRules rules) {
  try {
    std::istringstream stream(text);
    YAML::Parser parser(stream);
    StructureCheck check(rules);
    if (!parser.HandleNextDocument(check)) return std::unexpected("EOF while parsing a value: no YAML document");
    IgnoreEvents ignore;
    if (parser.HandleNextDocument(ignore))
      return std::unexpected("deserializing from YAML containing more than one document is not supported");
    if (check.problem()) return std::unexpected(*check.problem());
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(e.msg + position(e.mark));
  }
}

}  // namespace plank::yaml
