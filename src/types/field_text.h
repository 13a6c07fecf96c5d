// One CSV field as the splitter delivers it to conversion.
#pragma once

#include <cstdint>
#include <span>

namespace plank {

struct FieldText {
  const uint8_t* data;
  uint32_t size;
  bool quoted;  // entered a quoted section ("" is quoted, nothing between delimiters is not)

  std::span<const uint8_t> bytes() const { return {data, size}; }
};

}  // namespace plank
