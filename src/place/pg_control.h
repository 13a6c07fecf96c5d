// The server's control file (global/pg_control) as PostgreSQL 15 writes it on
// x86-64: the fields that decide whether a load's files can be placed.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace plank {

inline constexpr uint32_t kPgControlVersion15 = 1300;

// DBState values.
inline constexpr uint32_t kDbShutdowned = 1;

struct ControlFile {
  uint32_t pg_control_version = 0;
  uint32_t catalog_version = 0;
  uint32_t state = 0;
  uint32_t block_size = 0;     // blcksz
  uint32_t segment_pages = 0;  // relseg_size
  uint32_t data_checksum_version = 0;
};

// CRC-32C (Castagnoli), as the server checksums its control file.
uint32_t crc32c(std::span<const unsigned char> bytes);

// Checks the file's CRC and version; the text says what is wrong.
std::expected<ControlFile, std::string> parse_pg_control(std::span<const unsigned char> bytes);

// The cluster state as pg_controldata names it ("shut down", "in production").
std::string_view db_state_name(uint32_t state);

}  // namespace plank
