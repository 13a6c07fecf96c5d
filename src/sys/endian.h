// Little-endian stores into byte buffers: every on-disk integer PostgreSQL
// writes on this (little-endian) platform. memcpy keeps them free of
// alignment requirements.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace plank {

static_assert(std::endian::native == std::endian::little, "the files written are little-endian");

inline void put_u16(uint8_t* out, uint16_t v) { std::memcpy(out, &v, sizeof v); }
inline void put_u32(uint8_t* out, uint32_t v) { std::memcpy(out, &v, sizeof v); }

}  // namespace plank
