#include "page_generator/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace plank {

int FileSystem::create_truncate(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}
ssize_t FileSystem::writev(int fd, const iovec* parts, int count) { return ::writev(fd, parts, count); }
int FileSystem::close(int fd) { return ::close(fd); }

std::filesystem::path segment_path(const WriterSettings& settings, uint64_t segment) {
  std::string name = std::to_string(settings.node);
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

}  // namespace

std::expected<void, LoaderError> run_writer(Receiver<RawPage> pages, const WriterSettings& settings,
                                            FileSystem& fs, WriterStats* stats) {
  WriterStats local;
  if (stats == nullptr) stats = &local;
  int fd = -1;
  std::filesystem::path path;
  uint64_t block = 0;
  // Finished pages not yet written, all of the current segment.
  std::vector<RawPage> batch;
  batch.reserve(kPagesPerWrite);
  auto close_current = [&] {
    if (fd >= 0) fs.close(fd);
    fd = -1;
  };
  auto write_batch = [&]() -> std::expected<void, LoaderError> {
    if (batch.empty()) return {};
    iovec parts[kPagesPerWrite];
    for (size_t i = 0; i < batch.size(); ++i) parts[i] = iovec{batch[i].bytes().data(), kPageSize};
    auto written = write_all(fs, fd, parts, static_cast<int>(batch.size()));
    const size_t count = batch.size();
    batch.clear();
    if (!written) return std::unexpected(LoaderError::with_path(LoaderError::Kind::WritePage, path, std::move(written.error())));
    stats->pages += count;
    return {};
  };
  // Takes one page into the batch; pages before a failing one are still written.
  auto add = [&](RawPage& page) -> std::expected<void, LoaderError> {
    if (block % settings.segment_size == 0) {
      if (auto written = write_batch(); !written) return written;
      close_current();
      path = segment_path(settings, block / settings.segment_size);
      fd = fs.create_truncate(path);
      if (fd < 0) return std::unexpected(LoaderError::with_path(LoaderError::Kind::CreateFile, path, make_error<OsError>(errno)));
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
  close_current();
  return result;
}

std::expected<void, LoaderError> run_writer(Receiver<RawPage> pages, const WriterSettings& settings,
                                            WriterStats* stats) {
  FileSystem fs;
  return run_writer(std::move(pages), settings, fs, stats);
}

}  // namespace plank
