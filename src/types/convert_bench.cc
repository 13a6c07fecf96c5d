// Field conversion per column type; "time/field" is the time of one field.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "types/convert.h"

namespace plank {
namespace {

void run(benchmark::State& state, const PgType& type, const std::vector<std::string>& fields) {
  const Column column{"c", type, true};
  Arena arena;
  for (auto _ : state) {
    for (const std::string& f : fields) {
      auto r = convert_field({reinterpret_cast<const uint8_t*>(f.data()), f.size()}, false, column, arena);
      benchmark::DoNotOptimize(r);
    }
    arena.reset();
  }
  // Shown with an SI prefix: "12.3n" is 12.3 ns per field.
  state.counters["time/field"] = benchmark::Counter(static_cast<double>(state.iterations() * fields.size()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::vector<std::string> make(size_t n, auto generate) {
  std::mt19937_64 rng(42);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(generate(rng));
  return out;
}

constexpr size_t kFields = 1024;

void BM_Integer(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) { return std::to_string(static_cast<int32_t>(rng())); });
  run(state, PgType::of(PgTypeKind::Integer), fields);
}

void BM_BigInt(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) { return std::to_string(static_cast<int64_t>(rng())); });
  run(state, PgType::of(PgTypeKind::BigInt), fields);
}

void BM_SmallInt(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) { return std::to_string(static_cast<int16_t>(rng())); });
  run(state, PgType::of(PgTypeKind::SmallInt), fields);
}

void BM_Real(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7g", std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng));
    return std::string(buf);
  });
  run(state, PgType::of(PgTypeKind::Real), fields);
}

void BM_DoublePrecision(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", std::uniform_real_distribution<double>(-1e9, 1e9)(rng));
    return std::string(buf);
  });
  run(state, PgType::of(PgTypeKind::DoublePrecision), fields);
}

std::string ascii_text(std::mt19937_64& rng, size_t min, size_t max) {
  std::string s(std::uniform_int_distribution<size_t>(min, max)(rng), ' ');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

void BM_Text(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) { return ascii_text(rng, 5, 60); });
  run(state, PgType::of(PgTypeKind::Text), fields);
}

void BM_TextNonAscii(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) {
    std::string s = ascii_text(rng, 5, 30);
    s.insert(s.size() / 2, "\xC3\xA9\xE2\x82\xAC");
    return s;
  });
  run(state, PgType::of(PgTypeKind::Text), fields);
}

void BM_VarcharN(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) { return ascii_text(rng, 5, 40); });
  run(state, PgType::sized(PgTypeKind::VarcharN, 40), fields);
}

// More bytes than the limit, so the characters are counted.
void BM_VarcharNNonAscii(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) {
    std::string s = ascii_text(rng, 30, 36);
    s.insert(s.size() / 2, "\xC3\xA9\xE2\x82\xAC");
    return s;
  });
  run(state, PgType::sized(PgTypeKind::VarcharN, 40), fields);
}

void BM_CharN(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) { return ascii_text(rng, 1, 20); });
  run(state, PgType::sized(PgTypeKind::CharN, 20), fields);
}

void BM_Uuid(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(rng()),
                  static_cast<unsigned>(rng() & 0xFFFF), static_cast<unsigned>(rng() & 0xFFFF),
                  static_cast<unsigned>(rng() & 0xFFFF), static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFULL));
    return std::string(buf);
  });
  run(state, PgType::of(PgTypeKind::UUID), fields);
}

void BM_Bool(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) {
    static const char* kWords[] = {"t", "f", "true", "false", "1", "0", "yes", "no"};
    return std::string(kWords[rng() % 8]);
  });
  run(state, PgType::of(PgTypeKind::Bool), fields);
}

BENCHMARK(BM_Integer);
BENCHMARK(BM_BigInt);
BENCHMARK(BM_SmallInt);
BENCHMARK(BM_Real);
BENCHMARK(BM_DoublePrecision);
BENCHMARK(BM_Text);
BENCHMARK(BM_TextNonAscii);
BENCHMARK(BM_VarcharN);
BENCHMARK(BM_VarcharNNonAscii);
BENCHMARK(BM_CharN);
BENCHMARK(BM_Uuid);
BENCHMARK(BM_Bool);

}  // namespace
}  // namespace plank
