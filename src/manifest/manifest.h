#pragma once

// The completion manifest a successful load leaves in its output directory
// (plank-manifest.yaml): what was written, so the files can be checked and
// placed later. Its presence means the load finished and every file is on
// stable storage.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/chain.h"

namespace plank {

inline constexpr std::string_view kManifestFileName = "plank-manifest.yaml";
inline constexpr std::string_view kManifestTmpFileName = "plank-manifest.yaml.tmp";

struct ManifestFile {
  std::string name;  // file name inside the output directory, e.g. "16384_vm.1"
  std::string fork;  // "main" or "vm"
  uint64_t segment = 0;
  uint64_t size = 0;  // bytes
  uint64_t pages = 0;

  bool operator==(const ManifestFile&) const = default;
};

struct ManifestRelation {
  std::string role;  // "table", "toast" or "large_objects"
  uint32_t node = 0;
  std::vector<ManifestFile> files;  // main fork segments first, then vm

  bool operator==(const ManifestRelation&) const = default;
};

struct Manifest {
  uint64_t format = 1;
  std::string plank_version, table;
  uint64_t segment_size = 0;  // pages per segment file
  bool checksums = false;
  uint64_t rows = 0, toast_values = 0, large_objects = 0;
  std::vector<ManifestRelation> relations;

  bool operator==(const Manifest&) const = default;
};

class ManifestError final : public ErrorBase {
 public:
  enum class Kind : uint8_t {
    Invalid,  // not a manifest this plank wrote; the cause says where and why
    Missing,  // no manifest: the load did not finish, or never ran there
    Read,
    Write,
  };

  // `path` is the manifest file; empty for text that came from no file.
  ManifestError(Kind kind, std::filesystem::path path, ErrorPtr source = nullptr)
      : kind_(kind), path_(std::move(path)), source_(std::move(source)) {}

  Kind kind() const { return kind_; }
  std::string message() const override;
  const ErrorBase* cause() const override { return source_.get(); }

 private:
  Kind kind_;
  std::filesystem::path path_;
  ErrorPtr source_;
};

// The manifest as the load writes it: keys in a fixed order, one line per file.
std::string to_yaml(const Manifest& manifest);

// Strict: unknown, missing or repeated keys, values of the wrong type and
// file lists no load writes (names other than the node's own, gaps in the
// segments, sizes that are not the pages') are Invalid errors naming the key.
std::expected<Manifest, ErrorPtr> parse_manifest(std::string_view text);

// Writes dir/plank-manifest.yaml atomically and durably: a temporary file,
// fdatasync, rename, fsync of the directory.
std::expected<void, ErrorPtr> write_manifest(const std::filesystem::path& dir, const Manifest& manifest);

// dir/plank-manifest.yaml, parsed; Missing when there is none.
std::expected<Manifest, ErrorPtr> read_manifest(const std::filesystem::path& dir);

}  // namespace plank
