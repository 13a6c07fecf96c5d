// Tokenising speed over a generated table of mixed columns: numbers, dates,
// short and long quoted texts with escaped quotes and embedded delimiters,
// empty fields. The input sits in an in-memory file, so read(2) is part of
// what is measured, as in a real run.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "data_source/csv/block.h"
#include "data_source/csv/source.h"

namespace plank::csv {
namespace {

std::string make_csv(size_t target_bytes) {
  std::mt19937_64 rng(42);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const char* const kWords[] = {"alpha",  "beta",  "gamma", "delta", "epsilon", "zeta",  "theta", "kappa",
                                       "lambda", "sigma", "omega", "north", "south",   "river", "stone", "field"};
  auto words = [&](size_t n, bool with_specials) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += kWords[pick(16)];
      if (with_specials && pick(8) == 0) s += "; \\\"quoted\\\"";
      if (with_specials && pick(16) == 0) s += ",\nnext line";
    }
    return s;
  };
  std::string out = "id;name;price;qty;created;updated;flag;uuid;note;code;email;description;score\n";
  char tmp[128];
  for (uint64_t id = 1; out.size() < target_bytes; ++id) {
    out += std::to_string(id) + ';';
    out += '"' + words(2, false) + (pick(10) == 0 ? " \\\"jr\\\"" : "") + "\";";
    std::snprintf(tmp, sizeof tmp, "%zu.%02zu;%zu;", pick(100000), pick(100), pick(1000));
    out += tmp;
    std::snprintf(tmp, sizeof tmp, "20%02zu-%02zu-%02zu;20%02zu-%02zu-%02zu %02zu:%02zu:%02zu.%06zu;", pick(30),
                  1 + pick(12), 1 + pick(28), pick(30), 1 + pick(12), 1 + pick(28), pick(24), pick(60), pick(60),
                  pick(1000000));
    out += tmp;
    out += pick(2) ? "true;" : "false;";
    std::snprintf(tmp, sizeof tmp, "%08zx-%04zx-%04zx-%04zx-%012zx;", pick(1ULL << 32), pick(1 << 16), pick(1 << 16),
                  pick(1 << 16), pick(1ULL << 48));
    out += tmp;
    out += pick(3) == 0 ? "\"\";" : ";";
    out += "C" + std::to_string(pick(1000)) + ';';
    out += std::string(kWords[pick(16)]) + "@example.com;";
    out += '"' + words(8 + pick(24), true) + "\";";
    out += std::to_string(pick(1000)) + "\n";
  }
  return out;
}

int memory_file(const std::string& content) {
  const int fd = memfd_create("csv_bench", MFD_CLOEXEC);
  size_t done = 0;
  while (done < content.size()) done += static_cast<size_t>(::write(fd, content.data() + done, content.size() - done));
  return fd;
}

const std::string& input() {
  static const std::string csv = make_csv(64 << 20);
  return csv;
}

// Read into chunks of 80 records, as the load does.
void BM_ReadRawChunks(benchmark::State& state) {
  const int fd = memory_file(input());
  RecordBatch batch;
  size_t records = 0;
  size_t fields = 0;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    CsvReader reader = CsvReader::adopt_fd(::dup(fd), Dialect{});
    records = fields = 0;
    while (*reader.read_raw(batch)) {
      if (batch.size() == 80) {
        records += batch.size();
        fields += batch.field_total();
        batch.clear();
      }
    }
    records += batch.size();
    fields += batch.field_total();
    batch.clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input().size()));
  state.counters["bytes_per_field"] = static_cast<double>(input().size()) / static_cast<double>(fields);
  state.counters["bytes_per_record"] = static_cast<double>(input().size()) / static_cast<double>(records);
  ::close(fd);
}
BENCHMARK(BM_ReadRawChunks)->Unit(benchmark::kMillisecond);

// One record at a time with UTF-8 validation, as validate does.
void BM_ReadText(benchmark::State& state) {
  const int fd = memory_file(input());
  RecordBatch batch;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    CsvReader reader = CsvReader::adopt_fd(::dup(fd), Dialect{});
    size_t fields = 0;
    for (;;) {
      batch.clear();
      auto got = reader.read_text(batch);
      if (!got || !*got) break;
      fields += batch.record(0).field_count();
    }
    benchmark::DoNotOptimize(fields);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input().size()));
  ::close(fd);
}
BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond);

