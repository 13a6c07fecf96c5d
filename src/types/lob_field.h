// Fields of large-object columns: the object holds bytes, not text.
#pragma once

#include <expected>
#include <span>

#include "types/arena.h"
#include "types/convert.h"

namespace plank {

// Whether the bytes start like gzip data (RFC 1952's two magic bytes).
inline bool is_gzip(std::span<const uint8_t> bytes) { return bytes.size() > 1 && bytes[0] == 0x1F && bytes[1] == 0x8B; }

// Converts a field of a large-object column. The object holds bytes whatever
// the column's declared character type (gzip data in a text column is stored
// as in a bytea one), so character columns take the field's bytes without a
// UTF-8 check. The declared length still holds, with the message of any other
// column: varchar(n) takes at most n characters, char(n) too and is padded
// with spaces to n. Characters are counted on the bytes as they are: each
// valid UTF-8 sequence is one, and so is each byte that belongs to none (for
// UTF-8 text this is the usual count). Gzip data in a char(n) column is not
// padded: spaces after it would make it broken data. Other types convert as
// usual. The NULL rule is the same as for every column.
std::expected<OptValue, ParseError> convert_lob_field(std::span<const uint8_t> bytes, bool quoted, const Column& column,
                                                      Arena& arena);

}  // namespace plank
