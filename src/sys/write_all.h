// Writes a whole buffer to a descriptor: partial writes are continued and
// interrupted ones repeated.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace plank {

// 0 once all `size` bytes are written, else the errno of the failed write
// (EIO for a write that took nothing, which would otherwise repeat forever).
inline int write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

inline int write_all(int fd, std::string_view text) { return write_all(fd, text.data(), text.size()); }

}  // namespace plank
