// Independent checks of the pages plank writes, for the fuzz targets: the
// reading side of the heap page format, written from the server's rules
// (bufpage.h, htup_details.h, varatt.h) rather than from plank's writer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "page/checksum.h"
#include "tuple/tuple.h"
#include "types/value.h"

namespace plank::fuzz {

// A finished page: header fields, line pointers inside the tuple area and not
// overlapping, every tuple header (t_ctid pointing at itself as `block`,
// t_hoff, natts within limits) and, when `checksum`, pd_checksum. Returns an
// empty string for a sound page, otherwise what is wrong.
std::string check_page(std::span<const uint8_t, kPageSize> page, uint32_t block, bool checksum);

// Number of tuples (line pointers) of a page that passed check_page().
uint32_t page_tuple_count(std::span<const uint8_t, kPageSize> page);
// The bytes of tuple `i` (from 0) of a page that passed check_page().
std::span<const uint8_t> page_tuple(std::span<const uint8_t, kPageSize> page, uint32_t i);

// Decodes a tuple and compares it with the values it was built from: natts,
// null bitmap, alignment, each fixed-width value's bytes and each
// variable-width value's content. With `toast`, TOAST candidates must be
// pointers with consecutive value identifiers. Empty string when equal.
std::string check_tuple(std::span<const uint8_t> tuple, std::span<const OptValue> values, const ToastPointers* toast);

}  // namespace plank::fuzz
