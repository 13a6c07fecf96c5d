// Runs the plank binary under the conditions a fault test sets up (closed or
// broken standard streams, a file size limit, no root privileges) and never
// longer than a bound: a run past it is killed and reported as hung.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plank::testing {

struct BoundedRun {
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // NAME=value added to a copy without PLANK_LOG and NO_COLOR

  enum class Stream { Pipe, Closed, Fd };
  // Pipe: standard input gets `stdin_text` and then end of file.
  Stream in = Stream::Pipe;
  std::string stdin_text;
  int stdin_fd = -1;  // Fd: this descriptor becomes standard input
  // Pipe: captured. Closed: descriptor 1 closed. Fd: `stdout_fd`.
  Stream out = Stream::Pipe;
  int stdout_fd = -1;

  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored so a write past it fails
  // with EFBIG instead of killing the process.
  std::optional<uint64_t> file_size_limit;
  // Runs as nobody when the tests run as root (whom permissions do not stop).
  bool unprivileged = false;
  std::chrono::seconds bound{120};
  // Runs on its own thread while the process runs, given its pid (e.g. to
  // open the other end of a FIFO once the process waits on it).
  std::function<void(int pid)> during;
};

struct Outcome {
  int status = -1;  // exit status, -1 when killed by a signal
  int signal = 0;   // the signal that ended it, if one did
  bool timed_out = false;
  std::string out;
  std::string err;

  // True when the run ended by itself with `want` as its status.
  bool ended_with(int want) const { return !timed_out && signal == 0 && status == want; }
  std::string describe() const;
};

Outcome run_bounded(const BoundedRun& run);

// The uid and gid of nobody, for preparing files an unprivileged run uses.
// Waits until the process has used no CPU time for `quiet`, i.e. every thread
// of it is blocked; false if that does not happen within `limit`.
bool wait_until_blocked(int pid, std::chrono::milliseconds quiet, std::chrono::seconds limit);

int nobody_uid();
int nobody_gid();
bool running_as_root();

}  // namespace plank::testing
