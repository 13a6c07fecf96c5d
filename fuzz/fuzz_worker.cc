// A page worker run on fuzzed records and a fuzzed table: conversion, large
// objects, the size check, TOAST and page packing as the load does them.
// The worker ends with success or a LoaderError with a report, and every
// page it hands over (table, TOAST, large objects) passes check_page().
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "page_check.h"
#include "page_generator/lob_oids.h"
#include "page_generator/worker.h"

namespace plank::fuzz {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "worker check failed: %s\n", what.c_str());
  std::abort();
}

Column make_column(FuzzInput& in, size_t i) {
  const auto kind = static_cast<PgTypeKind>(in.byte() % 23);
  PgType t = PgType::of(kind);
  switch (kind) {
    case PgTypeKind::NumericPS: t = PgType::numeric(in.byte() % 30, in.byte() % 30); break;
    case PgTypeKind::VarcharN:
    case PgTypeKind::CharN: t.length = 1 + in.byte() % 20; break;
    case PgTypeKind::Date: t.format = "%Y-%m-%d"; break;
    case PgTypeKind::Timestamp: t.format = "%Y-%m-%d %H:%M:%S%.f"; break;
    case PgTypeKind::Time: t.format = "%H:%M:%S"; break;
    case PgTypeKind::TimeTz: t.format = "%H:%M:%S%:z"; break;
    default: break;
  }
  return Column{"c" + std::to_string(i), t, in.flag()};
}

// Records from the rest of the input: '\n' ends a record, ';' a field; a
// field starting with '"' is quoted; "~k" followed by text repeats the text
// k * 1000 times, so values reach TOAST sizes.
void add_records(std::string_view text, csv::RecordBatch& batch) {
  std::string field;
  uint64_t line = 2;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    batch.begin_record({start, line++, line - 1});
    std::string_view record = text.substr(start, end - start);
    size_t f = 0;
    while (true) {
      size_t g = record.find(';', f);
      if (g == std::string_view::npos) g = record.size();
      std::string_view raw = record.substr(f, g - f);
      const bool quoted = !raw.empty() && raw[0] == '"';
      if (quoted) raw.remove_prefix(1);
      field.assign(raw);
      if (raw.size() >= 2 && raw[0] == '~') {
        const size_t k = static_cast<uint8_t>(raw[1]) % 200;
        std::string unit(raw.substr(2));
        field.clear();
        if (!unit.empty())
          for (size_t n = 0; n < k * 1000 && field.size() < 400000; ++n) field += unit;
      }
      batch.add_field(std::string_view(field), quoted);
      if (g == record.size()) break;
      f = g + 1;
    }
    batch.end_record();
    start = end + 1;
  }
}

void check_pages(Receiver<RawPage>& receiver, const char* relation) {
  uint32_t block = 0;
  while (std::optional<RawPage> page = receiver.receive()) {
    if (page->empty()) fail(std::string("an empty page handed over to the ") + relation + " writer");
    if (auto done = page->finish(block, true); !done) fail("finish: " + error_report(done.error()));
    const auto bytes = std::span<const uint8_t, kPageSize>(page->bytes());
    if (std::string e = check_page(bytes, block, true); !e.empty()) fail(std::string(relation) + " page: " + e);
    ++block;
  }
}

}  // namespace
}  // namespace plank::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plank;
  using namespace plank::fuzz;
  FuzzInput in(data, size);
  WorkerContext context;
  const size_t ncols = 1 + in.byte() % 12;
  for (size_t i = 0; i < ncols; ++i) {
    context.columns.push_back(make_column(in, i));
    context.lob_flags.push_back(in.byte() < 40);
  }
  context.reserve = reserve_for_fill_factor(in.byte());
  context.toast_min_chunk = in.u16();
  const uint8_t options = in.byte();
  if (options & 1) context.toast_oid = 16387;
  if (options & 2) context.lob_bytes_limit = in.u32() % 300000;
  std::optional<LobOidGenerator> oids;
  if (options & 4) oids.emplace(std::vector<OidRange>{{100, static_cast<uint32_t>(100 + in.byte())}});
  ToastIdCounter toast_ids;
  DelayedMessages messages;
  BlockPool pool;
  context.toast_ids = &toast_ids;
  context.lob_oids = oids ? &*oids : nullptr;
  context.messages = &messages;
  context.pool = &pool;

  csv::RecordBatch batch;
  add_records(in.rest_text(), batch);

  auto [chunk_tx, chunk_rx] = make_channel<csv::Block>(1);
  auto [main_tx, main_rx] = make_channel<RawPage>(1 << 20);
  auto [toast_tx, toast_rx] = make_channel<RawPage>(1 << 20);
  auto [lob_tx, lob_rx] = make_channel<RawPage>(1 << 20);
  // Without a TOAST or large-object table their writers do not exist.
  if (!context.toast_oid) toast_rx.reset();
  if (options & 8) lob_rx.reset();
  if (!chunk_tx.send(csv::Block::of_records(std::move(batch)))) fail("chunk not taken");
  chunk_tx.reset();
  WorkerChannels channels{std::move(chunk_rx), std::move(main_tx), std::move(toast_tx), std::move(lob_tx)};
  auto done = run_worker(std::move(channels), context);
  if (!done && error_report(done.error()).empty()) fail("an error without a report");
  if (!messages.empty() && messages.report().empty()) fail("an empty delayed-messages report");

  check_pages(main_rx, "table");
  if (context.toast_oid) check_pages(toast_rx, "TOAST");
  if (!(options & 8)) check_pages(lob_rx, "large-object");
  return 0;
}
