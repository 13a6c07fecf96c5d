#include "page_generator/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "page/visibility_map.h"
#include "page_generator/out_dir.h"

namespace plank {

int FileSystem::create_new(const std::filesystem::path& path) {
  return above_standard_streams(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}
ssize_t FileSystem::writev(int fd, const iovec* parts, int count) { return ::writev(fd, parts, count); }
int FileSystem::fdatasync(int fd) { return ::fdatasync(fd); }
int FileSystem::sync_file_range(int fd, off_t offset, off_t bytes, unsigned flags) {
  return ::sync_file_range(fd, offset, bytes, flags);
}
int FileSystem::close(int fd) { return ::close(fd); }

std::filesystem::path segment_path(const WriterSettings& settings, uint64_t segment, Fork fork) {
  std::string name = std::to_string(settings.node);
  if (fork == Fork::VisibilityMap) name += "_vm";
  if (segment > 0) name += "." + std::to_string(segment);
  return settings.out_dir / name;
}

namespace {

// All the parts, continuing partial writes and repeating interrupted ones.
// `parts` is used up on the way.
std::expected<void, ErrorPtr> write_all(FileSystem& fs, int fd, iovec* parts, int count) {
  while (count > 0) {
    ssize_t n = fs.writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(make_error<OsError>(errno));
    }
    if (n == 0) return std::unexpected(make_error<MessageError>("failed to write whole buffer"));
    auto done = static_cast<size_t>(n);
    while (count > 0 && done >= parts->iov_len) {
      done -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
  return {};
}

// EEXIST alone would not say why a file that was removed is back.
ErrorPtr create_error(int code) {
  if (code != EEXIST) return make_error<OsError>(code);
  return make_error<MessageError>("something else created this file during the load; it is left as it is",
                                  make_error<OsError>(code));
}

// The segment file being written: created new, written sequentially with
// write-back started every kWritebackBytes, synced before it is closed.
class SegmentFile {
 public:
  explicit SegmentFile(FileSystem& fs) : fs_(fs) {}
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;
  // A file still open here belongs to a failed run: closed, not synced.
  ~SegmentFile() {
    if (fd_ >= 0) fs_.close(fd_);
  }

  // CreateFile on failure. The previous file must have been finished.
  std::expected<void, LoaderError> open(std::filesystem::path path) {
    path_ = std::move(path);
    written_ = started_ = 0;
    fd_ = fs_.create_new(path_);
    if (fd_ < 0)
      return std::unexpected(LoaderError::with_path(LoaderError::Kind::CreateFile, path_, create_error(errno)));
    return {};
  }

  // Appends `bytes` bytes in `parts` (used up on the way); WritePage on failure.
  std::expected<void, LoaderError> write(iovec* parts, int count, uint64_t bytes) {
    if (auto written = write_all(fs_, fd_, parts, count); !written) return failure(std::move(written.error()));
    written_ += bytes;
    if (writeback_ && written_ - started_ >= kWritebackBytes) {
      // Only starts the writing; the sync at the end waits for it.
      if (fs_.sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                              SYNC_FILE_RANGE_WRITE) == 0) {
        started_ = written_;
      } else if (errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == ESPIPE) {
        writeback_ = false;  // not offered for this file: the sync does it all
      } else if (errno != EINTR) {
        return failure(make_error<MessageError>("cannot start writing the file to disk", make_error<OsError>(errno)));
      }
    }
    return {};
  }

  // Syncs and closes the open file, if any; WritePage when either fails.
  std::expected<void, LoaderError> finish() {
    if (fd_ < 0) return {};
    int synced;
    do synced = fs_.fdatasync(fd_);
    while (synced != 0 && errno == EINTR);
    if (synced != 0) {
      // Whatever the kernel failed to write may be dropped from its cache: the
      // file cannot be trusted, and syncing again could wrongly succeed.
      const int code = errno;
      fs_.close(fd_);
      fd_ = -1;
      return failure(make_error<MessageError>("cannot sync the file to disk", make_error<OsError>(code)));
    }
    const int closed = fs_.close(fd_);
    fd_ = -1;
    // After EINTR the descriptor is released all the same, and its data are synced.
    if (closed != 0 && errno != EINTR)
      return failure(make_error<MessageError>("cannot close the file", make_error<OsError>(errno)));
    return {};
  }

 private:
  std::unexpected<LoaderError> failure(ErrorPtr cause) const {
    return std::unexpected(LoaderError::with_path(LoaderError::Kind::WritePage, path_, std::move(cause)));
  }

  FileSystem& fs_;
  int fd_ = -1;
  std::filesystem::path path_;
  uint64_t written_ = 0;  // bytes written into the file
  uint64_t started_ = 0;  // bytes whose write-back has been started
  bool writeback_ = true;
};

// The map fork of a relation of `heap_pages` pages, segmented like the main
// fork. Nothing for an empty relation.
std::expected<void, LoaderError> write_visibility_map(const WriterSettings& settings, uint64_t heap_pages,
                                                      SegmentFile& file, WriterStats& stats) {
  const uint64_t map_pages = visibility_map_pages(heap_pages);
  if (map_pages == 0) return {};
  // Map pages are few (one per 255 MiB of table): built a batch at a time.
  std::vector<uint8_t> buffer(std::min<uint64_t>(map_pages, kPagesPerWrite) * kPageSize);
  for (uint64_t map_block = 0; map_block < map_pages;) {
    if (auto opened = file.open(segment_path(settings, map_block / settings.segment_size, Fork::VisibilityMap));
        !opened)
      return opened;
    ++stats.vm_files;
    const uint64_t segment_end = std::min(map_pages, (map_block / settings.segment_size + 1) * settings.segment_size);
    while (map_block < segment_end) {
      const uint64_t count = std::min<uint64_t>(segment_end - map_block, kPagesPerWrite);
      for (uint64_t i = 0; i < count; ++i)
        build_visibility_map_page(std::span<uint8_t, kPageSize>(buffer.data() + i * kPageSize, kPageSize),
                                  static_cast<uint32_t>(map_block + i), heap_pages, settings.checksum);
      iovec part{buffer.data(), count * kPageSize};
      if (auto written = file.write(&part, 1, count * kPageSize); !written) return written;
      stats.vm_pages += count;
      map_block += count;
    }
    if (auto closed = file.finish(); !closed) return closed;
  }
  return {};
}

}  // namespace

std::expected<void, LoaderError> run_writer(Receiver<RawPage> pages, const WriterSettings& settings, FileSystem& fs,
                                            WriterStats* stats) {
  WriterStats local;
  if (stats == nullptr) stats = &local;
  SegmentFile file(fs);
  uint64_t block = 0;
  // Finished pages not yet written, all of the current segment.
  std::vector<RawPage> batch;
  batch.reserve(kPagesPerWrite);
  auto write_batch = [&]() -> std::expected<void, LoaderError> {
    if (batch.empty()) return {};
    iovec parts[kPagesPerWrite];
    for (size_t i = 0; i < batch.size(); ++i) parts[i] = iovec{batch[i].bytes().data(), kPageSize};
    const size_t count = batch.size();
    auto written = file.write(parts, static_cast<int>(count), count * kPageSize);
    batch.clear();
    if (!written) return written;
    stats->pages += count;
    return {};
  };
  // Takes one page into the batch; pages before a failing one are still written.
  auto add = [&](RawPage& page) -> std::expected<void, LoaderError> {
    if (block % settings.segment_size == 0) {
      if (auto written = write_batch(); !written) return written;
      if (auto closed = file.finish(); !closed) return closed;
      if (auto opened = file.open(segment_path(settings, block / settings.segment_size)); !opened) return opened;
      ++stats->files;
    }
    if (auto finished = page.finish(static_cast<uint32_t>(block), settings.checksum); !finished) {
      if (auto written = write_batch(); !written) return written;
      return std::unexpected(
          LoaderError(LoaderError::Kind::PageInitialize, std::make_unique<PageError>(std::move(finished.error()))));
    }
    batch.push_back(std::move(page));
    ++block;
    if (batch.size() == kPagesPerWrite) return write_batch();
    return {};
  };
  std::expected<void, LoaderError> result;
  for (std::optional<RawPage> page = pages.receive(); page && result; page = pages.receive()) {
    // Whatever else is queued goes into the same writes.
    do result = add(*page);
    while (result && (page = pages.try_receive()));
    if (result) result = write_batch();
  }
  if (!result) return result;  // `file` is closed unsynced on the way out
  if (auto closed = file.finish(); !closed) return closed;
  if (settings.visibility_map) return write_visibility_map(settings, block, file, *stats);
  return {};
}

std::expected<void, LoaderError> run_writer(Receiver<RawPage> pages, const WriterSettings& settings,
                                            WriterStats* stats) {
  FileSystem fs;
  return run_writer(std::move(pages), settings, fs, stats);
}

}  // namespace plank
