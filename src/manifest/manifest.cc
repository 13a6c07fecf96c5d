/*
 * Reads, checks and writes the completion manifest as YAML. Writing runs through to_yaml and then
 * write_manifest's temporary-file-and-rename sequence. Reading runs read_manifest → parse_manifest
 * → load_document → read_document: Fields and the typed readers check each key, then check_files
 * checks each relation's list of files. Inside the parse every problem is thrown, either as a
 * Failure or as a yaml-cpp exception, and parse_manifest turns both into an Invalid ManifestError.
 * read_manifest then wraps that error again with the file's path.
 */
#include "manifest/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>

#include "sys/unique_fd.h"
#include "sys/write_all.h"
#include "yaml/document.h"

namespace plank {

// The quoted path is left out only for Invalid with an empty path, which is the case for text
// given straight to parse_manifest. The other kinds always name the file.
std::string ManifestError::message() const {
  const std::string quoted = "\"" + path_.string() + "\"";
  switch (kind_) {
    case Kind::Invalid: return path_.empty() ? "invalid manifest" : "invalid manifest " + quoted;
    case Kind::Missing: return "no manifest " + quoted + ": no load into this directory has finished";
    case Kind::Read: return "cannot read manifest " + quoted;
    case Kind::Write: return "cannot write manifest " + quoted;
  }
  // Reached only if kind_ holds a value outside the four enumerators.
  return {};
}

namespace {

// Every file's size must be exactly pages × 8192. For example, a full segment of 131072 pages is
// 1073741824 bytes.
constexpr uint64_t kPageSize = 8192;
// Heap blocks one visibility-map page covers: 2 bits each in the 8168 bytes
// after the page header.
constexpr uint64_t kHeapBlocksPerMapPage = (kPageSize - 24) * 4;
// Far above what any load writes (one line of about 80 bytes per file), low
// enough that a wrong file cannot exhaust memory.
constexpr uint64_t kMaxManifestBytes = 256ull << 20;

// The order here is the order relations must appear in. read_document compares indexes into this
// array, so reordering it changes which documents are accepted.
constexpr std::array<std::string_view, 3> kRoles = {"table", "toast", "large_objects"};

// yaml-cpp reports problems by throwing; nothing escapes this file.
struct Failure {
  // Holds the complete message, with the dotted key path in front and, when a node was given, its
  // position behind.
  std::string text;
};

using yaml::join;
using yaml::position;

// At the top level the path is empty, so the message starts with the bare text, for example
// "expected a mapping". The position comes from the node's mark.
[[noreturn]] void fail(const std::string& path, const std::string& what, const YAML::Node& node) {
  throw Failure{(path.empty() ? what : path + ": " + what) + position(node.Mark())};
}

// Carries no position. check_files uses it because by then the values sit in structs and no longer
// have nodes.
[[noreturn]] void fail(const std::string& path, const std::string& what) { throw Failure{path + ": " + what}; }

// The one document: no key twice in any mapping, and no alias (never written,
// and the one way a small text could expand into a large document).
YAML::Node load_document(const std::string& text) {
  // The loader's own refusals are rethrown as Failure with the loader's text unchanged. The tests
  // show these cover empty text, a second document, an alias and a key given twice.
  auto document = yaml::load_single_document(text, {.allow_aliases = false});
  if (!document) throw Failure{std::move(document.error())};
  return std::move(*document);
}

// A mapping's entries by key, checked against the keys it must have (all of
// them, no others).
class Fields {
 public:
  // Unknown keys are reported first, in document order. Missing keys come next, in the order of
  // `keys`. Duplicate keys never reach this point because load_document refuses them.
  Fields(const YAML::Node& node, std::string path, std::initializer_list<std::string_view> keys)
      : node_(node), path_(std::move(path)) {
    if (!node.IsMap()) fail(path_, "expected a mapping", node);
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) fail(path_, "expected a scalar key", entry.first);
      const std::string& key = entry.first.Scalar();
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) fail(path_, "unknown key `" + key + "`", entry.first);
    }
    // A missing key yields an invalid node, which converts to false.
    for (std::string_view key : keys)
      if (!node[std::string(key)]) fail(path_, "missing key `" + std::string(key) + "`", node);
  }

  YAML::Node operator[](std::string_view key) const { return node_[std::string(key)]; }
  // Builds the dotted path used in messages. For example, "relations[1]" and "node" give
  // "relations[1].node", and at the top level the key stands alone.
  std::string path(std::string_view key) const { return join(path_, key); }

 private:
  YAML::Node node_;
  std::string path_;
};

