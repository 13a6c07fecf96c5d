#include "page/checksum.h"

#include <cstring>

namespace plank {

// The algorithm is PostgreSQL's (storage/checksum_impl.h): the page is read as
// 64 rows of 32 little-endian words, and each of 32 lanes keeps its own FNV-1a
// style running hash over its column, mixed as
//     t = sum ^ word;  sum = t * FNV_PRIME ^ (t >> 17)
// The extra shift-xor makes high bits reach low bits, which plain FNV-1a on
// 32-bit words lacks. The lanes are independent, so a compiler maps groups of
// them onto vector registers: the loop below is written plainly for that (no
// early exits, fixed trip counts, a whole row at a time) and must stay so.
// Two rows of zeros at the end mix the last words into every bit, then the
// lanes are folded by xor, the block number is mixed in so that a page stored
// at the wrong place fails, and the result is mapped to 1..65535 (0 would be
// indistinguishable from "no checksum").

namespace {

constexpr int kLanes = 32;
constexpr int kRows = kPageSize / (sizeof(uint32_t) * kLanes);
constexpr uint32_t kFnvPrime = 16777619;

static_assert(kRows == 64);

constexpr uint32_t kBaseOffsets[kLanes] = {
    0x5B1F36E9, 0xB8525960, 0x02AB50AA, 0x1DE66D2A, 0x79FF467A, 0x9BB9F8A3, 0x217E7CD2, 0x83E13D2C,
    0xF8D4474F, 0xE39EB970, 0x42C6AE16, 0x993216FA, 0x7B093B5D, 0x98DAFF3C, 0xF718902A, 0x0B1C9CDB,
    0xE58F764B, 0x187636BC, 0x5D7B3BB1, 0xE73DE7DE, 0x92BEC979, 0xCCA6C0B2, 0x304A0979, 0x85AA43D4,
    0x783125BB, 0x6CA8EAA2, 0xE407EAC6, 0x4B5CFC3E, 0x9FBF8C76, 0x15CA20BE, 0xF2CA9FD3, 0x959BD756,
};

// One row of the page into the 32 lanes. `row` need not be aligned.
inline void mix_row(uint32_t (&sums)[kLanes], const uint8_t* row) {
  for (int j = 0; j < kLanes; ++j) {
    uint32_t word;
    std::memcpy(&word, row + j * sizeof word, sizeof word);  // little-endian host
    uint32_t t = sums[j] ^ word;
    sums[j] = t * kFnvPrime ^ (t >> 17);
  }
}

}  // namespace

// Built twice: plainly (SSE2 has no 32-bit multiply, so each lane's multiply
// becomes shifts and adds) and for AVX2 (vpmulld, eight lanes a register),
// which the loader picks when the processor has it: about three times faster.
// Not under ThreadSanitizer: the loader runs the chooser (an ifunc resolver)
// before the sanitizer's runtime is up, and the instrumented chooser crashes.
#if defined(__SANITIZE_THREAD__)
#define PLANK_CHECKSUM_CLONES
#else
#define PLANK_CHECKSUM_CLONES [[gnu::target_clones("avx2", "default")]]
#endif
PLANK_CHECKSUM_CLONES uint16_t page_checksum(std::span<const uint8_t, kPageSize> page, uint32_t block) {
  constexpr size_t kRowBytes = kLanes * sizeof(uint32_t);
  uint32_t sums[kLanes];
  std::memcpy(sums, kBaseOffsets, sizeof sums);

  // The first row holds pd_checksum, which is hashed as zero.
  uint8_t first[kRowBytes];
  std::memcpy(first, page.data(), kRowBytes);
  first[kPageChecksumAt] = first[kPageChecksumAt + 1] = 0;
  mix_row(sums, first);
  for (int r = 1; r < kRows; ++r) mix_row(sums, page.data() + r * kRowBytes);
  const uint8_t zeros[kRowBytes] = {};
  mix_row(sums, zeros);
  mix_row(sums, zeros);

  uint32_t x = 0;
  for (uint32_t s : sums) x ^= s;
  return static_cast<uint16_t>((x ^ block) % 65535 + 1);
}

}  // namespace plank
