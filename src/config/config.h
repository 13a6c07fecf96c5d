// The YAML configuration file, read once before any command runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "types/pg_type.h"

namespace plank {

struct GeneralConfig {
  uint64_t threads = 4;
  uint64_t chunk_size = 80;
  bool checksum = true;
};

struct CsvDataSource {
  char delimiter = ';';
  bool double_quote = false;
  char escape = '\\';
  // Lines starting with it are skipped; `comment: ""` turns comments off.
  std::optional<char> comment = '#';
  // Whether the first record is a header line (never loaded).
  bool header = true;

  bool operator==(const CsvDataSource&) const = default;
};

struct DataSourceConfig {
  std::optional<CsvDataSource> csv;
};

// How values that go out of line are stored (output.compression).
enum class Compression : uint8_t {
  None,  // as they are
  Lz4,   // LZ4-compressed when that makes them shorter, as the server does
};

struct OutputConfig {
  uint64_t segment_size = 131072;
  uint64_t fill_factor = 100;
  std::optional<uint64_t> toast_max_chunk_size;
  uint64_t toast_min_chunk = 128;
  uint32_t oid = 0;
  std::optional<uint32_t> toast_oid;
  std::optional<uint32_t> lob_oid;
  std::vector<std::string> lob_columns;
  std::optional<uint64_t> lob_bytes_limit;
  // Whether each relation gets its visibility-map fork (every page all-visible
  // and all-frozen), so the server need not scan the table to learn it.
  bool visibility_map = true;
  Compression compression = Compression::None;
};

struct TableConfig {
  std::string name;
  std::vector<Column> fields;  // in file order
};

struct OidRange {
  uint32_t start;
  uint32_t end;  // inclusive; start > end is an empty range

  bool operator==(const OidRange&) const = default;
};

struct FreeOidsGenerator {
  std::vector<OidRange> oids;
};

struct Config {
  GeneralConfig general;
  std::optional<DataSourceConfig> data_source;
  std::optional<CsvDataSource> input;
  OutputConfig output;
  TableConfig table;
  std::optional<std::filesystem::path> lob_free_oids;
  std::optional<FreeOidsGenerator> lob_free_oids_vec;
};

// Reads and checks the file at `path` (ReadCfg or ParseConfig on failure).
// `path` is reported exactly as given.
std::expected<Config, Error> read_config(const std::string& path);

// Parses a configuration text; on failure the reader's message (with its
// position where known), to be wrapped into ParseConfig by the caller.
std::expected<Config, ErrorPtr> parse_config_text(const std::string& text);

// Parses a YAML document holding a FreeOidsGenerator mapping (the free large
// object identifier file).
std::expected<FreeOidsGenerator, ErrorPtr> parse_free_oids_text(const std::string& text);

// Whether the column of that name is stored as large objects (listed in
// output.lob_columns).
bool is_lob_column(const OutputConfig& output, std::string_view column_name);

// data_source.csv, else input, else SettingsNotFound("CSV").
std::expected<CsvDataSource, Error> csv_dialect(const Config& config);

}  // namespace plank
