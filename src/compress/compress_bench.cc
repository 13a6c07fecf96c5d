// Compressing one 2048-byte large-object page: text that compresses, and
// random bytes where LZ4 gives up once the block cannot pay any more.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "compress/compress.h"

namespace plank::compress {
namespace {

void run(benchmark::State& state, const std::vector<uint8_t>& page) {
  std::vector<uint8_t> buffer;
  for (auto _ : state) benchmark::DoNotOptimize(compress(page, buffer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void BM_CompressTextPage(benchmark::State& state) {
  std::vector<uint8_t> page;
  for (int i = 0; page.size() < 2048; ++i)
    for (char c : "order " + std::to_string(i * 37) + " shipped to customer " + std::to_string(i % 13) + "\n")
      if (page.size() < 2048) page.push_back(static_cast<uint8_t>(c));
  run(state, page);
}
BENCHMARK(BM_CompressTextPage);

void BM_CompressRandomPage(benchmark::State& state) {
  std::mt19937 gen(1);
  std::vector<uint8_t> page(2048);
  for (auto& b : page) b = static_cast<uint8_t>(gen());
  run(state, page);
}
BENCHMARK(BM_CompressRandomPage);

}  // namespace
}  // namespace plank::compress
