// The writer of one relation: numbers the pages in arrival order, finishes
// them and appends them to the relation's segment files NODE, NODE.1, ...
// Pages already queued are written together, up to kPagesPerWrite in one
// system call.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <expected>
#include <filesystem>

#include "page/raw_page.h"
#include "page_generator/channel.h"
#include "page_generator/loader_error.h"

namespace plank {

inline constexpr size_t kPagesPerWrite = 32;

struct WriterSettings {
  uint64_t segment_size = 131072;  // pages per segment file, at least 1
  uint32_t node = 0;               // file node number: names the files
  std::filesystem::path out_dir;
  bool checksum = true;
};

// The system calls the writer makes, replaceable so tests can inject faults.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Returns an fd or -1 with errno set.
  virtual int create_truncate(const std::filesystem::path& path);
  // As writev(2): may write less than asked for.
  virtual ssize_t writev(int fd, const iovec* parts, int count);
  virtual int close(int fd);
};

// What a writer wrote, for the load's summary.
struct WriterStats {
  uint64_t pages = 0;
  uint64_t files = 0;
};

// "NODE" for segment 0, "NODE.k" after.
std::filesystem::path segment_path(const WriterSettings& settings, uint64_t segment);

// Runs until the channel is closed and drained (success) or the first failure
// (CreateFile, WritePage, PageInitialize). Dropping `pages` on return lets
// senders see that the writer is gone.
std::expected<void, LoaderError> run_writer(Receiver<RawPage> pages, const WriterSettings& settings,
                                            FileSystem& fs, WriterStats* stats = nullptr);
std::expected<void, LoaderError> run_writer(Receiver<RawPage> pages, const WriterSettings& settings,
                                            WriterStats* stats = nullptr);

}  // namespace plank
