// Field conversion per column type; "time/field" is the time of one field.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "types/convert.h"

namespace plank {
namespace {

// Times convert_field over the whole prepared field list on each iteration, with one not-null,
// unquoted column. None of the generated fields is empty, so every call takes the type's parse
// path rather than the NULL rule.
void run(benchmark::State& state, const PgType& type, const std::vector<std::string>& fields) {
  const Column column{"c", type, true};
  Arena arena;
  for (auto _ : state) {
    for (const std::string& f : fields) {
      // Fields are borrowed straight from the strings, which outlive the results; each result is
      // dropped after its step.
      auto r = convert_field({reinterpret_cast<const uint8_t*>(f.data()), f.size()}, false, column, arena);
      // Keeps the compiler from dropping a conversion whose result is otherwise unused.
      benchmark::DoNotOptimize(r);
    }
    // Resetting after each pass reuses the arena's memory for padded texts and numeric bodies, so
    // the arena does not keep growing across iterations.
    arena.reset();
  }
  // Shown with an SI prefix: "12.3n" is 12.3 ns per field.
  state.counters["time/field"] = benchmark::Counter(static_cast<double>(state.iterations() * fields.size()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The fixed seed of 42 gives every run and every benchmark the same field list, so timings compare
// from run to run. generate is called once per field with the shared engine.
std::vector<std::string> make(size_t n, auto generate) {
  std::mt19937_64 rng(42);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(generate(rng));
  return out;
}

// Fields per pass; the per-field counter divides by this count times the iterations.
constexpr size_t kFields = 1024;

void BM_Integer(benchmark::State& state) {
  // The static list is built once, on the first call, outside the timed loop. Truncating the
  // 64-bit draw to int32 spreads the values over the whole signed range, so about half of them are
  // negative.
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
    // Floats between -1e6 and 1e6 printed with seven significant digits, e.g. "-523412.3"; values
    // below 1e-4 in magnitude come out in exponent form.
    std::snprintf(buf, sizeof buf, "%.7g", std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng));
    return std::string(buf);
  });
  run(state, PgType::of(PgTypeKind::Real), fields);
}

void BM_DoublePrecision(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) {
    char buf[40];
    // Seventeen significant digits are enough to print any double so it reads back exactly, so
    // each field carries a full-length mantissa.
    std::snprintf(buf, sizeof buf, "%.17g", std::uniform_real_distribution<double>(-1e9, 1e9)(rng));
    return std::string(buf);
  });
  run(state, PgType::of(PgTypeKind::DoublePrecision), fields);
}

// The length is drawn uniformly from [min, max] and each character is a lowercase letter, so the
// text is plain ASCII and valid UTF-8.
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
    // Inserting a two-byte and a three-byte UTF-8 sequence in the middle puts multibyte sequences
    // in front of the UTF-8 validation.
    s.insert(s.size() / 2, "\xC3\xA9\xE2\x82\xAC");
    return s;
  });
  run(state, PgType::of(PgTypeKind::Text), fields);
}

void BM_VarcharN(benchmark::State& state) {
  // With 5 to 40 letters, bytes equal characters and every field fits varchar(40).
  static const auto fields = make(kFields, [](auto& rng) { return ascii_text(rng, 5, 40); });
  run(state, PgType::sized(PgTypeKind::VarcharN, 40), fields);
}

// More bytes than the limit, so the characters are counted.
void BM_VarcharNNonAscii(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) {
    // 30 to 36 letters plus the five inserted bytes give 35 to 41 bytes but only 32 to 38
    // characters, so every field fits varchar(40).
    std::string s = ascii_text(rng, 30, 36);
    s.insert(s.size() / 2, "\xC3\xA9\xE2\x82\xAC");
    return s;
  });
  run(state, PgType::sized(PgTypeKind::VarcharN, 40), fields);
}

void BM_CharN(benchmark::State& state) {
  // 1 to 20 letters into char(20): every field shorter than 20 characters needs space padding up
  // to 20.
  static const auto fields = make(kFields, [](auto& rng) { return ascii_text(rng, 1, 20); });
  run(state, PgType::sized(PgTypeKind::CharN, 20), fields);
}

void BM_Uuid(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) {
    char buf[40];
    // The hyphenated 8-4-4-4-12 hex form. The masks of 0xFFFF and of 48 bits fill exactly four and
    // twelve digits. The digits are random, with no version or variant bits set.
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
    // Eight spellings that the Bool conversion accepts, drawn uniformly.
    return std::string(kWords[rng() % 8]);
  });
  run(state, PgType::of(PgTypeKind::Bool), fields);
}

// Random dates and times of 1900..2099: the default formats take a shortcut,
// any other format the general parser.
struct Stamp {
  // Calendar fields of one random moment; micros is the fraction of a second in microseconds, 0 to
  // 999999.
  int year, month, day, hour, minute, second, micros;
};

Stamp random_stamp(std::mt19937_64& rng) {
  // Days stop at 28, so every month of every year gives a valid date.
  return Stamp{1900 + static_cast<int>(rng() % 200), 1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28),
               static_cast<int>(rng() % 24),         static_cast<int>(rng() % 60),     static_cast<int>(rng() % 60),
               static_cast<int>(rng() % 1000000)};
}

void BM_DateDefault(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) {
    const Stamp s = random_stamp(rng);
    char buf[16];
    // The layout matches the default "%Y-%m-%d" format, e.g. "1987-03-09".
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", s.year, s.month, s.day);
    return std::string(buf);
  });
  run(state, PgType::formatted(PgTypeKind::Date, "%Y-%m-%d"), fields);
}

