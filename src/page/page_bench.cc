// Checksum throughput and the per-row cost of building and adding a tuple.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "page/raw_page.h"

// Heap allocations so far, to show that a row costs none.
#include "support/alloc_counter.h"

namespace plank {
namespace {

void BM_PageChecksum(benchmark::State& state) {
  RawPage page;
  for (size_t i = 24; i < kPageSize; ++i) page.bytes()[i] = static_cast<uint8_t>(i * 31 + 7);
  uint32_t block = 0;
  for (auto _ : state) benchmark::DoNotOptimize(page_checksum(page.bytes(), block++));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageSize));
}
BENCHMARK(BM_PageChecksum);

// Ten columns: five fixed-width values and five short texts, as a typical row.
void BM_BuildAndAddTuple(benchmark::State& state) {
  const std::string texts[5] = {"alpha", "a somewhat longer text value", "x", "2024-01-01 shipping", "DE"};
  std::vector<OptValue> values{
      Value::integer(42),
      Value::text_of(ValueKind::Text, texts[0]),
      Value::big_int(1 << 30),
      Value::text_of(ValueKind::Varchar, texts[1]),
      Value::boolean_of(true),
      Value::text_of(ValueKind::Text, texts[2]),
      Value::date(8000),
      Value::text_of(ValueKind::VarcharN, texts[3]),
      Value::double_precision(3.5),
      Value::text_of(ValueKind::CharN, texts[4]),
  };
  RawPage page;
  uint64_t pages = 0;
  uint64_t before = allocation_count();
  for (auto _ : state) {
    values[0] = Value::integer(static_cast<int32_t>(state.iterations()));
    if (!page.add_tuple(Tuple(values), 10)) {
      page = RawPage();  // one allocation per page, none per row
      ++pages;
      benchmark::DoNotOptimize(page.add_tuple(Tuple(values), 10));
    }
  }
  uint64_t allocations = allocation_count() - before;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["allocs_per_row"] =
      benchmark::Counter(static_cast<double>(allocations - pages) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BuildAndAddTuple);

void BM_FinishPage(benchmark::State& state) {
  RawPage page;
  std::vector<OptValue> values{Value::integer(1), Value::big_int(2)};
  while (page.add_tuple(Tuple(values), 2)) {
  }
  uint32_t block = 0;
  for (auto _ : state) benchmark::DoNotOptimize(page.finish(block++, true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageSize));
}
BENCHMARK(BM_FinishPage);

}  // namespace
}  // namespace plank
