/*
 * Benchmarks parse_numeric_body on three texts: one that fits numeric(12,2) exactly, one that must
 * round to two places, and a long unconstrained value. Each iteration resets the same arena, so
 * memory from earlier iterations is reused instead of grown.
 */
#include <benchmark/benchmark.h>

#include "types/numeric/numeric.h"

namespace plank::numeric {
namespace {

void run(benchmark::State& state, std::string_view text, const PgType& type) {
  Arena arena;
  for (auto _ : state) {
    auto body = parse_numeric_body(text, type, arena);
    benchmark::DoNotOptimize(body);
    arena.reset();
  }
}

void BM_NumericPS_12345_67(benchmark::State& state) { run(state, "12345.67", PgType::numeric(12, 2)); }
void BM_NumericPS_Rounding(benchmark::State& state) { run(state, "-9876.54321", PgType::numeric(12, 2)); }
void BM_Numeric_Unconstrained(benchmark::State& state) {
  run(state, "123456789.0123456789", PgType::of(PgTypeKind::Numeric));
}

BENCHMARK(BM_NumericPS_12345_67);
BENCHMARK(BM_NumericPS_Rounding);
BENCHMARK(BM_Numeric_Unconstrained);

}  // namespace
}  // namespace plank::numeric
