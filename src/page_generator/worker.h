// A page worker: splits blocks of CSV records into fields, turns each row
// into a tuple and fills the pages of the table, its TOAST table and its
// large-object table, handing every full page to the relation's writer.
#pragma once

#include <concurrentqueue.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <vector>

#include "data_source/csv/block.h"
#include "data_source/csv/source.h"
#include "delayed_messages/delayed_messages.h"
#include "page/raw_page.h"
#include "page_generator/channel.h"
#include "page_generator/loader_error.h"
#include "types/pg_type.h"

namespace plank {

// Empty blocks shared by the reader and the workers, so a steady-state load
// allocates none.
using BlockPool = moodycamel::ConcurrentQueue<csv::Block>;

// The run's TOAST value identifiers: one locked reservation per row, so the
// identifiers of a row are consecutive and never shared between workers.
class ToastIdCounter {
 public:
  // The first of `count` identifiers now reserved.
  uint32_t reserve(uint32_t count) {
    std::lock_guard lock(mutex_);
    uint32_t first = next_;
    next_ += count;
    return first;
  }
  // Identifiers reserved so far: one per value moved out of line.
  uint64_t reserved() {
    std::lock_guard lock(mutex_);
    return next_;
  }

 private:
  std::mutex mutex_;
  uint32_t next_ = 0;
};

class LobOidGenerator;

// What every worker gets; shared items are guarded by their own locks.
struct WorkerContext {
  std::vector<Column> columns;  // as declared: large-object columns keep their type here
  std::vector<bool> lob_flags;  // per column: listed in lob_columns
  uint32_t reserve = 0;         // user-table page reserve
  uint64_t toast_min_chunk = 128;
  bool compress_external = false;  // output.compression: lz4
  std::optional<uint32_t> toast_oid;
  std::optional<uint64_t> lob_bytes_limit;
  ToastIdCounter* toast_ids = nullptr;
  LobOidGenerator* lob_oids = nullptr;  // nullptr: no generator configured
  DelayedMessages* messages = nullptr;
  csv::Dialect dialect;  // for splitting blocks into fields
  BlockPool* pool = nullptr;
  std::atomic<uint64_t>* rows_stored = nullptr;  // for the summary; may be null
};

struct WorkerChannels {
  Receiver<csv::Block> blocks;
  Sender<RawPage> main_pages;
  Sender<RawPage> toast_pages;
  Sender<RawPage> lob_pages;
};

// Runs until the block channel is closed and drained, then hands over its
// non-empty pages (table, TOAST, large objects); or stops at the first error.
std::expected<void, LoaderError> run_worker(WorkerChannels channels, const WorkerContext& context);

}  // namespace plank
