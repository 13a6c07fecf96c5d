/*
 * Reads the YAML configuration into Config. Loading yields exactly one document, which
 * read_document walks section by section through Record; Record looks keys up by scanning the
 * mapping and builds dotted paths for messages. The scalar readers check both type and value, and
 * on any failure they throw ConfigFailure carrying the path and source position. The public entry
 * points catch that exception and yaml-cpp's own and return a MessageError. read_config reads the
 * file with read(2) and checks it for UTF-8 before parsing; the file also parses free OID lists
 * and chooses the CSV dialect.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>

#include "config/type_string.h"
#include "tuple/tuple.h"
#include "types/utf8.h"
#include "yaml/document.h"

namespace plank {

namespace {

// This limit is compared against the number of entries under table.fields.
constexpr size_t kMaxColumns = 1600;

// yaml-cpp reports problems by throwing; the reader turns every failure into a
// positioned message and nothing escapes this file.
struct ConfigFailure {
  std::string text;
};

using yaml::join;
using yaml::position;

// A top-level failure has an empty path and gets the bare message. Every message ends with the
// node's position.
[[noreturn]] void fail(const std::string& path, const std::string& what, const YAML::Node& node) {
  std::string text = path.empty() ? what : path + ": " + what;
  throw ConfigFailure{text + position(node.Mark())};
}

// yaml-cpp tags an untagged plain scalar "?" and a quoted one "!", so quoted text is never taken
// as a number or a boolean.
bool is_plain(const YAML::Node& node) { return node.Tag() == "?"; }

// How a type error names what was found instead of the expected type
// ("unit value", "string \"x\"", "sequence", ...).
std::string found(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return "unit value";
  if (node.IsSequence()) return "sequence";
  if (node.IsMap()) return "map";
  const std::string& s = node.Scalar();
  if (is_plain(node)) {
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
      return "boolean `" + s + "`";
    // This allows one leading sign. For "-", the search starts past the end, so digits is true,
    // but the length check below still makes it a string.
    bool digits =
        !s.empty() && s.find_first_not_of("0123456789", s[0] == '-' || s[0] == '+' ? 1 : 0) == std::string::npos;
    if (digits && s.size() > (s[0] == '-' || s[0] == '+' ? 1u : 0u)) return "integer `" + s + "`";
  }
  return "string \"" + s + "\"";
}

template <typename T>
T read_unsigned(const YAML::Node& node, const std::string& path, const char* type_name) {
  // A quoted "5" fails here as a string, not as a number.
  if (!node.IsScalar() || !is_plain(node)) fail(path, "invalid type: " + found(node) + ", expected " + type_name, node);
  std::string_view s = node.Scalar();
  // Besides decimal, a leading '+' and the prefixes 0x and 0o are accepted. from_chars for an
  // unsigned type rejects '-'.
  if (s.starts_with('+')) s.remove_prefix(1);
  int base = 10;
  if (s.starts_with("0x"))
    base = 16, s.remove_prefix(2);
  else if (s.starts_with("0o"))
    base = 8, s.remove_prefix(2);
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // The whole text must be consumed, and something must remain after the prefix: "0x" alone is
  // refused.
  if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return value;
  std::string_view text = node.Scalar();
  // A plain decimal integer that does not fit, such as "-1" or 5000000000 for u32, is an invalid
  // value. Text such as "0x1G" is an invalid type.
  bool integer = !text.empty() && text.find_first_not_of("0123456789", text[0] == '-' || text[0] == '+' ? 1 : 0) ==
                                      std::string_view::npos;
  if (integer || ec == std::errc::result_out_of_range)
    fail(path, "invalid value: integer `" + node.Scalar() + "`, expected " + type_name, node);
  fail(path, "invalid type: " + found(node) + ", expected " + type_name, node);
}

bool read_bool(const YAML::Node& node, const std::string& path) {
  if (node.IsScalar() && is_plain(node)) {
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  fail(path, "invalid type: " + found(node) + ", expected a boolean", node);
}

std::string read_string(const YAML::Node& node, const std::string& path) {
  // Plain ~ and null are refused, while a quoted "null" reads as the string null.
  if (!node.IsScalar() || (is_plain(node) && (node.Scalar() == "~" || node.Scalar() == "null")))
    fail(path, "invalid type: " + found(node) + ", expected a string", node);
  return node.Scalar();
}

char read_char(const YAML::Node& node, const std::string& path) {
  std::string s = read_string(node, path);
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  // The check is for exactly one code point, then for exactly one byte below 0x80. For example,
  // "é" passes the first check and fails the second.
  if (utf8::count_chars(bytes) != 1) fail(path, "invalid value: string \"" + s + "\", expected a character", node);
  // A lone byte of 0x80 or above counts as one character too (the text is
  // only checked for UTF-8 when read from a file).
  if (s.size() != 1 || static_cast<unsigned char>(s[0]) >= 0x80) fail(path, "Only ASCII characters are allowed", node);
  return s[0];
}

Compression read_compression(const YAML::Node& node, const std::string& path) {
  const std::string s = read_string(node, path);
  if (s == "none") return Compression::None;
  if (s == "lz4") return Compression::Lz4;
  // Only the exact lowercase spellings are accepted.
  fail(path, "unknown variant `" + s + "`, expected `none` or `lz4`", node);
}

// A mapping onto a record; keys outside the schema are ignored. (A repeated
// key never gets here: the document is refused as a whole.)
class Record {
 public:
  // The type is checked at construction, so every lookup works on a mapping.
  Record(const YAML::Node& node, std::string path, const char* type_name) : node_(node), path_(std::move(path)) {
    if (!node.IsMap()) fail(path_, "invalid type: " + found(node) + ", expected struct " + type_name, node);
  }

  std::optional<YAML::Node> optional(std::string_view key) const {
    // This is a linear scan, and keys that are not scalars are skipped.
    for (const auto& entry : node_) {
      if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
    }
    return std::nullopt;
  }

  YAML::Node required(std::string_view key) const {
    if (auto value = optional(key)) return *value;
    // A missing key is reported at the enclosing mapping's position.
    fail(path_, "missing field `" + std::string(key) + "`", node_);
  }

  std::string path(std::string_view key) const { return join(path_, key); }

 private:
  YAML::Node node_;
  std::string path_;
};

uint64_t nonzero(uint64_t value, const YAML::Node& node, const std::string& path, const char* why) {
  if (value == 0) fail(path, std::string("invalid value: 0, ") + why, node);
  return value;
}

CsvDataSource read_csv(const YAML::Node& node, const std::string& path) {
  Record r(node, path, "CsvDataSource");
  CsvDataSource csv;
  if (auto v = r.optional("delimiter")) csv.delimiter = read_char(*v, r.path("delimiter"));
  if (auto v = r.optional("double_quote")) csv.double_quote = read_bool(*v, r.path("double_quote"));
  if (auto v = r.optional("escape")) csv.escape = read_char(*v, r.path("escape"));
  if (auto v = r.optional("comment")) {
    // An empty string turns comment lines off: with them on, a record whose
    // first field starts with the character is skipped.
    if (v->IsScalar() && !is_plain(*v) && v->Scalar().empty())
      csv.comment = std::nullopt;
    else
      csv.comment = read_char(*v, r.path("comment"));
  }
  if (auto v = r.optional("header")) csv.header = read_bool(*v, r.path("header"));
  return csv;
}

FreeOidsGenerator read_free_oids(const YAML::Node& node, const std::string& path) {
  Record r(node, path, "FreeOidsGenerator");
  // Each entry is either a two-element sequence [start, end] or a mapping with start and end. File
  // order is kept, and no check relates start to end.
  YAML::Node list = r.required("oids");
  std::string list_path = r.path("oids");
  if (!list.IsSequence()) fail(list_path, "invalid type: " + found(list) + ", expected a sequence", list);
  FreeOidsGenerator generator;
  for (size_t i = 0; i < list.size(); ++i) {
    YAML::Node range = list[i];
    // Entry paths read like oids[2], and elements within an entry read like oids[2][0].
    std::string range_path = list_path + "[" + std::to_string(i) + "]";
    if (range.IsSequence()) {
      if (range.size() != 2) fail(range_path, "invalid length " + std::to_string(range.size()) + ", expected 2", range);
      generator.oids.push_back({read_unsigned<uint32_t>(range[0], range_path + "[0]", "u32"),
                                read_unsigned<uint32_t>(range[1], range_path + "[1]", "u32")});
    } else {
      Record rr(range, range_path, "OidRange");
      generator.oids.push_back({read_unsigned<uint32_t>(rr.required("start"), rr.path("start"), "u32"),
                                read_unsigned<uint32_t>(rr.required("end"), rr.path("end"), "u32")});
    }
  }
  return generator;
}

// Workers beyond the processors this process may use only take turns with
// the reading thread: the default is as many as there are, up to 4.
uint64_t default_threads() {
  cpu_set_t set;
  // If the affinity set cannot be read, the default is 4.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 4;
  // For example, 2 usable processors give 2 and 16 give 4. The clamp also keeps the result at
  // least 1.
  return std::clamp<uint64_t>(static_cast<uint64_t>(CPU_COUNT(&set)), 1, 4);
}

Config read_document(const YAML::Node& root) {
  Config config;
  Record top(root, "", "Config");

  {
    // The general section is required even though each of its fields is optional.
    YAML::Node node = top.required("general");
    Record r(node, "general", "GeneralConfig");
    if (auto v = r.optional("threads")) {
      config.general.threads = read_unsigned<uint64_t>(*v, r.path("threads"), "u64");
    } else {
      config.general.threads = default_threads();
    }
    if (auto v = r.optional("chunk_size"))
      config.general.chunk_size = nonzero(read_unsigned<uint64_t>(*v, r.path("chunk_size"), "u64"), *v,
                                          r.path("chunk_size"), "a chunk must hold at least one record");
    if (auto v = r.optional("checksum")) config.general.checksum = read_bool(*v, r.path("checksum"));
  }

  if (auto node = top.optional("data_source")) {
    Record r(*node, "data_source", "DataSourceConfig");
    // data_source is set even without a csv key, so csv_dialect then falls back to input.
    config.data_source.emplace();
    if (auto v = r.optional("csv")) config.data_source->csv = read_csv(*v, r.path("csv"));
  }
  if (auto node = top.optional("input")) config.input = read_csv(*node, "input");

  {
    YAML::Node node = top.required("output");
    Record r(node, "output", "OutputConfig");
    OutputConfig& out = config.output;
    if (auto v = r.optional("segment_size"))
      out.segment_size = nonzero(read_unsigned<uint64_t>(*v, r.path("segment_size"), "u64"), *v, r.path("segment_size"),
                                 "a segment must hold at least one page");
    if (auto v = r.optional("fill_factor")) out.fill_factor = read_unsigned<uint64_t>(*v, r.path("fill_factor"), "u64");
    if (auto v = r.optional("toast_max_chunk_size")) {
      std::string path = r.path("toast_max_chunk_size");
      uint64_t size =
          nonzero(read_unsigned<uint64_t>(*v, path, "u64"), *v, path, "a TOAST chunk must hold at least one byte");
      // Accepted for older configurations; the chunk size is fixed.
      if (size != kToastMaxChunkSize)
        fail(path, "invalid value: " + std::to_string(size) + ", the server reads TOAST chunks of exactly 1996 bytes",
             *v);
      out.toast_max_chunk_size = size;
    }
    if (auto v = r.optional("toast_min_chunk"))
      out.toast_min_chunk = read_unsigned<uint64_t>(*v, r.path("toast_min_chunk"), "u64");
    // oid is required, so the first entry of the table below is always set.
    out.oid = read_unsigned<uint32_t>(r.required("oid"), r.path("oid"), "u32");
    if (auto v = r.optional("toast_oid")) out.toast_oid = read_unsigned<uint32_t>(*v, r.path("toast_oid"), "u32");
    if (auto v = r.optional("lob_oid")) out.lob_oid = read_unsigned<uint32_t>(*v, r.path("lob_oid"), "u32");
    if (auto v = r.optional("lob_columns")) {
      if (!v->IsSequence()) fail(r.path("lob_columns"), "invalid type: " + found(*v) + ", expected a sequence", *v);
      for (size_t i = 0; i < v->size(); ++i)
        out.lob_columns.push_back(read_string((*v)[i], r.path("lob_columns") + "[" + std::to_string(i) + "]"));
    }
    if (auto v = r.optional("lob_bytes_limit"))
      out.lob_bytes_limit = read_unsigned<uint64_t>(*v, r.path("lob_bytes_limit"), "u64");
    if (auto v = r.optional("visibility_map")) out.visibility_map = read_bool(*v, r.path("visibility_map"));
    if (auto v = r.optional("compression")) out.compression = read_compression(*v, r.path("compression"));
    // Each node names the files of one relation: two equal ones would have two
    // writers truncate and fill the same file.
    const struct {
      const char* key;
      std::optional<uint32_t> node;
    } nodes[] = {{"oid", out.oid}, {"toast_oid", out.toast_oid}, {"lob_oid", out.lob_oid}};
    for (size_t i = 0; i < std::size(nodes); ++i) {
      for (size_t j = i + 1; j < std::size(nodes); ++j) {
        if (nodes[i].node && nodes[i].node == nodes[j].node)
          fail(r.path(nodes[j].key),
               "invalid value: " + std::to_string(*nodes[j].node) + ", the same file node as " + r.path(nodes[i].key) +
                   " (each relation needs files of its own)",
               *r.optional(nodes[j].key));
      }
    }
  }

  {
    YAML::Node node = top.required("table");
    Record r(node, "table", "TableConfig");
    config.table.name = read_string(r.required("name"), r.path("name"));
    YAML::Node fields = r.required("fields");
    std::string fields_path = r.path("fields");
    // The column order of the mapping becomes the order of table.fields.
    if (!fields.IsMap()) fail(fields_path, "invalid type: " + found(fields) + ", expected a map", fields);
    // The server's limit; a tuple header cannot describe more (t_hoff is one
    // byte, natts eleven bits), so such rows would be written wrong.
    if (fields.size() > kMaxColumns)
      fail(fields_path,
           "invalid length " + std::to_string(fields.size()) + ", expected at most " + std::to_string(kMaxColumns) +
               " columns",
           fields);
    for (const auto& entry : fields) {
      std::string name = read_string(entry.first, fields_path);
      std::string type_string = read_string(entry.second, join(fields_path, name));
      auto parsed = parse_type_string(type_string);
      // A bad type string is reported at its value, under the column's path.
      if (!parsed) fail(join(fields_path, name), parsed.error().message(), entry.second);
      config.table.fields.push_back(Column{std::move(name), std::move(parsed->type), parsed->not_null});
    }
  }

  if (auto v = top.optional("lob_free_oids")) config.lob_free_oids = read_string(*v, "lob_free_oids");
  if (auto v = top.optional("lob_free_oids_vec")) config.lob_free_oids_vec = read_free_oids(*v, "lob_free_oids_vec");
  return config;
}

// Exactly one document without repeated keys, or the reader's message.
std::expected<YAML::Node, ErrorPtr> load_single_document(const std::string& text) {
  // The reader's error text is wrapped as a MessageError.
  auto document = yaml::load_single_document(text);
  if (!document) return std::unexpected(make_error<MessageError>(std::move(document.error())));
  return std::move(*document);
}

}  // namespace

std::expected<Config, ErrorPtr> parse_config_text(const std::string& text) {
  auto document = load_single_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  // Only ConfigFailure and yaml-cpp exceptions are caught and turned into errors.
  try {
    return read_document(*document);
  } catch (const ConfigFailure& f) {
    return std::unexpected(make_error<MessageError>(f.text));
  } catch (const YAML::Exception& e) {
    // yaml-cpp exceptions carry their own mark, which gives the position.
    return std::unexpected(make_error<MessageError>(e.msg + position(e.mark)));
  }
}

std::expected<FreeOidsGenerator, ErrorPtr> parse_free_oids_text(const std::string& text) {
  auto document = load_single_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  try {
    return read_free_oids(*document, "");
  } catch (const ConfigFailure& f) {
    return std::unexpected(make_error<MessageError>(f.text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(make_error<MessageError>(e.msg + position(e.mark)));
  }
}

std::expected<Config, Error> read_config(const std::string& path) {
  // read(2) reports what a stream hides: a directory fails with EISDIR instead
  // of reading as an empty text.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open is wrapped as ReadCfg with the OS error.
  if (fd < 0) return std::unexpected(Error::read_cfg(path, make_error<OsError>(errno)));
  std::string text;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      const int code = errno;
      ::close(fd);
      return std::unexpected(Error::read_cfg(path, make_error<OsError>(code)));
    }
    // A zero-byte read ends the file.
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  // The whole file must be valid UTF-8 before any parsing starts.
  if (!utf8::is_valid_utf8({reinterpret_cast<const uint8_t*>(text.data()), text.size()}))
    return std::unexpected(Error::read_cfg(path, make_error<MessageError>("stream did not contain valid UTF-8")));
  auto config = parse_config_text(text);
  // A parse failure keeps the full text along with the reader's error.
  if (!config) return std::unexpected(Error::parse_config(std::move(text), std::move(config.error())));
  return std::move(*config);
}

bool is_lob_column(const OutputConfig& output, std::string_view column_name) {
  // The match is exact and case-sensitive.
  return std::find(output.lob_columns.begin(), output.lob_columns.end(), column_name) != output.lob_columns.end();
}

std::expected<CsvDataSource, Error> csv_dialect(const Config& config) {
  // data_source.csv takes precedence when both it and input are set.
  if (config.data_source && config.data_source->csv) return *config.data_source->csv;
  if (config.input) return *config.input;
  return std::unexpected(Error::settings_not_found("CSV"));
}

}  // namespace plank
