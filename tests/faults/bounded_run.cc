/*
 * Forks and execs the plank binary with its standard streams redirected, an optional file size
 * limit and an optional switch to the nobody account, then serves its stdin, stdout and stderr
 * through poll until all of them close or the bound passes. The child gets its own process group,
 * so a timeout kills it together with anything it started. An optional `during` callback runs on
 * its own thread with the child's pid and is joined before the outcome is returned.
 * wait_until_blocked samples the CPU times in /proc/<pid>/stat to tell when a process has stopped
 * running.
 */
#include "faults/bounded_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace plank::testing {

namespace {

// Used when getpwnam finds no nobody entry.
constexpr int kNobody = 65534;

}  // namespace

int nobody_uid() {
  const passwd* pw = getpwnam("nobody");
  return pw ? static_cast<int>(pw->pw_uid) : kNobody;
}
int nobody_gid() {
  const passwd* pw = getpwnam("nobody");
  return pw ? static_cast<int>(pw->pw_gid) : kNobody;
}
bool running_as_root() { return geteuid() == 0; }

namespace {

// utime + stime of a process in clock ticks, or -1 once it is gone.
long cpu_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 14 and 15 of the stat line are utime and stime; a line with fewer fields leaves them at
  // 0.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

}  // namespace

bool wait_until_blocked(int pid, std::chrono::milliseconds quiet, std::chrono::seconds limit) {
  // A tick of slack: sanitizer runtimes keep a thread that wakes now and then.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  long window_ticks = cpu_ticks(pid);
  auto window_start = std::chrono::steady_clock::now();
  // Samples every 50 ms; a window restarts only when two or more ticks pass since it began, e.g. a
  // window begun at 10 ticks survives a sample of 11 but restarts at 12.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long now = cpu_ticks(pid);
    // The stat file could not be read, so the process is taken as gone.
    if (now < 0) return false;
    if (now - window_ticks > 1) {
      window_ticks = now;
      window_start = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - window_start >= quiet) {
      return true;
    }
  }
  return false;
}

std::string Outcome::describe() const {
  // A timeout is reported before a signal, since a killed run also carries SIGKILL.
  std::string s = timed_out ? "hung (killed at the bound)"
                  : signal  ? "killed by signal " + std::to_string(signal)
                            : "status " + std::to_string(status);
  return s + "\nstdout: " + out.substr(0, 2000) + "\nstderr: " + err.substr(0, 4000);
}

Outcome run_bounded(const BoundedRun& run) {
  Outcome outcome;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Only stderr is always piped. O_CLOEXEC keeps the parent's pipe ends out of the exec'd program,
  // while the descriptors dup2 makes are not close-on-exec and survive.
  if ((run.in == BoundedRun::Stream::Pipe && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (run.out == BoundedRun::Stream::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0) || pipe2(err_pipe, O_CLOEXEC) != 0) {
    outcome.err = "pipe: " + std::string(std::strerror(errno));
    return outcome;
  }
  std::vector<std::string> env_text;
  // The compared prefixes include the '=', so only those exact names are dropped; run.env is
  // appended after, so a test can still set them.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "PLANK_LOG=", 10) != 0 && std::strncmp(*e, "NO_COLOR=", 9) != 0) env_text.push_back(*e);
  env_text.insert(env_text.end(), run.env.begin(), run.env.end());
  std::vector<std::string> argv_text{PLANK_BINARY};
  argv_text.insert(argv_text.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv, envp;
  // The char pointers point into argv_text and env_text, which must stay alive until execve.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // the whole group is killed at the bound
    switch (run.in) {
      case BoundedRun::Stream::Pipe: dup2(in_pipe[0], 0); break;
      case BoundedRun::Stream::Closed: close(0); break;
      case BoundedRun::Stream::Fd: dup2(run.stdin_fd, 0); break;
    }
    switch (run.out) {
      case BoundedRun::Stream::Pipe: dup2(out_pipe[1], 1); break;
      case BoundedRun::Stream::Closed: close(1); break;
      case BoundedRun::Stream::Fd: dup2(run.stdout_fd, 1); break;
    }
    dup2(err_pipe[1], 2);
    if (run.file_size_limit) {
      signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec
      rlimit limit{*run.file_size_limit, *run.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
    if (run.unprivileged && geteuid() == 0) {
      // Groups and gid must change before setuid, which removes the right to change them.
      if (setgroups(0, nullptr) != 0 || setgid(nobody_gid()) != 0 || setuid(nobody_uid()) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails; 125, 126 and 127 tell the three failures of the child apart.
    _exit(127);
  }
  std::thread during;
  if (run.during) during = std::thread(run.during, static_cast<int>(pid));
  // The parent closes the child's ends so that a read returns end of file once the child closes
  // its own.
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  close(err_pipe[1]);
  in_pipe[0] = out_pipe[1] = err_pipe[1] = -1;
  // A child that closes stdin early then makes write fail with EPIPE instead of killing the test
  // process; the setting is process-wide and stays after return.
  signal(SIGPIPE, SIG_IGN);

  size_t written = 0;
  // With nothing to send, stdin is closed at once so the child sees end of file immediately.
  if (in_pipe[1] >= 0 && run.stdin_text.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + run.bound;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  while (out_fd >= 0 || err_fd >= 0 || in_pipe[1] >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0, out_i = -1, err_i = -1, in_i = -1;
    if (out_fd >= 0) out_i = n, fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) err_i = n, fds[n++] = {err_fd, POLLIN, 0};
    if (in_pipe[1] >= 0) in_i = n, fds[n++] = {in_pipe[1], POLLOUT, 0};
    // The poll timeout is capped at one second; EINTR goes round the loop again, any other error
    // ends the reading.
    if (poll(fds, n, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    char buffer[65536];
    auto drain = [&](int i, int& fd, std::string& into) {
      // POLLHUP and POLLERR also lead to a read, whose 0 or -1 return closes the stream; each poll
      // reads at most 64 KiB per stream.
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        into.append(buffer, static_cast<size_t>(got));
      } else {
        close(fd);
        fd = -1;
      }
    };
    drain(out_i, out_fd, outcome.out);
    drain(err_i, err_fd, outcome.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = write(in_pipe[1], run.stdin_text.data() + written, run.stdin_text.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // A write error, such as EPIPE from a child that closed stdin, stops further input just as
      // finishing it does.
      if (put < 0 || written == run.stdin_text.size()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
      }
    }
  }
  for (int fd : {out_fd, err_fd, in_pipe[1]})
    if (fd >= 0) close(fd);

  // Output is closed; the process may still run (e.g. it closed its streams).
  int wstatus = 0;
  // The same deadline as the reading loop still applies, checked every 10 ms, because a child can
  // close its streams and keep running.
  for (;;) {
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    // waitpid failed, so no status is known and status stays -1.
    if (done < 0) {
      if (during.joinable()) during.join();
      return outcome;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.timed_out = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    usleep(10000);
  }
  if (during.joinable()) during.join();
  // For a child ended by a signal, status stays -1.
  if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) outcome.signal = WTERMSIG(wstatus);
  return outcome;
}

}  // namespace plank::testing
