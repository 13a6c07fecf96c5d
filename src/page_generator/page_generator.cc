#include "page_generator/page_generator.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>

#include "data_source/csv/dialect.h"
#include "data_source/csv/source.h"
#include "log/log.h"
#include "log/progress.h"
#include "manifest/manifest.h"
#include "page_generator/lob_oids.h"
#include "page_generator/out_dir.h"
#include "page_generator/worker.h"
#include "page_generator/writer.h"

namespace plank {

namespace {

// Blocks queued for the workers beyond the ones they are working on: enough
// to keep them busy while the reader waits for the disk, few enough to keep
// memory small (a block is about csv::Block::kDefaultTarget bytes).
constexpr size_t kQueuedBlocksPerWorker = 2;

// One of the load's three outputs.
struct Relation {
  const char* name;  // in the summary
  const char* role;  // in the manifest
  std::optional<uint32_t> node;
  size_t queued_pages;  // full pages that may wait for its writer
  WriterStats stats;
};

// Everything the threads share, kept alive until the last of them is joined.
struct LoadState {
  WorkerContext context;
  ToastIdCounter toast_ids;
  std::optional<LobOidGenerator> lob_oids;
  BlockPool pool;
  SharedDelayedMessages messages;
  std::atomic<uint64_t> rows_stored{0};
  // The table, its TOAST table, its large objects: the order of a worker's
  // page channels.
  std::array<Relation, 3> relations;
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

// The threads of a load and the channels between them: the caller's thread
// reads blocks and sends them to the workers, which send full pages to one
// writer per relation. The destructor closes every channel end it holds and
// joins every thread it started, so no way out of the load leaves a thread
// behind or a thread using state that is gone.
class Pipeline {
 public:
  explicit Pipeline(std::shared_ptr<LoadState> state) : state_(std::move(state)) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() {
    close_input();
    finish();
  }

  // Starts `workers` workers and a writer for each relation that has a node;
  // SpawnThread when the system refuses a thread.
  std::expected<void, LoaderError> start(uint64_t workers, const WriterSettings& base) {
    // Blocks are large: waiting for one is rare, so a side that must wait
    // sleeps at once instead of spinning on a core the other side needs.
    auto [block_tx, block_rx] = make_channel<csv::Block>(workers * kQueuedBlocksPerWorker, 1, /*spin=*/false);
    blocks_ = std::move(block_tx);
    Sender<RawPage> page_tx[3];
    Receiver<RawPage> page_rx[3];
    for (size_t r = 0; r < 3; ++r) {
      // A writer wakes for a whole write's worth of pages, not for every page.
      std::tie(page_tx[r], page_rx[r]) = make_channel<RawPage>(state_->relations[r].queued_pages, kPagesPerWrite);
    }
    for (uint64_t i = 0; i < workers; ++i) {
      WorkerChannels channels{block_rx, page_tx[0], page_tx[1], page_tx[2]};
      auto body = [state = state_, channels = std::move(channels)]() mutable {
        return run_worker(std::move(channels), state->context);
      };
      workers_.emplace_back();
      if (!plank::start(workers_.back(), "worker_" + std::to_string(i + 1), std::move(body)))
        return std::unexpected(std::move(workers_.back().result.error()));
    }
    for (size_t r = 0; r < 3; ++r) {
      Relation& relation = state_->relations[r];
      // Without a node the channel closes: a worker with a page for it fails.
      if (!relation.node) continue;
      WriterSettings settings = base;
      settings.node = *relation.node;
      auto body = [pages = std::move(page_rx[r]), settings, stats = &relation.stats]() mutable {
        return run_writer(std::move(pages), settings, stats);
      };
      if (!plank::start(writers_[r], "writer", std::move(body)))
        return std::unexpected(std::move(writers_[r].result.error()));
    }
    return {};
  }

  // False when no worker is left to take the block.
  bool send(csv::Block block) { return blocks_.send(std::move(block)); }
  // Tells the workers that no more blocks come.
  void close_input() { blocks_.reset(); }

  // Joins every thread (after close_input()): the first failed worker's
  // error (in start order, the others most likely follow from it) and every
  // failed writer's.
  std::vector<LoaderError> finish() {
    std::vector<LoaderError> errors;
    bool worker_failed = false;
    for (Job& w : workers_) {
      join(w);
      if (!w.result && !worker_failed) {
        errors.push_back(std::move(w.result.error()));
        worker_failed = true;
        w.result = {};
      }
    }
    for (size_t r = 0; r < 3; ++r) {
      join(writers_[r]);
      if (state_->relations[r].node && !writers_[r].result) {
        errors.push_back(std::move(writers_[r].result.error()));
        writers_[r].result = {};
      }
    }
    return errors;
  }