void BM_DateCustom(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) {
    const Stamp s = random_stamp(rng);
    char buf[16];
    // Day first with dots, e.g. "09.03.1987", so the "%d.%m.%Y" column goes through the general
    // parser.
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", s.day, s.month, s.year);
    return std::string(buf);
  });
  run(state, PgType::formatted(PgTypeKind::Date, "%d.%m.%Y"), fields);
}

void BM_TimestampDefault(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) {
    const Stamp s = random_stamp(rng);
    char buf[40];
    // Six fraction digits for the %.f of the default timestamp format.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", s.year, s.month, s.day, s.hour, s.minute,
                  s.second, s.micros);
    return std::string(buf);
  });
  run(state, PgType::formatted(PgTypeKind::Timestamp, "%Y-%m-%d %H:%M:%S%.f"), fields);
}

void BM_TimestampCustom(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) {
    const Stamp s = random_stamp(rng);
    char buf[40];
    // Month first with slashes, the custom format that goes through the general parser.
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d.%06d", s.month, s.day, s.year, s.hour, s.minute,
                  s.second, s.micros);
    return std::string(buf);
  });
  run(state, PgType::formatted(PgTypeKind::Timestamp, "%m/%d/%Y %H:%M:%S%.f"), fields);
}

void BM_TimeTz(benchmark::State& state) {
  static const auto fields = make(kFields, [](auto& rng) {
    const Stamp s = random_stamp(rng);
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%+03d:%02d", s.hour, s.minute, s.second,
                  static_cast<int>(rng() % 25) - 12, 0);
    return std::string(buf);
  });
  run(state, PgType::formatted(PgTypeKind::TimeTz, "%H:%M:%S%:z"), fields);
}

// Whole rows through convert_row(), laid out as a CSV record batch keeps
// them: the per-field dispatch and the values' stores on top of the parses.
// "time/field" as above.
void run_rows(benchmark::State& state, const std::vector<Column>& columns, const std::vector<std::string>& row) {
  // Concatenates the fields with no separators. bounds records each field's end, so field j is
  // bytes[bounds[j], bounds[j + 1]).
  std::string bytes;
  // The leading 0 is field 0's start, so n fields give n + 1 bounds.
  std::vector<size_t> bounds{0};
  for (const std::string& f : row) {
    bytes += f;
    bounds.push_back(bytes.size());
  }
  // Sixteen zero bytes past the last bound, which no field's range covers.
  bytes.append(16, '\0');
  // Every field is unquoted, with one flag byte per field.
  const std::vector<uint8_t> quoted(row.size(), 0);
  // One slot per column, as convert_row requires; the slots are overwritten each iteration.
  std::vector<OptValue> values(columns.size());
  Arena arena;
  const FieldArrays fields{reinterpret_cast<const uint8_t*>(bytes.data()), bounds.data(), quoted.data()};
  for (auto _ : state) {
    // The returned index, columns.size() when every field converted, is kept alive. ClobberMemory
    // makes the stores into values count as observable.
    benchmark::DoNotOptimize(convert_row(fields, columns, arena, values));
    benchmark::ClobberMemory();
    arena.reset();
  }
  state.counters["time/field"] = benchmark::Counter(static_cast<double>(state.iterations() * columns.size()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A not-null column named "c" of the given type.
Column column(PgType type) { return Column{"c", std::move(type), true}; }

// Four integer columns, so the time covers only the dispatch and the digit parsing of integer
// fields.
void BM_RowOfIntegers(benchmark::State& state) {
  run_rows(state,
           {column(PgType::of(PgTypeKind::Integer)), column(PgType::of(PgTypeKind::BigInt)),
            column(PgType::of(PgTypeKind::Integer)), column(PgType::of(PgTypeKind::BigInt))},
           {"-1371516929", "-605670687632762547", "1234567", "987654321012"});
}

// One field per column, in the columns' order. Each text is valid for its type, so convert_row
// runs to the end of the row.
void BM_RowMixed(benchmark::State& state) {
  run_rows(
      state,
      {column(PgType::of(PgTypeKind::Bool)), column(PgType::of(PgTypeKind::SmallInt)),
       column(PgType::of(PgTypeKind::Integer)), column(PgType::of(PgTypeKind::BigInt)),
       column(PgType::of(PgTypeKind::Real)), column(PgType::of(PgTypeKind::DoublePrecision)),
       column(PgType::numeric(12, 2)), column(PgType::sized(PgTypeKind::VarcharN, 40)),
       column(PgType::of(PgTypeKind::Text)), column(PgType::formatted(PgTypeKind::Date, "%Y-%m-%d")),
       column(PgType::formatted(PgTypeKind::Timestamp, "%Y-%m-%d %H:%M:%S%.f")), column(PgType::of(PgTypeKind::UUID))},
      {"false", "3661", "-1371516929", "-605670687632762547", "744103", "314508263318.62573", "-491039601.12",
       "zeta chi nu", "nu omega mu nu kappa pi delta delta upsilon pi xi upsilon", "2082-05-19",
       "2095-12-12 03:34:44.740819", "82c66947-fd86-43ff-9802-87bb48e53a72"});
}

// Rows first, then single types; the order only affects the report.
BENCHMARK(BM_RowOfIntegers);
BENCHMARK(BM_RowMixed);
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
BENCHMARK(BM_DateDefault);
BENCHMARK(BM_DateCustom);
BENCHMARK(BM_TimestampDefault);
BENCHMARK(BM_TimestampCustom);
BENCHMARK(BM_TimeTz);

}  // namespace
}  // namespace plank
