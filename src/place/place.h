// place_files: puts the files of a finished load in place of an empty table's
// files in a stopped server's data directory, after checking everything that
// can be checked while the server is down, and never over data.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/chain.h"
#include "manifest/manifest.h"

namespace plank {

struct PlaceRequest {
  std::filesystem::path out_dir;     // where insert_values wrote the files and the manifest
  std::filesystem::path pgdata;      // the stopped server's data directory
  std::optional<uint32_t> lob_node;  // pg_largeobject's file node in the table's database
  bool move = false;                 // rename instead of copy when on the same file system
};

// Receives the SQL to run once the server is started. It is called after
// every check and once every file is ready under a temporary name, before
// any file of the server is replaced: when it fails, nothing is placed.
using EmitSql = std::function<std::expected<void, ErrorPtr>(std::string_view sql)>;

// Every refusal is an error naming what was found; PGDATA is then unchanged.
std::expected<void, ErrorPtr> place_files(const Config& config, const PlaceRequest& request, const EmitSql& emit);

// Whether the manifest describes a load of this configuration's table and
// nodes, and lists well-formed files only (plain names in the layout that
// insert_values writes). The text names the first problem.
std::expected<void, std::string> check_manifest(const Config& config, const Manifest& manifest);

// The statements to run after the server is started: checks that the named
// table is the one the files were placed for and holds the manifest's row
// count, rebuilds the TOAST index, registers the large objects, analyzes.
struct PlacedInto {
  uint32_t database_oid = 0;
  std::optional<uint32_t> lob_node;  // set when large objects are registered
};
std::string after_placement_sql(const Config& config, const Manifest& manifest, const PlacedInto& placed);

// Printed on standard error after a successful placement.
inline constexpr std::string_view kBypassedWalWarning =
    "warning: the placed files bypassed the write-ahead log: standbys and base backups taken before now do not "
    "contain these rows; re-clone every standby and take a new base backup";

}  // namespace plank
