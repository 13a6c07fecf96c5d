/*
 * Reads a server control file's fields at fixed offsets, after checking its length, then its
 * version, then its CRC-32C over every byte before the stored CRC.
 */
#include "place/pg_control.h"

#include <array>
#include <cstring>

namespace plank {

namespace {

// Offsets in ControlFileData (catalog/pg_control.h, PostgreSQL 15, 8-byte
// alignment of int64 and double). The CRC covers every byte before it.
constexpr size_t kVersionOffset = 8;
constexpr size_t kCatalogVersionOffset = 12;
constexpr size_t kStateOffset = 16;
constexpr size_t kBlockSizeOffset = 216;
constexpr size_t kSegmentPagesOffset = 220;
constexpr size_t kDataChecksumVersionOffset = 252;
// The CRC covers bytes 0 to 287 and is stored in bytes 288 to 291, so a file must have at least
// 292 bytes.
constexpr size_t kCrcOffset = 288;

// Builds the byte table bit by bit, least significant bit first, with the reflected generator
// constant; entry i is what byte value i contributes to the running CRC.
constexpr std::array<uint32_t, 256> crc32c_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}

// memcpy allows an unaligned read and keeps the host's byte order, which matches a file written on
// the same kind of machine.
uint32_t read_u32(std::span<const unsigned char> bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

}  // namespace

uint32_t crc32c(std::span<const unsigned char> bytes) {
  static constexpr std::array<uint32_t, 256> kTable = crc32c_table();
  // The register starts all ones and is inverted at the end, so an empty input gives 0.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::expected<ControlFile, std::string> parse_pg_control(std::span<const unsigned char> bytes) {
  // Length is checked before any field is read, so every read below stays inside the buffer.
  if (bytes.size() < kCrcOffset + 4)
    return std::unexpected("it has " + std::to_string(bytes.size()) + " bytes, too short for a control file");
  ControlFile control;
  control.pg_control_version = read_u32(bytes, kVersionOffset);
  // The version is checked before the CRC, so a file of another format is reported by its version
  // rather than as damaged.
  if (control.pg_control_version != kPgControlVersion15)
    return std::unexpected("its version is " + std::to_string(control.pg_control_version) + ", not " +
                           std::to_string(kPgControlVersion15) + " (PostgreSQL 15)");
  uint32_t stored = read_u32(bytes, kCrcOffset);
  uint32_t computed = crc32c(bytes.first(kCrcOffset));
  if (stored != computed) return std::unexpected("its CRC does not match its contents (the file is damaged)");
  control.catalog_version = read_u32(bytes, kCatalogVersionOffset);
  control.state = read_u32(bytes, kStateOffset);
  control.block_size = read_u32(bytes, kBlockSizeOffset);
  control.segment_pages = read_u32(bytes, kSegmentPagesOffset);
  control.data_checksum_version = read_u32(bytes, kDataChecksumVersionOffset);
  return control;
}

std::string_view db_state_name(uint32_t state) {
  switch (state) {
    case 0: return "starting up";
    case 1: return "shut down";
    case 2: return "shut down in recovery";
    case 3: return "shutting down";
    case 4: return "in crash recovery";
    case 5: return "in archive recovery";
    case 6: return "in production";
  }
  // Any value above 6 falls through to this text.
  return "unrecognized status code";
}

}  // namespace plank
