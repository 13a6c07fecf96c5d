// The writer of one relation: numbers the pages in arrival order, finishes
// them and appends them to the relation's segment files NODE, NODE.1, ...
// Pages already queued are written together, up to kPagesPerWrite in one
// system call. Segment files are only ever created new: the load removes the
// files of a previous one before the writers start (out_dir.h), so a name
// that exists when a writer gets to it was put there meanwhile and is left
// alone.
//
// After the last page the writer writes the relation's visibility-map fork
// NODE_vm, NODE_vm.1, ... (segments of the same size) marking every page it
// wrote all-visible and all-frozen, as the pages themselves say.
//
// Every file is on stable storage before the writer reports success: each is
// fdatasync'ed before it is closed, and write-back of what is written is
// started every kWritebackBytes, so that the final sync has little left to
// wait for and the page cache does not fill up with one relation's pages.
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
inline constexpr uint64_t kWritebackBytes = uint64_t{8} << 20;

struct WriterSettings {
  uint64_t segment_size = 131072;  // pages per segment file, at least 1
  uint32_t node = 0;               // file node number: names the files
  std::filesystem::path out_dir;
  bool checksum = true;
  bool visibility_map = true;  // write the NODE_vm fork after the pages
};

enum class Fork : uint8_t { Main, VisibilityMap };

// The system calls the writer makes, replaceable so tests can inject faults.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates `path` as a new regular file for writing (never following a
  // symbolic link, never opening what is there); an fd or -1 with errno set.
  virtual int create_new(const std::filesystem::path& path);
  // As writev(2): may write less than asked for.
  virtual ssize_t writev(int fd, const iovec* parts, int count);
  // As fdatasync(2).
  virtual int fdatasync(int fd);
  // As sync_file_range(2); only SYNC_FILE_RANGE_WRITE is asked for.
  virtual int sync_file_range(int fd, off_t offset, off_t bytes, unsigned flags);
  virtual int close(int fd);
};

// What a writer wrote, for the load's summary.
struct WriterStats {
  uint64_t pages = 0;     // of the main fork
  uint64_t files = 0;     // of the main fork
  uint64_t vm_pages = 0;  // of the visibility map
  uint64_t vm_files = 0;
};

// "NODE" for segment 0, "NODE.k" after; "NODE_vm" and "NODE_vm.k" for the map.
std::filesystem::path segment_path(const WriterSettings& settings, uint64_t segment, Fork fork = Fork::Main);

// Runs until the channel is closed and drained, then writes the map (success),
// or until the first failure (CreateFile, WritePage, PageInitialize; a file
// that cannot be synced or closed is a WritePage of that file). Dropping
// `pages` on return lets senders see that the writer is gone. On failure no
// map is written and what was written is not synced.
std::expected<void, LoaderError> run_writer(Receiver<RawPage> pages, const WriterSettings& settings, FileSystem& fs,
                                            WriterStats* stats = nullptr);
std::expected<void, LoaderError> run_writer(Receiver<RawPage> pages, const WriterSettings& settings,
                                            WriterStats* stats = nullptr);

}  // namespace plank
