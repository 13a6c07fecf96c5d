#include "page_generator/page_generator.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>

#include "data_source/csv/source.h"
#include "data_source/csv/validate.h"
#include "log/log.h"
#include "log/progress.h"
#include "manifest/manifest.h"
#include "page_generator/lob_oids.h"
#include "page_generator/out_dir.h"
#include "page_generator/worker.h"
#include "page_generator/writer.h"

namespace plank {

namespace {

constexpr size_t kMainPageCapacity = 1000;
constexpr size_t kToastPageCapacity = 1000;
constexpr size_t kLobPageCapacity = 500;
// Blocks queued for the workers beyond the ones they are working on: enough
// to keep them busy while the reader waits for the disk, few enough to keep
// memory small (a block is about csv::Block::kDefaultTarget bytes).
constexpr size_t kQueuedBlocksPerWorker = 2;

// Everything the threads share, kept alive until the last of them is joined.
struct LoadState {
  WorkerContext context;
  ToastIdCounter toast_ids;
  std::optional<LobOidGenerator> lob_oids;
  BlockPool pool;
  SharedDelayedMessages messages;
  std::atomic<uint64_t> rows_stored{0};
  WriterStats writer_stats[3];
};

void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.c_str()); }

// A started thread and the result it leaves behind.
struct Job {
  std::thread thread;
  std::expected<void, LoaderError> result;
};

// Starts `body` on a thread named `name`; false when the system refuses.
template <typename Body>
bool start(Job& job, std::string name, Body body) {
  try {
    job.thread = std::thread([&job, name = std::move(name), body = std::move(body)]() mutable {
      name_thread(name);
      job.result = body();
    });
    return true;
  } catch (const std::system_error& e) {
    job.result = std::unexpected(LoaderError(LoaderError::Kind::SpawnThread, make_error<OsError>(e.code().value())));
    return false;
  }
}

void join(Job& job) {
  if (job.thread.joinable()) job.thread.join();
}

// "1234 records loaded from 5.6 MB in 0.8 s (7.0 MB/s); table (node 16384):
// 12 pages in 1 file; TOAST table (node 16385): ...; large objects: none",
// with "; 3 lines skipped as comments" after the speed when there were any.
std::string summary(uint64_t records, uint64_t bytes, uint64_t comment_lines, double seconds,
                    const OutputConfig& output, const WriterStats (&stats)[3]) {
  char head[160];
  std::snprintf(head, sizeof head, "%llu records loaded from %.1f MB in %.2f s (%.1f MB/s)",
                static_cast<unsigned long long>(records), bytes / 1048576.0, seconds,
                seconds > 0 ? bytes / 1048576.0 / seconds : 0.0);
  std::string text = head;
  // Skipped silently they would look like lost rows.
  if (comment_lines != 0)
    text += "; " + std::to_string(comment_lines) + (comment_lines == 1 ? " line" : " lines") + " skipped as comments";
  const char* names[3] = {"table", "TOAST table", "large objects"};
  const std::optional<uint32_t> nodes[3] = {output.oid, output.toast_oid, output.lob_oid};
  for (int r = 0; r < 3; ++r) {
    text += "; ";
    text += names[r];
    if (!nodes[r]) {
      text += ": none";
      continue;
    }
    text += " (node " + std::to_string(*nodes[r]) + "): " + std::to_string(stats[r].pages) +
            (stats[r].pages == 1 ? " page in " : " pages in ") + std::to_string(stats[r].files) +
            (stats[r].files == 1 ? " file" : " files");
  }
  return text;
}

// The files a writer made: full segments of `segment_size` pages, the last
// one holding the rest.
void list_fork(std::vector<ManifestFile>& files, uint32_t node, const char* fork, uint64_t pages, uint64_t count,
               uint64_t segment_size) {
  const std::string base = std::to_string(node) + (std::string_view(fork) == "vm" ? "_vm" : "");
  for (uint64_t segment = 0; segment < count; ++segment) {
    const uint64_t in_file = std::min(segment_size, pages - segment * segment_size);
    files.push_back(ManifestFile{segment == 0 ? base : base + "." + std::to_string(segment), fork, segment,
                                 in_file * kPageSize, in_file});
  }
}

