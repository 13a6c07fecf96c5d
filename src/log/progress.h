// A one-line progress display for long reads: bytes read (with the percentage
// and the time left when the size is known), records so far and MB/s. It is
// shown only where the logger styles its lines (standard error a terminal,
// TERM set and not "dumb", NO_COLOR unset) and only while the log filter lets
// the program's errors through (not with PLANK_LOG=off). It redraws at most a
// few times a second and is erased when the work ends, so nothing of it stays
// in the terminal and nothing at all is written elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace plank::log {

class Progress {
 public:
  // `total_bytes` is the input size when known (a regular file).
  Progress(std::string label, std::optional<uint64_t> total_bytes);
  // Forces the display on or off (tests); the default asks the logger.
  Progress(std::string label, std::optional<uint64_t> total_bytes, bool enabled, int fd);
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Cheap enough to call per record: looks at the clock every 4096 calls.
  void update(uint64_t bytes, uint64_t records) {
    if (!enabled_ || (++calls_ & 4095) != 0) return;
    redraw(bytes, records);
  }
  // For callers with few, large steps (a block of input at a time): looks at
  // the clock on every call.
  void update_step(uint64_t bytes, uint64_t records) {
    if (enabled_) redraw(bytes, records);
  }
  // Erases the line. Idempotent.
  void finish();

  // The text of one redraw, for tests.
  std::string line(uint64_t bytes, uint64_t records, double seconds) const;

 private:
  void redraw(uint64_t bytes, uint64_t records);

  std::string label_;
  std::optional<uint64_t> total_;
  bool enabled_;
  int fd_;
  uint64_t calls_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_, last_;
};

// The size of the file at `path` when it is a regular file.
std::optional<uint64_t> regular_file_size(const char* path);

}  // namespace plank::log