// yaml-cpp gives unquoted scalars the tag "?". Checking for it makes "1000" in quotes fail as an
// integer and keeps a quoted "true" from being read as a bool.
bool is_plain(const YAML::Node& node) { return node.Tag() == "?"; }

// Unsigned decimal digits, no sign, no leading zero (YAML 1.1 reads 010 as 8).
uint64_t read_unsigned(const YAML::Node& node, const std::string& path, uint64_t max = UINT64_MAX) {
  if (!node.IsScalar() || !is_plain(node)) fail(path, "expected an unsigned integer", node);
  const std::string& s = node.Scalar();
  uint64_t value = 0;
  // from_chars stops at the first non-digit. The checks that follow decide the format, so "-1",
  // "0x10" and "1e3" are reported as wrong text, not as a range error.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  const bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || (s.size() > 1 && s[0] == '0') || end != s.data() + s.size())
    fail(path, "expected an unsigned integer, found \"" + s + "\"", node);
  // Overflow is judged only after the text is known to be digits. For example,
  // 18446744073709551616 overflows from_chars, and node 4294967296 exceeds the UINT32_MAX cap.
  if (ec == std::errc::result_out_of_range || value > max)
    fail(path, "integer " + s + " is out of range (at most " + std::to_string(max) + ")", node);
  return value;
}

// Only the plain spellings true and false are accepted. yes, True and a quoted "true" all fail.
bool read_bool(const YAML::Node& node, const std::string& path) {
  if (node.IsScalar() && is_plain(node)) {
    if (node.Scalar() == "true") return true;
    if (node.Scalar() == "false") return false;
  }
  fail(path, "expected true or false", node);
}

std::string read_string(const YAML::Node& node, const std::string& path) {
  // A plain ~ or an empty value is YAML's null, not a text.
  const bool null = is_plain(node) && (node.Scalar().empty() || node.Scalar() == "~" || node.Scalar() == "null");
  // Quoted scalars are never null, even "" or "~". This is why to_yaml quotes every free-text
  // value.
  if (!node.IsScalar() || null) fail(path, "expected a string", node);
  return node.Scalar();
}

// For example, node 16384 with fork vm and segment 1 gives "16384_vm.1", while main segment 0
// gives plain "16384".
std::string expected_name(uint32_t node, std::string_view fork, uint64_t segment) {
  std::string name = std::to_string(node);
  if (fork == "vm") name += "_vm";
  if (segment > 0) name += "." + std::to_string(segment);
  return name;
}

