#include "page_generator/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace plank {

int FileSystem::create_truncate(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}
ssize_t FileSystem::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileSystem::close(int fd) { return ::close(fd); }

std::filesystem::path segment_path(const WriterSettings& settings, uint64_t segment) {
  std::string name = std::to_string(settings.node);
  if (segment > 0) name += "." + std::to_string(segment);
  return settings.out_dir / name;
}

namespace {

// The whole buffer, continuing partial writes and repeating interrupted ones.
std::expected<void, ErrorPtr> write_all(FileSystem& fs, int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = fs.write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(make_error<OsError>(errno));
    }
    if (n == 0) return std::unexpected(make_error<MessageError>("failed to write whole buffer"));
    data += n;
    size -= static_cast<size_t>(n);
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
  auto close_current = [&] {
    if (fd >= 0) fs.close(fd);
    fd = -1;
  };
  while (std::optional<RawPage> page = pages.receive()) {
    uint64_t segment = block / settings.segment_size;
    if (block % settings.segment_size == 0) {
      close_current();
      path = segment_path(settings, segment);
      fd = fs.create_truncate(path);
      if (fd < 0) return std::unexpected(LoaderError::with_path(LoaderError::Kind::CreateFile, path, make_error<OsError>(errno)));
      ++stats->files;
    }
    if (auto finished = page->finish(static_cast<uint32_t>(block), settings.checksum); !finished) {
      close_current();
      return std::unexpected(
          LoaderError(LoaderError::Kind::PageInitialize, std::make_unique<PageError>(std::move(finished.error()))));
    }
    auto bytes = page->bytes();
    if (auto written = write_all(fs, fd, bytes.data(), bytes.size()); !written) {
      close_current();
      return std::unexpected(LoaderError::with_path(LoaderError::Kind::WritePage, path, std::move(written.error())));
    }
    ++block;
    ++stats->pages;
  }
  close_current();
  return {};
}

std::expected<void, LoaderError> run_writer(Receiver<RawPage> pages, const WriterSettings& settings,
                                            WriterStats* stats) {
  FileSystem fs;
  return run_writer(std::move(pages), settings, fs, stats);
}

}  // namespace plank