 private:
  std::shared_ptr<LoadState> state_;
  Sender<csv::Block> blocks_;
  // A deque keeps each Job in place while more are started.
  std::deque<Job> workers_;
  Job writers_[3];
};

// "1234 records loaded from 5.6 MB in 0.8 s (7.0 MB/s); table (node 16384):
// 12 pages in 1 file; TOAST table (node 16385): ...; large objects: none",
// with "; 3 lines skipped as comments" after the speed when there were any.
std::string summary(uint64_t records, uint64_t bytes, uint64_t comment_lines, double seconds,
                    const std::array<Relation, 3>& relations) {
  char head[160];
  std::snprintf(head, sizeof head, "%llu records loaded from %.1f MB in %.2f s (%.1f MB/s)",
                static_cast<unsigned long long>(records), bytes / 1048576.0, seconds,
                seconds > 0 ? bytes / 1048576.0 / seconds : 0.0);
  std::string text = head;
  // Skipped silently they would look like lost rows.
  if (comment_lines != 0)
    text += "; " + std::to_string(comment_lines) + (comment_lines == 1 ? " line" : " lines") + " skipped as comments";
  for (const Relation& relation : relations) {
    text += "; ";
    text += relation.name;
    if (!relation.node) {
      text += ": none";
      continue;
    }
    const WriterStats& stats = relation.stats;
    text += " (node " + std::to_string(*relation.node) + "): " + std::to_string(stats.pages) +
            (stats.pages == 1 ? " page in " : " pages in ") + std::to_string(stats.files) +
            (stats.files == 1 ? " file" : " files");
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
  for (const Relation& r : state.relations) {
    if (!r.node) continue;
    ManifestRelation relation{r.role, *r.node, {}};
    list_fork(relation.files, *r.node, "main", r.stats.pages, r.stats.files, output.segment_size);
    list_fork(relation.files, *r.node, "vm", r.stats.vm_pages, r.stats.vm_files, output.segment_size);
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

  auto state = std::make_shared<LoadState>();
  state->messages = messages;
  state->relations = {Relation{"table", "table", output.oid, 1000, {}},
                      Relation{"TOAST table", "toast", output.toast_oid, 1000, {}},
                      Relation{"large objects", "large_objects", output.lob_oid, 500, {}}};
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

  // Declared after the lock: its threads are joined before the lock goes.
  Pipeline pipeline(state);
  const WriterSettings writer_settings{output.segment_size, 0, out_dir, config.general.checksum, output.visibility_map};
  if (auto started_all = pipeline.start(config.general.threads, writer_settings); !started_all) {
    pipeline.close_input();
    pipeline.finish();
    return std::unexpected(Error::create_page(std::make_unique<LoaderError>(std::move(started_all.error()))));
  }

  std::vector<ErrorPtr> results;
  log::Progress progress("insert_values", data ? log::regular_file_size(data->c_str()) : std::nullopt);
  for (;;) {
    csv::Block block;
    state->pool.try_dequeue(block);
    auto read = reader->read_block(block);
    if (!read) {
      // The whole records before the error are stored all the same.
      if (!block.empty()) (void)pipeline.send(std::move(block));
      results.push_back(std::make_unique<LoaderError>(LoaderError::Kind::LoadRawTuple,
                                                      std::make_unique<csv::ReadError>(std::move(read.error()))));
      break;
    }
    if (!*read) break;
    // Records read so far: those before the block's first one.
    progress.update_step(reader->bytes_consumed(), block.start().record - 1);
    if (!pipeline.send(std::move(block))) {
      results.push_back(std::make_unique<LoaderError>(LoaderError::Kind::PassChunkBuffer,
                                                      make_error<MessageError>("sending on a closed channel")));
      break;
    }
  }
  pipeline.close_input();

  // Every thread is joined, so nothing outlives the state it uses.
  std::vector<LoaderError> thread_errors = pipeline.finish();
  progress.finish();
  if (!thread_errors.empty()) {
    std::vector<ErrorPtr> causes;
    for (LoaderError& e : thread_errors) causes.push_back(std::make_unique<LoaderError>(std::move(e)));
    results.push_back(std::make_unique<CombinedError>(std::move(causes)));
  }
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
                 summary(state->rows_stored.load(), reader->bytes_consumed(), reader->comment_lines(), seconds,
                         state->relations));
    }
    return {};
  }
  return std::unexpected(Error::direct_loader(std::make_unique<CombinedError>(std::move(results))));
}

}  // namespace plank