// The files of one relation as a load writes them: for each fork, segments
// 0, 1, ... in order, each full but the last; the main fork first; a map only
// beside main pages, with one map page per 32672 heap pages.
void check_files(const ManifestRelation& relation, uint64_t segment_size, const std::string& path) {
  // Index 0 is the main fork and index 1 the visibility map. Each counter tracks its own fork.
  uint64_t fork_pages[2] = {0, 0};
  uint64_t next_segment[2] = {0, 0};
  bool last_full[2] = {true, true};
  int current = 0;
  for (size_t i = 0; i < relation.files.size(); ++i) {
    const ManifestFile& file = relation.files[i];
    const std::string file_path = path + "[" + std::to_string(i) + "]";
    const int fork = file.fork == "main" ? 0 : file.fork == "vm" ? 1 : -1;
    if (fork < 0) fail(file_path + ".fork", "expected main or vm, found \"" + file.fork + "\"");
    // current starts at main and may only rise, so a main file after any vm file fails here,
    // before its segment is checked.
    if (fork < current) fail(file_path, "a main fork file after the visibility map's files");
    current = fork;
    if (file.segment != next_segment[fork])
      fail(file_path + ".segment",
           "expected segment " + std::to_string(next_segment[fork]) + ", found " + std::to_string(file.segment));
    // Tested after the segment number, so a short segment followed by the next number fails with
    // this message and not with a gap.
    if (!last_full[fork]) fail(file_path, "a segment after a segment with fewer than segment_size pages");
    const std::string name = expected_name(relation.node, file.fork, file.segment);
    if (file.name != name) fail(file_path + ".name", "expected \"" + name + "\", found \"" + file.name + "\"");
    // A file must hold at least one page and at most one full segment.
    if (file.pages == 0 || file.pages > segment_size)
      fail(file_path + ".pages",
           "expected 1 to " + std::to_string(segment_size) + " pages, found " + std::to_string(file.pages));
    if (file.size != file.pages * kPageSize)
      fail(file_path + ".size", "expected " + std::to_string(file.pages * kPageSize) + " bytes for " +
                                    std::to_string(file.pages) + " pages, found " + std::to_string(file.size));
    fork_pages[fork] += file.pages;
    ++next_segment[fork];
    last_full[fork] = file.pages == segment_size;
  }
  // The map check runs only when vm pages exist. A relation with main pages and no map, or with no
  // files, passes. For example, 131073 main pages need (131073 + 32671) / 32672 = 5 map pages.
  if (fork_pages[1] != 0) {
    const uint64_t map_pages = (fork_pages[0] + kHeapBlocksPerMapPage - 1) / kHeapBlocksPerMapPage;
    if (fork_pages[1] != map_pages)
      fail(path, std::to_string(fork_pages[0]) + " main pages need " + std::to_string(map_pages) +
                     " visibility map pages, found " + std::to_string(fork_pages[1]));
  }
}

Manifest read_document(const YAML::Node& root) {
  // The path is empty, so top-level errors name just the key, for example "rows: ...".
  Fields top(root, "",
             {"format", "plank_version", "table", "segment_size", "checksums", "rows", "toast_values", "large_objects",
              "relations"});
  Manifest manifest;
  manifest.format = read_unsigned(top["format"], top.path("format"));
  // The format is checked right after it is read, so a newer format is reported as unsupported
  // before any other field is checked.
  if (manifest.format != 1)
    fail(top.path("format"),
         "unsupported manifest format " + std::to_string(manifest.format) + " (this plank reads format 1)",
         top["format"]);
  manifest.plank_version = read_string(top["plank_version"], top.path("plank_version"));
  manifest.table = read_string(top["table"], top.path("table"));
  manifest.segment_size = read_unsigned(top["segment_size"], top.path("segment_size"));
  // A segment_size of 0 would otherwise surface as every file failing its page range. Here it is
  // reported once, at its own key.
  if (manifest.segment_size == 0) fail(top.path("segment_size"), "must not be 0", top["segment_size"]);
  manifest.checksums = read_bool(top["checksums"], top.path("checksums"));
  manifest.rows = read_unsigned(top["rows"], top.path("rows"));
  manifest.toast_values = read_unsigned(top["toast_values"], top.path("toast_values"));
  manifest.large_objects = read_unsigned(top["large_objects"], top.path("large_objects"));

  const YAML::Node relations = top["relations"];
  if (!relations.IsSequence()) fail(top.path("relations"), "expected a sequence", relations);
  // Role indexes must strictly rise. Each role appears at most once and any may be skipped, so
  // table followed by large_objects passes. The table role itself is required below.
  size_t next_role = 0;
  for (size_t r = 0; r < relations.size(); ++r) {
    const std::string path = "relations[" + std::to_string(r) + "]";
    Fields fields(relations[r], path, {"role", "node", "files"});
    ManifestRelation relation;
    relation.role = read_string(fields["role"], fields.path("role"));
    auto role = std::find(kRoles.begin(), kRoles.end(), relation.role);
    if (role == kRoles.end())
      fail(fields.path("role"), "expected table, toast or large_objects, found \"" + relation.role + "\"",
           fields["role"]);
    const size_t index = static_cast<size_t>(role - kRoles.begin());
    if (index < next_role)
      fail(fields.path("role"), "relation " + relation.role + " repeated or out of order (table, toast, large_objects)",
           fields["role"]);
    next_role = index + 1;
    // The cast cannot drop bits because the reader caps the value at UINT32_MAX.
    relation.node = static_cast<uint32_t>(read_unsigned(fields["node"], fields.path("node"), UINT32_MAX));

    const YAML::Node files = fields["files"];
    if (!files.IsSequence()) fail(fields.path("files"), "expected a sequence", files);
    for (size_t f = 0; f < files.size(); ++f) {
      Fields file(files[f], fields.path("files") + "[" + std::to_string(f) + "]",
                  {"name", "fork", "segment", "size", "pages"});
      // The braced list is evaluated left to right, so errors follow the member order name, fork,
      // segment, size, pages.
      relation.files.push_back(ManifestFile{
          read_string(file["name"], file.path("name")), read_string(file["fork"], file.path("fork")),
          read_unsigned(file["segment"], file.path("segment")), read_unsigned(file["size"], file.path("size")),
          read_unsigned(file["pages"], file.path("pages"))});
    }
    // Runs only after every file of the relation has passed its type checks, so the structural
    // errors see whole values.
    check_files(relation, manifest.segment_size, fields.path("files"));
    manifest.relations.push_back(std::move(relation));
  }
  // Since roles are ordered, the table relation is present exactly when it comes first.
  if (manifest.relations.empty() || manifest.relations.front().role != "table")
    fail(top.path("relations"), "the table's relation is missing", relations);
  return manifest;
}

