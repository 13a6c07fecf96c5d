/*
 * Runs child commands with captured output, and manages one process-wide PostgreSQL cluster built
 * on them. run_command forks and redirects the child's three standard streams into pipes. When
 * root, it can switch the child to the postgres user. One poll loop then feeds stdin while
 * draining stdout and stderr. The PgCluster constructor finds initdb, creates a temporary root
 * owned by postgres, runs initdb, appends settings and calls start. Any failure stops that
 * sequence and leaves its reason in error_, which ok() reports. start and stop wrap pg_ctl and
 * keep running_ in step, so the destructor stops only a running server before removing the root.
 */
#include "pg/cluster.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace plank::testing {

namespace fs = std::filesystem;

namespace {

// Debian's layout; PLANK_PG_BINDIR overrides it for other installations.
fs::path find_bin_dir() {
  // An unset or empty variable falls back to the default path below.
  if (const char* env = std::getenv("PLANK_PG_BINDIR"); env && *env) return env;
  return "/usr/lib/postgresql/15/bin";
}

bool is_root() { return geteuid() == 0; }

struct passwd* postgres_user() {
  return getpwnam("postgres");
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, bool as_postgres, const std::string& stdin_text) {
  CommandResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    result.err = "pipe failed";
    return result;
  }
  // Resolved in the parent; null leaves the child as the current user, which happens whenever
  // as_postgres is false or the process is not root.
  struct passwd* pw = (as_postgres && is_root()) ? postgres_user() : nullptr;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (pw) {
      // The group is changed before the user, because after setuid drops root setgid would fail;
      // exit 126 reports a failed switch.
      if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(126);
      setenv("HOME", pw->pw_dir, 1);
      setenv("USER", "postgres", 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent closes the child's ends so its reads see end of file once the child closes its
  // copies.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Without this, writing to a pipe whose reader exited would kill this process; now the write
  // fails with EPIPE instead. The setting is process-wide.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (stdin_text.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  bool out_open = true, err_open = true;
  // Loops until both outputs reach end of file and the input is sent or abandoned, so a child
  // filling one pipe cannot deadlock the parent.
  while (out_open || err_open || in_pipe[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_open) {
      out_idx = n;
      fds[n++] = {out_pipe[0], POLLIN, 0};
    }
    if (err_open) {
      err_idx = n;
      fds[n++] = {err_pipe[0], POLLIN, 0};
    }
    if (in_pipe[1] >= 0) {
      in_idx = n;
      fds[n++] = {in_pipe[1], POLLOUT, 0};
    }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[65536];
    auto drain = [&](int idx, int fd, bool& open, std::string& sink) {
      // Hangup and error also trigger a read, since buffered data may remain; only a read
      // returning 0 or failing marks the stream finished.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0)
        sink.append(buffer, got);
      else if (got == 0 || errno != EINTR)
        open = false;
    };
    drain(out_idx, out_pipe[0], out_open, result.out);
    drain(err_idx, err_pipe[0], err_open, result.err);
    if (in_idx >= 0 && (fds[in_idx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in_pipe[1], stdin_text.data() + written, stdin_text.size() - written);
      if (put > 0) written += put;
      // A hard error such as EPIPE counts the input as fully sent, so the pipe closes and the loop
      // can end.
      if (put < 0 && errno != EINTR && errno != EAGAIN) written = stdin_text.size();
      if (written == stdin_text.size()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports 128 plus its number, so SIGKILL gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

PgCluster& PgCluster::shared() {
  // Built on first call and destroyed at process exit, when the destructor stops the server and
  // removes its files.
  static PgCluster cluster;
  return cluster;
}

PgCluster::PgCluster() {
  bin_dir_ = find_bin_dir();
  if (!fs::exists(bin_dir_ / "initdb")) {
    error_ = "initdb not found in " + bin_dir_.string() + " (run the setup script, or set PLANK_PG_BINDIR)";
    return;
  }
  if (is_root() && postgres_user() == nullptr) {
    error_ = "running as root but there is no postgres user to run the server";
    return;
  }
  char pattern[] = "/tmp/plank-pg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  root_ = pattern;
  data_dir_ = root_ / "data";
  socket_dir_ = root_;
  // mkdtemp creates the directory with mode 0700; 0755 lets other users reach the socket inside
  // it.
  chmod(root_.c_str(), 0755);
  if (is_root()) {
    struct passwd* pw = postgres_user();
    if (chown(root_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      error_ = std::string("chown: ") + std::strerror(errno);
      return;
    }
  }
  // Trust authentication with the postgres superuser lets psql connect over the socket without a
  // password.
  CommandResult init = run_command({(bin_dir_ / "initdb").string(), "-D", data_dir_.string(), "--data-checksums", "-A",
                                    "trust", "-U", "postgres", "-E", "UTF8", "--locale=C", "--no-sync"},
                                   true);
  if (init.status != 0) {
    error_ = "initdb failed: " + init.err + init.out;
    return;
  }
  // Appended settings override the defaults: no TCP listener, the socket in the temporary root,
  // durability off.
  std::ofstream(data_dir_ / "postgresql.auto.conf", std::ios::app)
      << "listen_addresses = ''\n"
      << "unix_socket_directories = '" << socket_dir_.string() << "'\n"
      << "fsync = off\nfull_page_writes = off\nsynchronous_commit = off\n"
      << "max_wal_senders = 0\nwal_level = minimal\n";
  if (auto started = start(); !started) error_ = started.error();
}

PgCluster::~PgCluster() {
  // Immediate mode skips a clean shutdown, since the files are deleted right after.
  if (running_) {
    run_command({(bin_dir_ / "pg_ctl").string(), "-D", data_dir_.string(), "-m", "immediate", "-w", "stop"}, true);
  }
  if (!root_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ec);
  }
}

std::expected<void, std::string> PgCluster::start() {
  CommandResult r = run_command({(bin_dir_ / "pg_ctl").string(), "-D", data_dir_.string(), "-l",
                                 (root_ / "server.log").string(), "-w", "-t", "60", "start"},
                                true);
  if (r.status != 0) {
    std::string log;
    // The server log usually holds the real reason a start failed, so it is added to the message.
    std::ifstream in(root_ / "server.log");
    log.assign(std::istreambuf_iterator<char>(in), {});
    return std::unexpected("pg_ctl start failed: " + r.err + r.out + log);
  }
  running_ = true;
  return {};
}

std::expected<void, std::string> PgCluster::stop() {
  CommandResult r =
      run_command({(bin_dir_ / "pg_ctl").string(), "-D", data_dir_.string(), "-m", "fast", "-w", "stop"}, true);
  if (r.status != 0) return std::unexpected("pg_ctl stop failed: " + r.err + r.out);
  running_ = false;
  return {};
}

std::expected<std::string, std::string> PgCluster::psql(const std::string& sql, const std::string& db) {
  // Runs as the current user over the Unix socket; -A -t print bare values, and -f - reads the SQL
  // from stdin.
  CommandResult r = run_command({(bin_dir_ / "psql").string(), "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                                 socket_dir_.string(), "-U", "postgres", "-d", db, "-f", "-"},
                                false, sql);
  // An empty stderr is replaced by the exit status, so the error text is never blank.
  if (r.status != 0) return std::unexpected(r.err.empty() ? "psql exit " + std::to_string(r.status) : r.err);
  return r.out;
}

std::string PgCluster::query_value(const std::string& sql, const std::string& db) {
  auto r = psql(sql, db);
  if (!r) {
    ADD_FAILURE() << "query failed: " << sql << "\n" << r.error();
    return {};
  }
  std::string out = *r;
  // Keeps the text before the first newline, so a one-value query gives the bare value.
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

std::expected<void, std::string> PgCluster::place_file(const fs::path& source, const std::string& relative) {
  fs::path target = data_dir_ / relative;
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("copy " + source.string() + " -> " + target.string() + ": " + ec.message());
  if (is_root()) {
    struct passwd* pw = postgres_user();
    if (chown(target.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      return std::unexpected(std::string("chown: ") + std::strerror(errno));
  }
  if (chmod(target.c_str(), 0600) != 0) return std::unexpected(std::string("chmod: ") + std::strerror(errno));
  return {};
}

}  // namespace plank::testing