// Four integer columns of a few digits each, read in chunks of 80 records
// through read_raw_up_to() as the load does: short unquoted fields, where the
// per-field bookkeeping rather than the copy is the cost.
const std::string& ints_input() {
  static const std::string csv = [] {
    std::mt19937_64 rng(7);
    std::string s = "a;b;c;d\n";
    while (s.size() < (64 << 20)) {
      s += std::to_string(rng() % 1000000000) + ';' + std::to_string(rng() >> 1) + ';' + std::to_string(rng() % 3) +
           ';' + std::to_string(rng() % 1000000000000) + '\n';
    }
    return s;
  }();
  return csv;
}

void BM_ReadIntsChunks(benchmark::State& state) {
  const int fd = memory_file(ints_input());
  RecordBatch batch;
  size_t fields = 0;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    CsvReader reader = CsvReader::adopt_fd(::dup(fd), Dialect{.delimiter = ';', .double_quote = true});
    fields = 0;
    for (;;) {
      if (!reader.read_raw_up_to(batch, 80)) break;
      fields += batch.field_total();
      const bool full = batch.size() == 80;
      batch.clear();
      if (!full) break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ints_input().size()));
  state.counters["bytes_per_field"] = static_cast<double>(ints_input().size()) / static_cast<double>(fields);
  state.counters["ns_per_field"] = benchmark::Counter(
      static_cast<double>(fields) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  ::close(fd);
}
BENCHMARK(BM_ReadIntsChunks)->Unit(benchmark::kMillisecond);

// The load's two stages over the same input: read_block() cutting blocks of
// whole records, then FieldSplitter splitting each one, on one thread.
// ns_per_field is the time per field of both together.
void BM_ReadIntsBlocks(benchmark::State& state) {
  const int fd = memory_file(ints_input());
  const Dialect dialect{.delimiter = ';', .double_quote = true};
  Block block;
  FieldSplitter splitter(dialect);
  size_t fields = 0;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    CsvReader reader = CsvReader::adopt_fd(::dup(fd), dialect);
    fields = 0;
    while (*reader.read_block(block)) {
      splitter.reset(block);
      while (splitter.next()) {
        fields += splitter.field_count();
        benchmark::DoNotOptimize(splitter.fields().data());
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ints_input().size()));
  state.counters["ns_per_field"] = benchmark::Counter(
      static_cast<double>(fields) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  ::close(fd);
}
BENCHMARK(BM_ReadIntsBlocks)->Unit(benchmark::kMillisecond);

// The first stage alone: what the reading thread does.
void BM_ReadIntsBlocksCutOnly(benchmark::State& state) {
  const int fd = memory_file(ints_input());
  const Dialect dialect{.delimiter = ';', .double_quote = true};
  Block block;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    CsvReader reader = CsvReader::adopt_fd(::dup(fd), dialect);
    while (*reader.read_block(block)) benchmark::DoNotOptimize(block.bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ints_input().size()));
  ::close(fd);
}
BENCHMARK(BM_ReadIntsBlocksCutOnly)->Unit(benchmark::kMillisecond);

// The second stage alone over blocks read beforehand (all of them, or the
// first few over and over: blocks in the cache), summing the field lengths
// as a consumer would touch them.
void BM_SplitIntsBlocks(benchmark::State& state) {
  const int fd = memory_file(ints_input());
  const Dialect dialect{.delimiter = ';', .double_quote = true};
  std::vector<Block> blocks;
  {
    ::lseek(fd, 0, SEEK_SET);
    CsvReader reader = CsvReader::adopt_fd(::dup(fd), dialect);
    for (;;) {
      Block block;
      if (!*reader.read_block(block)) break;
      blocks.push_back(std::move(block));
    }
  }
  if (state.range(0) != 0) blocks.resize(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (const Block& block : blocks) bytes += block.bytes().size();
  FieldSplitter splitter(dialect);
  size_t fields = 0;
  for (auto _ : state) {
    fields = 0;
    size_t sum = 0;
    for (const Block& block : blocks) {
      splitter.reset(block);
      while (splitter.next()) {
        fields += splitter.field_count();
        for (const FieldRef& f : splitter.fields()) sum += f.size;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ns_per_field"] = benchmark::Counter(
      static_cast<double>(fields) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  ::close(fd);
}
BENCHMARK(BM_SplitIntsBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One field of 16 MB per record: the block copy on its own.
void BM_ReadHugeFields(benchmark::State& state) {
  static const std::string csv = [] {
    std::string s = "h\n";
    for (int i = 0; i < 4; ++i) s += "\"" + std::string(16 << 20, 'a' + i) + "\"\n";
    return s;
  }();
  const int fd = memory_file(csv);
  RecordBatch batch;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    CsvReader reader = CsvReader::adopt_fd(::dup(fd), Dialect{});
    while (*reader.read_raw(batch)) batch.clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * csv.size()));
  ::close(fd);
}
BENCHMARK(BM_ReadHugeFields)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plank::csv
