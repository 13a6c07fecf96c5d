/*
 * Times parse_datetime on one fixed text per benchmark: the four kinds in their default formats,
 * and a date and a timestamp in day-first formats. Each benchmark builds its PgType once and hands
 * it to run, which parses the same text over and over.
 */
#include <benchmark/benchmark.h>

#include "types/datetime/datetime.h"

namespace plank::datetime {
namespace {

// The type is built by the caller before the loop, so only parsing is timed. DoNotOptimize keeps
// each result alive so the compiler cannot drop the parse as unused.
void run(benchmark::State& state, std::string_view text, const PgType& type) {
  for (auto _ : state) {
    auto value = parse_datetime(text, type);
    benchmark::DoNotOptimize(value);
  }
}

void BM_Date_Default(benchmark::State& state) {
  run(state, "2023-12-24", PgType::formatted(PgTypeKind::Date, "%Y-%m-%d"));
}
void BM_Timestamp_Default(benchmark::State& state) {
  run(state, "2023-12-24 18:30:15.123456", PgType::formatted(PgTypeKind::Timestamp, "%Y-%m-%d %H:%M:%S%.f"));
}
void BM_Time_Default(benchmark::State& state) {
  run(state, "18:30:15", PgType::formatted(PgTypeKind::Time, "%H:%M:%S"));
}
void BM_TimeTz_Default(benchmark::State& state) {
  run(state, "18:30:15+01:00", PgType::formatted(PgTypeKind::TimeTz, "%H:%M:%S%:z"));
}

// Other formats take the general format interpreter, not the shortcut of
// the defaults.
void BM_Date_Custom(benchmark::State& state) {
  run(state, "24.12.2023", PgType::formatted(PgTypeKind::Date, "%d.%m.%Y"));
}
void BM_Timestamp_Custom(benchmark::State& state) {
  run(state, "24.12.2023 18:30:15.123456", PgType::formatted(PgTypeKind::Timestamp, "%d.%m.%Y %H:%M:%S%.f"));
}

// Registration order, not definition order, decides the order of the report, so each custom format
// is listed next to a default one of its kind.
BENCHMARK(BM_Date_Default);
BENCHMARK(BM_Date_Custom);
BENCHMARK(BM_Timestamp_Custom);
BENCHMARK(BM_Timestamp_Default);
BENCHMARK(BM_Time_Default);
BENCHMARK(BM_TimeTz_Default);

}  // namespace
}  // namespace plank::datetime