// What a finished load wrote; the counters count what was handed out.
Manifest manifest_of(const Config& config, LoadState& state) {
  const OutputConfig& output = config.output;
  Manifest manifest;
  manifest.plank_version = PLANK_VERSION;
  manifest.table = config.table.name;
  manifest.segment_size = output.segment_size;
  manifest.checksums = config.general.checksum;
  manifest.rows = state.rows_stored.load();
  manifest.toast_values = state.toast_ids.reserved();
  manifest.large_objects = state.lob_oids ? state.lob_oids->handed_out() : 0;
  const char* roles[3] = {"table", "toast", "large_objects"};
  const std::optional<uint32_t> nodes[3] = {output.oid, output.toast_oid, output.lob_oid};
  for (size_t r = 0; r < 3; ++r) {
    if (!nodes[r]) continue;
    ManifestRelation relation{roles[r], *nodes[r], {}};
    const WriterStats& stats = state.writer_stats[r];
    list_fork(relation.files, *nodes[r], "main", stats.pages, stats.files, output.segment_size);
    list_fork(relation.files, *nodes[r], "vm", stats.vm_pages, stats.vm_files, output.segment_size);
    manifest.relations.push_back(std::move(relation));
  }
  return manifest;
}

}  // namespace

std::expected<void, Error> insert_values(const Config& config, const std::optional<std::filesystem::path>& data,
                                         const std::filesystem::path& out_dir, SharedDelayedMessages messages) {
  auto settings = csv_dialect(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  const OutputConfig& output = config.output;
  const uint64_t threads = config.general.threads;

  auto state = std::make_shared<LoadState>();
  state->messages = messages;
  WorkerContext& context = state->context;
  context.columns = config.table.fields;
  context.dialect = to_dialect(*settings);
  for (const Column& column : context.columns) context.lob_flags.push_back(is_lob_column(output, column.name));
  auto generator = build_free_oids_generator(config);
  if (!generator) return std::unexpected(Error::create_free_lob_oids_generator(std::move(generator.error())));
  if (*generator) state->lob_oids.emplace(std::move(**generator));
  // The data first: a run that cannot read its input leaves the output
  // directory as it was.
  auto reader = csv::CsvReader::open(data, to_dialect(*settings));
  if (!reader) return std::unexpected(Error::open_table_file(std::move(reader.error())));
  // Locked until every thread is joined; stale files go before any is written.
  auto out_dir_lock = prepare_output_directory(out_dir, output);
  if (!out_dir_lock) return std::unexpected(std::move(out_dir_lock.error()));
  context.reserve = reserve_for_fill_factor(output.fill_factor);
  context.toast_min_chunk = output.toast_min_chunk;
  context.compress_external = output.compression == Compression::Lz4;
  context.toast_oid = output.toast_oid;
  context.lob_bytes_limit = output.lob_bytes_limit;
  context.toast_ids = &state->toast_ids;
  context.lob_oids = state->lob_oids ? &*state->lob_oids : nullptr;
  context.messages = messages.get();
  context.pool = &state->pool;
  context.rows_stored = &state->rows_stored;
  const auto started = std::chrono::steady_clock::now();

  // Blocks are large: waiting for one is rare, so a side that must wait
  // sleeps at once instead of spinning on a core the other side needs.
  auto [block_tx, block_rx] = make_channel<csv::Block>(threads * kQueuedBlocksPerWorker, 1, /*spin=*/false);
  // A writer wakes for a whole write's worth of pages, not for every page.
  auto [main_tx, main_rx] = make_channel<RawPage>(kMainPageCapacity, kPagesPerWrite);
  auto [toast_tx, toast_rx] = make_channel<RawPage>(kToastPageCapacity, kPagesPerWrite);
  auto [lob_tx, lob_rx] = make_channel<RawPage>(kLobPageCapacity, kPagesPerWrite);

  // A deque keeps each Job in place while more are started.
  std::deque<Job> workers;
  std::deque<Job> writers(3);
  // Drops the ends this thread holds and waits for every thread it started.
  auto shut_down = [&] {
    block_tx.reset();
    block_rx.reset();
    main_tx.reset();
    toast_tx.reset();
    lob_tx.reset();
    main_rx.reset();
    toast_rx.reset();
    lob_rx.reset();
    for (Job& w : workers) join(w);
    for (Job& w : writers) join(w);
  };
  auto spawn_failure = [&](Job& job) {
    LoaderError error = std::move(job.result.error());
    shut_down();
    return std::unexpected(Error::create_page(std::make_unique<LoaderError>(std::move(error))));
  };

  for (uint64_t i = 0; i < threads; ++i) {
    WorkerChannels channels{block_rx, main_tx, toast_tx, lob_tx};
    auto body = [state, channels = std::move(channels)]() mutable {
      return run_worker(std::move(channels), state->context);
    };
    workers.emplace_back();
    if (!start(workers.back(), "worker_" + std::to_string(i + 1), std::move(body))) return spawn_failure(workers.back());
  }
  block_rx.reset();
  main_tx.reset();
  toast_tx.reset();
  lob_tx.reset();

  struct Relation {
    std::optional<uint32_t> node;
    Receiver<RawPage>* pages;
  } relations[] = {{output.oid, &main_rx}, {output.toast_oid, &toast_rx}, {output.lob_oid, &lob_rx}};
  for (size_t r = 0; r < 3; ++r) {
    if (!relations[r].node) {
      relations[r].pages->reset();
      continue;
    }
    WriterSettings writer_settings{output.segment_size, *relations[r].node, out_dir, config.general.checksum,
                                   output.visibility_map};
    WriterStats* stats = &state->writer_stats[r];
    auto body = [pages = std::move(*relations[r].pages), writer_settings, stats]() mutable {
      return run_writer(std::move(pages), writer_settings, stats);
    };
    if (!start(writers[r], "writer", std::move(body))) return spawn_failure(writers[r]);
  }


  std::vector<std::string> results;
  log::Progress progress("insert_values", data ? log::regular_file_size(data->c_str()) : std::nullopt);
  for (;;) {
    csv::Block block;
    state->pool.try_dequeue(block);
    auto read = reader->read_block(block);
    if (!read) {
      // The whole records before the error are stored all the same.
      if (!block.empty()) block_tx.send(std::move(block));
      results.push_back(error_report(LoaderError(LoaderError::Kind::LoadRawTuple,
                                                 std::make_unique<csv::ReadError>(std::move(read.error())))));
      break;
    }
    if (!*read) break;
    // Records read so far: those before the block's first one.
    progress.update_step(reader->bytes_consumed(), block.start().record - 1);
    if (block_tx.send(std::move(block))) {
      results.push_back(error_report(LoaderError(LoaderError::Kind::PassChunkBuffer,
                                                 make_error<MessageError>("sending on a closed channel"))));
      break;
    }
  }
  block_tx.reset();

  // Every thread is joined, so nothing outlives the state it uses; only the
  // first failed worker (in start order) is reported.
  std::vector<std::string> thread_errors;
  bool worker_failed = false;
  for (Job& w : workers) {
    join(w);
    if (!w.result && !worker_failed) {
      thread_errors.push_back(error_report(w.result.error()));
      worker_failed = true;
    }
  }
  for (size_t r = 0; r < 3; ++r) {
    join(writers[r]);
    if (relations[r].node && !writers[r].result) thread_errors.push_back(error_report(writers[r].result.error()));
  }
  progress.finish();
  if (!thread_errors.empty()) results.push_back(error_report(CombinedError(std::move(thread_errors))));
  if (results.empty()) {
    // The files' names on stable storage, then the manifest that vouches for
    // them, as the last thing written.
    if (auto synced = out_dir_lock->sync(); !synced)
      return std::unexpected(Error::direct_loader(std::make_unique<OutDirError>(std::move(synced.error()))));
    if (auto written = write_manifest(out_dir, manifest_of(config, *state)); !written)
      return std::unexpected(Error::direct_loader(std::move(written.error())));
    if (log::enabled(log::Level::Info, "plank")) {
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      log::write(log::Level::Info, "plank",
                 summary(state->rows_stored.load(), reader->bytes_consumed(), reader->comment_lines(), seconds, output,
                         state->writer_stats));
    }
    return {};
  }
  return std::unexpected(Error::direct_loader(std::make_unique<CombinedError>(std::move(results))));
}

}  // namespace plank