ErrorPtr os_error(ManifestError::Kind kind, const std::filesystem::path& path, int code) {
  return make_error<ManifestError>(kind, path, make_error<OsError>(code));
}

}  // namespace

// Keys are written in a fixed order. plank_version, table and file names are double-quoted, so any
// text, such as "true", "~", "" or "a: b", reads back as the same string. role and fork are left
// plain.
std::string to_yaml(const Manifest& manifest) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "format" << YAML::Value << manifest.format;
  out << YAML::Key << "plank_version" << YAML::Value << YAML::DoubleQuoted << manifest.plank_version;
  out << YAML::Key << "table" << YAML::Value << YAML::DoubleQuoted << manifest.table;
  out << YAML::Key << "segment_size" << YAML::Value << manifest.segment_size;
  out << YAML::Key << "checksums" << YAML::Value << manifest.checksums;
  out << YAML::Key << "rows" << YAML::Value << manifest.rows;
  out << YAML::Key << "toast_values" << YAML::Value << manifest.toast_values;
  out << YAML::Key << "large_objects" << YAML::Value << manifest.large_objects;
  out << YAML::Key << "relations" << YAML::Value << YAML::BeginSeq;
  for (const ManifestRelation& relation : manifest.relations) {
    out << YAML::BeginMap;
    out << YAML::Key << "role" << YAML::Value << relation.role;
    out << YAML::Key << "node" << YAML::Value << relation.node;
    out << YAML::Key << "files" << YAML::Value;
    // One line per file, and [] for none.
    if (relation.files.empty()) out << YAML::Flow;
    out << YAML::BeginSeq;
    for (const ManifestFile& file : relation.files) {
      out << YAML::Flow << YAML::BeginMap;
      out << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << file.name;
      out << YAML::Key << "fork" << YAML::Value << file.fork;
      out << YAML::Key << "segment" << YAML::Value << file.segment;
      out << YAML::Key << "size" << YAML::Value << file.size;
      out << YAML::Key << "pages" << YAML::Value << file.pages;
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  // A trailing newline ends the document. The tests compare the text byte for byte against the
  // expected output.
  return std::string(out.c_str()) + "\n";
}

std::expected<Manifest, ErrorPtr> parse_manifest(std::string_view text) {
  // The path is empty because no file is known here. read_manifest adds the path afterwards.
  auto invalid = [](std::string detail) {
    return std::unexpected(make_error<ManifestError>(ManifestError::Kind::Invalid, std::filesystem::path(),
                                                     make_error<MessageError>(std::move(detail))));
  };
  try {
    return read_document(load_document(std::string(text)));
  } catch (const Failure& f) {
    return invalid(f.text);
  } catch (const YAML::Exception& e) {
    // Syntax errors from the parser, such as "format: [1", arrive as YAML::Exception with their
    // own mark.
    return invalid(e.msg + position(e.mark));
  }
}

std::expected<void, ErrorPtr> write_manifest(const std::filesystem::path& dir, const Manifest& manifest) {
  const std::filesystem::path path = dir / kManifestFileName;
  const std::string tmp_name(kManifestTmpFileName);
  const std::string text = to_yaml(manifest);
  // All later steps work relative to this descriptor, so the temporary file, the rename and the
  // final fsync all touch the same directory.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return std::unexpected(os_error(ManifestError::Kind::Write, path, errno));
  // Removes the temporary name before reporting. It is not used after the rename, because the
  // temporary name no longer exists then.
  auto failed = [&](int code) {
    ::unlinkat(dir_fd.get(), tmp_name.c_str(), 0);
    return std::unexpected(os_error(ManifestError::Kind::Write, path, code));
  };
  // Created new, so that a link left under the temporary name is never followed.
  if (::unlinkat(dir_fd.get(), tmp_name.c_str(), 0) != 0 && errno != ENOENT) return failed(errno);
  UniqueFd fd(::openat(dir_fd.get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return failed(errno);
  if (int err = write_all(fd.get(), text)) return failed(err);
  // The data is made durable before the rename, so the manifest name never points at text not yet
  // on storage.
  if (::fdatasync(fd.get()) != 0) return failed(errno);
  // Errors reported at close count as write failures, and the temporary file is removed.
  if (int err = fd.close()) return failed(err);
  // Replaces any earlier manifest in one step, so readers see either the old text or the new one.
  if (::renameat(dir_fd.get(), tmp_name.c_str(), dir_fd.get(), path.filename().c_str()) != 0) return failed(errno);
  // The directory fsync makes the rename itself durable. Once it succeeds, the manifest's presence
  // can be relied on.
  if (::fsync(dir_fd.get()) != 0) return std::unexpected(os_error(ManifestError::Kind::Write, path, errno));
  return {};
}

std::expected<Manifest, ErrorPtr> read_manifest(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kManifestFileName;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is its own kind, meaning no load into this directory has finished, and it
    // carries no OS cause.
    if (errno == ENOENT) return std::unexpected(make_error<ManifestError>(ManifestError::Kind::Missing, path));
    return std::unexpected(os_error(ManifestError::Kind::Read, path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(ManifestError::Kind::Read, path, errno));
  // A directory or other non-regular entry opens fine but is reported as Read with "not a regular
  // file".
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        make_error<ManifestError>(ManifestError::Kind::Read, path, make_error<MessageError>("not a regular file")));
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<uint64_t>(st.st_size) > kMaxManifestBytes)
    return std::unexpected(make_error<ManifestError>(
        ManifestError::Kind::Invalid, path,
        make_error<MessageError>("file of " + std::to_string(st.st_size) + " bytes, larger than any manifest")));
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(ManifestError::Kind::Read, path, errno));
    if (n == 0) break;  // shrank meanwhile: the parser sees what is there
    done += static_cast<size_t>(n);
  }
  // Drops any tail left unread when the file shrank while being read.
  text.resize(done);
  auto manifest = parse_manifest(text);
  if (!manifest) {
    // Named with the file it came from.
    const ErrorBase* detail = manifest.error()->cause();
    return std::unexpected(make_error<ManifestError>(ManifestError::Kind::Invalid, path,
                                                     make_error<MessageError>(detail ? detail->message() : "")));
  }
  return manifest;
}

}  // namespace plank
