/*
 * Draws and erases a single progress line by writing straight to a file descriptor. update and
 * update_step both feed redraw, which allows at most one draw per 250 ms, puts the erase sequence
 * in front, and writes the text built by line. finish erases the line only if something was drawn,
 * and the destructor calls it. regular_file_size supplies the total that switches on the
 * percentage and time-left form.
 */
#include "log/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "log/log.h"

namespace plank::log {

namespace {

// Erase-line sequence: carriage return, then clear to the end of the line.
constexpr char kErase[] = "\r\x1b[K";

// Retries on EINTR and stops silently on any other error or on a zero-byte write, so a broken
// descriptor never fails the caller's work.
void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

// The line is made of terminal controls, so it goes only where log lines are
// styled; and a filter that silences the program's errors silences it too.
Progress::Progress(std::string label, std::optional<uint64_t> total_bytes)
    : Progress(std::move(label), total_bytes, log::colour() && log::enabled(Level::Error, "plank"), 2) {}

// start_ and last_ both take the construction time, so the first draw's rate covers everything
// since then.
Progress::Progress(std::string label, std::optional<uint64_t> total_bytes, bool enabled, int fd)
    : label_(std::move(label)), total_(total_bytes), enabled_(enabled), fd_(fd) {
  start_ = last_ = std::chrono::steady_clock::now();
}

std::string Progress::line(uint64_t bytes, uint64_t records, double seconds) const {
  char buffer[256];
  double mb = bytes / 1048576.0;
  // No elapsed time gives a rate of 0 instead of a division by zero.
  double rate = seconds > 0 ? mb / seconds : 0;
  int n;
  // A known total of 0 falls to the plain form, which keeps the fraction from dividing by zero.
  // Example: 25 of 100 MB after 5 s gives 25%, 5.0 MB/s and (100-25)/5 = 15 s left.
  if (total_ && *total_ > 0) {
    double fraction = static_cast<double>(bytes) / static_cast<double>(*total_);
    // With no rate yet, the time left shows 0. Reading past the total would make it negative, so
    // it is clamped to 0 when printed.
    double left = rate > 0 ? (*total_ / 1048576.0 - mb) / rate : 0;
    n = std::snprintf(buffer, sizeof buffer, "%s: %.1f of %.1f MB (%.0f%%), %llu records, %.1f MB/s, %.0f s left",
                      label_.c_str(), mb, *total_ / 1048576.0, fraction * 100, static_cast<unsigned long long>(records),
                      rate, left < 0 ? 0 : left);
  } else {
    n = std::snprintf(buffer, sizeof buffer, "%s: %.1f MB, %llu records, %.1f MB/s", label_.c_str(), mb,
                      static_cast<unsigned long long>(records), rate);
  }
  // A negative snprintf result gives an empty line.
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

void Progress::redraw(uint64_t bytes, uint64_t records) {
  auto now = std::chrono::steady_clock::now();
  // The first draw is never throttled; later draws come at most once every 250 ms.
  if (drawn_ && now - last_ < std::chrono::milliseconds(250)) return;
  last_ = now;
  drawn_ = true;
  double seconds = std::chrono::duration<double>(now - start_).count();
  // The erase sequence clears the previous draw, so the new text replaces it on the same terminal
  // line.
  write_all(fd_, kErase + line(bytes, records, seconds));
}

void Progress::finish() {
  // A display that never drew writes nothing here. Clearing drawn_ turns repeat calls, including
  // the destructor's, into no-ops.
  if (!drawn_) return;
  drawn_ = false;
  write_all(fd_, kErase);
}

std::optional<uint64_t> regular_file_size(const char* path) {
  struct stat st {};
  // stat follows symlinks. A pipe, a device or a missing path gives nullopt, because only a
  // regular file's size is usable.
  if (path == nullptr || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace plank::log
