// The text dump of a tuple used in error messages:
//   {
//   \t field #0, integer, 4 bytes: [1, 0, 0, 0]
//   \tNULL
//   }
// Values are dumped as held in memory (no varlena header; numeric kinds only
// their base-10000 digits); more than 20 bytes end in "... ]". A dump is thus
// one short line per column whatever the values' sizes (a value near the
// 1 GiB limit still shows its byte count and its first 20 bytes only).
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "tuple/tuple.h"
#include "types/value.h"

namespace plank {

void append_display(std::string& out, std::span<const OptValue> values);
std::string display(const Tuple& tuple);
std::ostream& operator<<(std::ostream& os, const Tuple& tuple);

}  // namespace plank
