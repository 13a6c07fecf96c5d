/*
 * Places a finished load's segment files into a stopped PostgreSQL 15 cluster, in place of empty
 * relations' files. place_files checks everything before changing anything: the cluster (server
 * stopped, pg_control cleanly shut down and fitting the manifest), the manifest against the
 * configuration, the output directory against the manifest, and each target file with its
 * neighbours. It then stages every file under a temporary name beside its target, emits the SQL to
 * run afterwards, removes stale forks and renames the staged files into place with the first main
 * segments last, the table's at the very end, and syncs the directories. A failure before the
 * renames undoes the staging.
 */
#include "place/place.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <vector>

#include "log/log.h"
#include "place/pg_control.h"
#include "sql/quote.h"
#include "sys/unique_fd.h"
#include "sys/write_all.h"

namespace plank {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPageSize = 8192;
constexpr std::string_view kTempPrefix = ".plank-tmp-";
constexpr std::string_view kLogTarget = "plank::place";

// Errors with no OS cause, for a state the program refuses to work with; os_failure attaches an
// errno as the cause instead.
ErrorPtr refusal(std::string text) { return make_error<MessageError>(std::move(text)); }

ErrorPtr os_failure(std::string what, int code) {
  return make_error<MessageError>(std::move(what), make_error<OsError>(code));
}

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// A small file's bytes, or errno.
std::expected<std::string, int> read_small_file(const fs::path& path, size_t limit) {
  // Reads at most limit bytes: a longer file is cut there without error, which suffices for the
  // callers, e.g. pg_control needs only its first 292 bytes. EINTR is retried; an open or read
  // failure returns its errno, ENOENT included.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  std::string text;
  char buffer[8192];
  while (text.size() < limit) {
    ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

bool all_digits(std::string_view s) {
  // An empty string is not all digits, so an empty name never passes.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  uint32_t v = 0;
  // from_chars accepts no sign, space or prefix and reports overflow; the end check refuses
  // trailing text, so "123\r" and "4294967296" both give nullopt.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- the server and its cluster ----

std::expected<void, ErrorPtr> check_server_stopped(const fs::path& pgdata) {
  // A missing postmaster.pid means no server runs on this directory; any other read error stops
  // the placement.
  fs::path pid_file = pgdata / "postmaster.pid";
  auto text = read_small_file(pid_file, 4096);
  if (!text) {
    if (text.error() == ENOENT) return {};
    return std::unexpected(os_failure("cannot read " + quoted(pid_file), text.error()));
  }
  // The pid is the file's first line; with no newline the whole text is taken.
  std::string first = text->substr(0, text->find('\n'));
  auto pid = parse_u32(first);
  // 0 is refused because kill(0, ...) would address the caller's process group, and values above
  // INT32_MAX would not survive the cast to pid_t.
  if (!pid || *pid == 0 || *pid > static_cast<uint32_t>(INT32_MAX))
    return std::unexpected(refusal(quoted(pid_file) + " does not start with a process id (\"" + first +
                                   "\"): the server may be starting or stopping; wait until it has stopped"));
  // Signal 0 only tests existence: success, or EPERM for another user's process, means a live
  // process with that id, whether or not it is the server; ESRCH and other errors fall through.
  if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM)
    return std::unexpected(refusal("the server is running: " + quoted(pid_file) + " names process " +
                                   std::to_string(*pid) + ", which is alive; stop the server first (pg_ctl stop -D " +
                                   pgdata.string() + ")"));
  return {};  // a stale file of a server that died: the control file's state decides
}

std::expected<ControlFile, ErrorPtr> check_cluster(const fs::path& pgdata) {
  struct stat st;
  // stat follows symbolic links, so a data directory reached through one is accepted.
  if (::stat(pgdata.c_str(), &st) != 0) return std::unexpected(os_failure("data directory " + quoted(pgdata), errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refusal("data directory " + quoted(pgdata) + " is not a directory"));
  // The running-server check comes before any cluster file is read.
  if (auto stopped = check_server_stopped(pgdata); !stopped) return std::unexpected(std::move(stopped.error()));

  fs::path version_file = pgdata / "PG_VERSION";
  auto version = read_small_file(version_file, 64);
  if (!version)
    return std::unexpected(
        os_failure(quoted(pgdata) + " is not a PostgreSQL data directory: cannot read PG_VERSION", version.error()));
  std::string v = *version;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
  if (v != "15")
    return std::unexpected(
        refusal(quoted(version_file) + " says \"" + v + "\": only the files of a PostgreSQL 15 cluster can be placed"));

  fs::path control_file = pgdata / "global" / "pg_control";
  // 8192 bytes cover the 292 that parse_pg_control needs; a shorter file is refused by the parser.
  auto bytes = read_small_file(control_file, 8192);
  if (!bytes) return std::unexpected(os_failure("cannot read " + quoted(control_file), bytes.error()));
  auto control = parse_pg_control(std::span(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()));
  if (!control) return std::unexpected(refusal(quoted(control_file) + " cannot be used: " + control.error()));
  // Only state 1, shut down, is accepted; "shut down in recovery" and a crashed server's "in
  // production" are refused alike.
  if (control->state != kDbShutdowned)
    return std::unexpected(refusal("the server was not shut down cleanly: " + quoted(control_file) + " says \"" +
                                   std::string(db_state_name(control->state)) +
                                   "\"; start it and stop it with pg_ctl stop (smart or fast) first"));
  if (control->block_size != kPageSize)
    return std::unexpected(refusal("the cluster's block size is " + std::to_string(control->block_size) +
                                   " bytes (pg_control); plank writes 8192-byte pages"));
  return *control;
}

std::expected<void, ErrorPtr> check_cluster_fits_manifest(const ControlFile& control, const Manifest& manifest) {
  // Segment size must match exactly; checksums are compared only as on or off, any nonzero
  // data_checksum_version counting as on.
  if (control.segment_pages != manifest.segment_size)
    return std::unexpected(refusal("the server reads segment files of " + std::to_string(control.segment_pages) +
                                   " pages (pg_control), but the files were written with segment_size " +
                                   std::to_string(manifest.segment_size) +
                                   ": load again with output.segment_size: " + std::to_string(control.segment_pages)));
  bool cluster_checksums = control.data_checksum_version != 0;
  if (cluster_checksums != manifest.checksums)
    return std::unexpected(refusal(
        cluster_checksums
            ? "the cluster has data checksums on (pg_control), but the files were written without them "
              "(general.checksum: false): the server would reject every page; load again with checksums"
            : "the cluster has data checksums off (pg_control), but the files were written with them: load again "
              "with general.checksum: false"));
  return {};
}

// ---- the load's output directory ----

bool belongs_to(std::string_view name, std::string_view node) {
  // True for the node's own name and for names that continue with '.' or '_': with node "1638",
  // "1638.1" and "1638_vm" belong, "16384" does not.
  if (!name.starts_with(node)) return false;
  std::string_view rest = name.substr(node.size());
  return rest.empty() || rest[0] == '.' || rest[0] == '_';
}

std::expected<void, ErrorPtr> check_out_dir(const fs::path& out_dir, const Manifest& manifest) {
  // Two passes: every listed file must be a regular file (lstat, so a symbolic link is refused) of
  // exactly the listed size, then no unlisted entry may carry a relation's node name; other names,
  // such as the manifest itself, are ignored.
  std::set<std::string> listed;
  for (const ManifestRelation& relation : manifest.relations) {
    for (const ManifestFile& file : relation.files) {
      listed.insert(file.name);
      fs::path path = out_dir / file.name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
          return std::unexpected(refusal("the manifest lists " + file.name + ", but " + quoted(path) +
                                         " is missing: the output directory changed after the load (or its files were "
                                         "placed with --move already)"));
        return std::unexpected(os_failure("cannot examine " + quoted(path), errno));
      }
      if (!S_ISREG(st.st_mode)) return std::unexpected(refusal(quoted(path) + " is not a regular file"));
      if (static_cast<uint64_t>(st.st_size) != file.size)
        return std::unexpected(refusal(quoted(path) + " has " + std::to_string(st.st_size) +
                                       " bytes, the manifest lists " + std::to_string(file.size) +
                                       ": the file was changed after the load"));
    }
  }
  std::error_code ec;
  // Listing stops at the first error, which is reported after the loop; a directory that cannot be
  // opened leaves the iterator at end with ec set.
  for (fs::directory_iterator it(out_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (const ManifestRelation& relation : manifest.relations) {
      // Relations are matched by the node they were written as, not by the node they will be
      // placed as.
      if (belongs_to(name, std::to_string(relation.node)) && !listed.contains(name))
        return std::unexpected(refusal(quoted(out_dir) + " holds " + name +
                                       ", which the manifest does not list: it is not part of the load the manifest "
                                       "describes; remove it, or load again"));
    }
  }
  if (ec) return std::unexpected(os_failure("cannot list " + quoted(out_dir), ec.value()));
  return {};
}

// ---- the server's files ----

struct Target {
  std::string role;   // table, toast or large_objects, as in the manifest
  std::string what;   // for messages
  uint32_t node = 0;  // the server's file to replace
  // Points into the manifest's relations, which must outlive every Target.
  const ManifestRelation* relation = nullptr;
  // check_target copies owner and mode from the server's empty file, and every placed file gets
  // them; 0600 is only the default.
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0600;
  // Filled by check_target; these are removed just before the renames, so a placed map file may
  // take one of their names.
  std::vector<std::string> stale_forks;  // _fsm and _vm files of the empty relation
};

// base/DB and pg_tblspc/SPC/PG_15_*/DB, relative to PGDATA.
std::expected<std::vector<fs::path>, ErrorPtr> database_dirs(const fs::path& pgdata) {
  // Lists each parent and keeps entries whose name passes accept and that are directories;
  // is_directory follows symbolic links, as the pg_tblspc entries usually are, and an entry whose
  // type cannot be read is skipped. A missing parent, such as no pg_tblspc, yields nothing rather
  // than an error.
  auto subdirs = [&](const std::vector<fs::path>& parents,
                     auto accept) -> std::expected<std::vector<fs::path>, ErrorPtr> {
    std::vector<fs::path> found;
    for (const fs::path& parent : parents) {
      fs::path full = pgdata / parent;
      std::error_code ec;
      for (fs::directory_iterator it(full, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (accept(name) && fs::is_directory(it->path(), type_ec)) found.push_back(parent / name);
      }
      if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(os_failure("cannot list " + quoted(full), ec.value()));
    }
    return found;
  };
  // The lists chain: base/N, then pg_tblspc/N, then their PG_15_* children, then those children's
  // numeric subdirectories, all relative to pgdata.
  auto in_base = subdirs({"base"}, all_digits);
  if (!in_base) return in_base;
  auto spaces = subdirs({"pg_tblspc"}, all_digits);
  if (!spaces) return spaces;
  auto versions = subdirs(*spaces, [](const std::string& name) { return name.starts_with("PG_15_"); });
  if (!versions) return versions;
  auto in_spaces = subdirs(*versions, all_digits);
  if (!in_spaces) return in_spaces;
  in_base->insert(in_base->end(), in_spaces->begin(), in_spaces->end());
  return in_base;
}

std::expected<fs::path, ErrorPtr> find_database_dir(const fs::path& pgdata, uint32_t node) {
  auto dirs = database_dirs(pgdata);
  if (!dirs) return std::unexpected(std::move(dirs.error()));
  std::vector<fs::path> found;
  // lstat makes any entry named after the node count, whatever its type; check_target judges the
  // type later. Exactly one directory may hold it, so the same node in two databases is refused
  // rather than guessed.
  for (const fs::path& dir : *dirs) {
    struct stat st;
    if (::lstat((pgdata / dir / std::to_string(node)).c_str(), &st) == 0) found.push_back(dir);
  }
  if (found.empty())
    return std::unexpected(refusal("no database directory of " + quoted(pgdata) +
                                   " (base/*/, pg_tblspc/*/PG_15_*/*/) holds a file " + std::to_string(node) +
                                   " (output.oid): create the table with the create_table script and set "
                                   "output.oid to its relfilenode"));
  if (found.size() > 1) {
    std::string list;
    for (const fs::path& dir : found) list += (list.empty() ? "" : ", ") + dir.string();
    return std::unexpected(refusal("file " + std::to_string(node) + " (output.oid) is in more than one database " +
                                   "directory (" + list + "): cannot tell which is the table's"));
  }
  return found.front();
}

// The target exists, is an empty regular file with no segment beside it and
// no fork other than a free-space map or visibility map.
std::expected<void, ErrorPtr> check_target(const fs::path& dir, Target& target,
                                           const std::vector<std::string>& dir_names) {
  std::string node = std::to_string(target.node);
  fs::path path = dir / node;
  struct stat st;
  // lstat does not follow links, so a symbolic link at the target's name fails the regular-file
  // test below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return std::unexpected(refusal("no file " + quoted(path) + " for " + target.what +
                                     ": it must be in the same database directory as the table's file"));
    return std::unexpected(os_failure("cannot examine " + quoted(path), errno));
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected(refusal(quoted(path) + " (" + target.what + ") is not a regular file"));
  if (st.st_size != 0)
    return std::unexpected(refusal(quoted(path) + " (" + target.what + ") has " + std::to_string(st.st_size) +
                                   " bytes: files are placed only in place of an empty relation, never over data"));
  // Kept so the placed files take this file's owner and permission bits, set-id and sticky bits
  // included.
  target.uid = st.st_uid;
  target.gid = st.st_gid;
  target.mode = st.st_mode & 07777;
  // Every other name of this relation in the directory is judged: _fsm and _vm forks, bare or with
  // a numeric segment suffix, are stale and will be removed; anything else refuses. For node
  // 16384, "16384_vm.2" is stale, while "16384_fsm." and "16384_vmx" are unexpected forks.
  for (const std::string& name : dir_names) {
    if (name == node || !belongs_to(name, node)) continue;
    // rest is never empty here, since the node's own name was skipped above.
    std::string_view rest = std::string_view(name).substr(node.size());
    auto fork_file = [&](std::string_view fork) {
      if (!rest.starts_with(fork)) return false;
      std::string_view segment = rest.substr(fork.size());
      return segment.empty() || (segment[0] == '.' && all_digits(segment.substr(1)));
    };
    if (fork_file("_fsm") || fork_file("_vm")) {
      target.stale_forks.push_back(name);
      continue;
    }
    if (rest[0] == '.')
      return std::unexpected(refusal(quoted(dir / name) + " exists beside the empty " + quoted(path) + " (" +
                                     target.what + "): a segment file there means data; nothing is placed over it"));
    return std::unexpected(refusal(quoted(dir / name) + " exists beside " + quoted(path) + " (" + target.what +
                                   (rest == "_init" ? "): the table is unlogged and would lose the placed rows at "
                                                      "the next crash; use a logged table"
                                                    : "): an unexpected fork of the relation")));
  }
  return {};
}

std::expected<std::vector<std::string>, ErrorPtr> list_names(const fs::path& dir) {
  // The directory is listed once and the same names serve every target's check.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return std::unexpected(os_failure("cannot list " + quoted(dir), ec.value()));
  return names;
}

// ---- moving the bytes ----

std::expected<void, ErrorPtr> fsync_path(const fs::path& path, bool directory) {
  // Directories are opened with O_DIRECTORY, files with O_NOFOLLOW; syncing a directory makes the
  // renames and removals in it durable, and a failed close is reported too.
  UniqueFd fd(::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NOFOLLOW) | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_failure("cannot open " + quoted(path) + " to sync it", errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_failure("cannot sync " + quoted(path), errno));
  if (int err = fd.close()) return std::unexpected(os_failure("cannot close " + quoted(path), err));
  return {};
}

// Gives an open placed file the target's owner and mode and puts it on
// stable storage.
std::expected<void, ErrorPtr> finish_file(UniqueFd& fd, const fs::path& path, const Target& target) {
  // chown comes before chmod because changing the owner can clear the set-user-ID and set-group-ID
  // bits, which chmod then sets back from the server file's mode.
  if (::fchown(fd.get(), target.uid, target.gid) != 0)
    return std::unexpected(os_failure("cannot give " + quoted(path) + " the owner of the server's file", errno));
  if (::fchmod(fd.get(), target.mode) != 0)
    return std::unexpected(os_failure("cannot give " + quoted(path) + " the mode of the server's file", errno));
  // The data is on stable storage before the file's name is ever renamed into place.
  if (::fsync(fd.get()) != 0) return std::unexpected(os_failure("cannot sync " + quoted(path), errno));
  if (int err = fd.close()) return std::unexpected(os_failure("cannot close " + quoted(path), err));
  return {};
}

std::expected<void, ErrorPtr> copy_file(const fs::path& from, const fs::path& to, uint64_t size, const Target& target) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(os_failure("cannot open " + quoted(from), errno));
  // O_EXCL with O_NOFOLLOW: the temporary name must be free (stage removed any leftover) and
  // nothing already there is written through; mode 0600 holds until finish_file applies the
  // target's mode.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(os_failure("cannot create " + quoted(to), errno));
  uint64_t done = 0;
  bool plain = false;  // copy_file_range unsupported between these files
  std::vector<char> buffer;
  // Exactly size bytes, the manifest's count, are copied; anything beyond in the source is not
  // read.
  while (done < size) {
    // At most 1 GiB a call: a 3 GiB file takes at least three calls.
    size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, 1 << 30));
    ssize_t n;
    if (!plain) {
      // Null offsets use and advance both files' own offsets, so after a fallback the plain loop
      // continues where copy_file_range stopped.
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, want, 0);
      // These errors mean the kernel cannot copy between these two files; the switch holds for the
      // rest of the file.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        plain = true;
        continue;
      }
    } else {
      // A 1 MiB buffer, allocated only once the fallback is taken; write_all writes each read in
      // full.
      if (buffer.empty()) buffer.resize(1 << 20);
      n = ::read(in.get(), buffer.data(), std::min(buffer.size(), want));
      if (n > 0)
        if (int err = write_all(out.get(), buffer.data(), static_cast<size_t>(n)))
          return std::unexpected(os_failure("cannot write " + quoted(to), err));
    }
    // EINTR from either branch is retried; in the plain branch errno comes from the read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_failure("cannot copy " + quoted(from) + " to " + quoted(to), errno));
    // Zero bytes before size means the source shrank after check_out_dir measured it.
    if (n == 0)
      return std::unexpected(refusal(quoted(from) + " ended after " + std::to_string(done) + " of " +
                                     std::to_string(size) + " bytes: it changed while being placed"));
    done += static_cast<uint64_t>(n);
  }
  return finish_file(out, to, target);
}

// One file's progress, read by unstage: staged means the temporary name may exist, moved means the
// source was renamed there and must go back, renamed means it is at its destination and stays.
struct Placement {
  const Target* target = nullptr;
  fs::path source;       // in the output directory
  fs::path temp;         // beside the target
  fs::path destination;  // the name the server reads
  uint64_t size = 0;
  // The main fork's segment 0 replaces the server's empty file; every other file takes a new name.
  bool first_main_segment = false;
  bool staged = false;
  bool moved = false;  // renamed out of the output directory
  bool renamed = false;
};

// Node 16384 with fork vm and segment 2 gives "16384_vm.2"; main segment 0 gives "16384". Any fork
// but vm is named as main; check_manifest lets only main and vm through.
std::string target_name(uint32_t node, const ManifestFile& file) {
  std::string name = std::to_string(node);
  if (file.fork == "vm") name += "_vm";
  if (file.segment > 0) name += "." + std::to_string(file.segment);
  return name;
}

std::expected<void, ErrorPtr> stage(Placement& p, bool move) {
  struct stat st;
  // lstat, so a leftover symbolic link is itself removed, not what it points to.
  if (::lstat(p.temp.c_str(), &st) == 0) {
    // Left by an interrupted placement: the name is this program's own.
    if (::unlink(p.temp.c_str()) != 0) return std::unexpected(os_failure("cannot remove " + quoted(p.temp), errno));
  }
  if (move) {
    // A rename within one file system moves the data without copying; the file still gets the
    // target's owner and mode and is synced. EXDEV falls back to copying, any other error stops.
    if (::rename(p.source.c_str(), p.temp.c_str()) == 0) {
      p.staged = p.moved = true;
      // staged and moved are already set, so if this open fails unstage still renames the file
      // back.
      UniqueFd fd(::open(p.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0) return std::unexpected(os_failure("cannot open " + quoted(p.temp), errno));
      return finish_file(fd, p.temp, *p.target);
    }
    if (errno != EXDEV)
      return std::unexpected(os_failure("cannot move " + quoted(p.source) + " to " + quoted(p.temp), errno));
  }
  p.staged = true;  // from here on the temporary file may exist
  // If copy_file fails part-way, unstage removes the partial copy; if it never created one, the
  // unlink's ENOENT is not counted as a problem.
  return copy_file(p.source, p.temp, p.size, *p.target);
}

// Undoes the staging: moved files go back, copies are removed. Returns the
// problems met, empty when PGDATA is as it was.
std::string unstage(std::vector<Placement>& placements) {
  std::string problems;
  // Walks back from the last placement and skips files already renamed into place, so after a
  // partial rename those stay placed.
  for (auto it = placements.rbegin(); it != placements.rend(); ++it) {
    if (!it->staged || it->renamed) continue;
    int rc = it->moved ? ::rename(it->temp.c_str(), it->source.c_str()) : ::unlink(it->temp.c_str());
    int err = rc == 0 ? 0 : errno;
    // ENOENT on unlinking a copy means it was never created; for a moved file every failure
    // counts, since its source name is empty now.
    if (rc != 0 && !(err == ENOENT && !it->moved))
      problems += "; " + quoted(it->temp) + " could not be " + (it->moved ? "moved back" : "removed") + ": " +
                  OsError(err).message();
    // Cleared even when undoing failed, so a second unstage does not retry the file.
    it->staged = false;
  }
  // Each problem starts with "; " so the text can be appended to a message.
  return problems;
}

}  // namespace

std::expected<void, std::string> check_manifest(const Config& config, const Manifest& manifest) {
  // Compares only the manifest with the configuration and touches no file; the text says what does
  // not fit.
  if (manifest.format != 1)
    return std::unexpected("the manifest has format " + std::to_string(manifest.format) +
                           ", this plank reads format 1");
  if (manifest.table != config.table.name)
    return std::unexpected("the manifest is of table \"" + manifest.table + "\", the configuration's table.name is \"" +
                           config.table.name + "\"");
  if (manifest.segment_size == 0) return std::unexpected("the manifest's segment_size is 0");
  // The relations must be exactly table, then toast if configured, then large_objects if
  // configured, in that order and with these nodes; a manifest with only the table while toast_oid
  // is set reports "table 16384" against "table 16384, toast 16390".
  std::vector<std::pair<std::string, uint32_t>> expected = {{"table", config.output.oid}};
  if (config.output.toast_oid) expected.emplace_back("toast", *config.output.toast_oid);
  if (config.output.lob_oid) expected.emplace_back("large_objects", *config.output.lob_oid);
  auto describe = [](auto begin, auto end, auto role, auto node) {
    std::string text;
    for (auto it = begin; it != end; ++it)
      text += (text.empty() ? "" : ", ") + role(*it) + " " + std::to_string(node(*it));
    return text.empty() ? std::string("none") : text;
  };
  bool same = expected.size() == manifest.relations.size();
  for (size_t i = 0; same && i < expected.size(); ++i)
    same = expected[i].first == manifest.relations[i].role && expected[i].second == manifest.relations[i].node;
  if (!same)
    return std::unexpected("the manifest lists the relations " +
                           describe(
                               manifest.relations.begin(), manifest.relations.end(),
                               [](const auto& r) { return r.role; }, [](const auto& r) { return r.node; }) +
                           ", the configuration's output nodes give " +
                           describe(
                               expected.begin(), expected.end(), [](const auto& e) { return e.first; },
                               [](const auto& e) { return e.second; }));

  for (const ManifestRelation& relation : manifest.relations) {
    // Per relation the files must run main segments 0, 1, ... and then, optionally, visibility map
    // segments 0, 1, ...; fork and segment hold what the next file must be.
    std::string fork = "main";
    uint64_t segment = 0;
    const ManifestFile* previous = nullptr;
    for (const ManifestFile& file : relation.files) {
      // A name with a slash, "..", or NUL could point outside the output or database directory
      // once joined to it.
      if (file.name.empty() || file.name.find('/') != std::string::npos || file.name.find("..") != std::string::npos ||
          file.name.find('\0') != std::string::npos)
        return std::unexpected("the manifest names a file \"" + file.name + "\", which is not a plain file name");
      if (file.fork != "main" && file.fork != "vm")
        return std::unexpected("the manifest gives " + file.name + " the fork \"" + file.fork + "\"");
      // Switching from main to vm resets the count, so the last main file may be short; a switch
      // back to main is refused.
      if (file.fork != fork) {
        if (file.fork == "main")
          return std::unexpected("the manifest lists " + file.name + " of the main fork after the visibility map");
        fork = file.fork;
        segment = 0;
        previous = nullptr;
      }
      // Only a fork's last file may be short: with segment_size 3, a 2-page "16384" followed by
      // "16384.1" is refused.
      if (previous && previous->pages != manifest.segment_size)
        return std::unexpected("the manifest lists " + previous->name + " with " + std::to_string(previous->pages) +
                               " pages, short of a full segment, before " + file.name);
      // The expected name comes from target_name, the same scheme the placed files are named by.
      std::string expected_name = target_name(relation.node, ManifestFile{"", fork, segment, 0, 0});
      if (file.segment != segment || file.name != expected_name)
        return std::unexpected("the manifest lists " + file.name + " (" + fork + " fork, segment " +
                               std::to_string(file.segment) + ") of relation " + std::to_string(relation.node) +
                               " where " + expected_name + " belongs");
      // Each file holds 1 to segment_size pages of 8192 bytes: 3 pages must be 24576 bytes.
      if (file.pages == 0 || file.pages > manifest.segment_size || file.size != file.pages * kPageSize)
        return std::unexpected("the manifest lists " + file.name + " with " + std::to_string(file.pages) +
                               " pages and " + std::to_string(file.size) + " bytes, which is not a segment file");
      previous = &file;
      ++segment;
    }
  }
  return {};
}

std::string after_placement_sql(const Config& config, const Manifest& manifest, const PlacedInto& placed) {
  // The table name is quoted as an identifier and that text again as a string literal, for
  // to_regclass, which reads its argument as a possibly quoted name.
  const std::string table_text = quote_literal(quote_identifier(config.table.name));
  const std::string oid = std::to_string(config.output.oid);
  const std::string db = std::to_string(placed.database_oid);
  std::string body;
  // With ON_ERROR_STOP, any RAISE in this DO block stops the script inside its open transaction,
  // before the reindexing, lo_create and ANALYZE below.
  body += "DECLARE\n  t regclass;\n  toast oid;\n  n bigint;\nBEGIN\n";
  // The database is identified by the oid that named the directory the files went into.
  body += "  IF (SELECT oid FROM pg_database WHERE datname = current_database()) <> " + db + "::oid THEN\n";
  body += "    RAISE EXCEPTION 'the files were placed in the database with oid " + db +
          ", not in %', current_database();\n  END IF;\n";
  body += "  t := to_regclass(" + table_text + ");\n";
  body += "  IF t IS NULL THEN\n    RAISE EXCEPTION 'table % does not exist', " + table_text + ";\n  END IF;\n";
  body += "  IF pg_relation_filenode(t) IS DISTINCT FROM " + oid + "::oid THEN\n";
  body += "    RAISE EXCEPTION 'table % has file node %, the files were placed as file node " + oid +
          "', t, pg_relation_filenode(t);\n  END IF;\n";
  if (config.output.toast_oid) {
    const std::string toast = std::to_string(*config.output.toast_oid);
    body += "  SELECT reltoastrelid INTO toast FROM pg_class WHERE oid = t;\n";
    // The configured toast oid must be both the table's reltoastrelid and that relation's file
    // node.
    body += "  IF toast IS DISTINCT FROM " + toast + "::oid OR pg_relation_filenode(toast) IS DISTINCT FROM " + toast +
            "::oid THEN\n";
    body += "    RAISE EXCEPTION 'the TOAST table of % is %, the files were placed for TOAST table " + toast +
            "', t, toast;\n  END IF;\n";
  }
  if (placed.lob_node) {
    const std::string lob = std::to_string(*placed.lob_node);
    body += "  IF pg_relation_filenode('pg_largeobject') IS DISTINCT FROM " + lob + "::oid THEN\n";
    body += "    RAISE EXCEPTION 'pg_largeobject has file node %, the large objects were placed as file node " + lob +
            "', pg_relation_filenode('pg_largeobject');\n  END IF;\n";
  }
  const std::string rows = std::to_string(manifest.rows);
  // EXECUTE is needed because t is known only at run time; %s of a regclass renders its name,
  // quoted where needed.
  body += "  EXECUTE format('SELECT count(*) FROM %s', t) INTO n;\n";
  body += "  IF n <> " + rows + " THEN\n";
  body += "    RAISE EXCEPTION 'table % has % rows, the load stored " + rows + "', t, n;\n  END IF;\n";
  // Only heap files were placed, so the TOAST table's index is rebuilt from them; pg_largeobject's
  // follows in the script.
  if (config.output.toast_oid) body += "  EXECUTE format('REINDEX TABLE %s', toast::regclass);\n";
  body += "END\n";
  // The dollar-quote tag is computed from the finished body.
  const std::string tag = dollar_quote_tag(body);

  std::string sql;
  sql += "-- Run once the server is started, connected to the table's database:\n";
  sql += "--   psql -v ON_ERROR_STOP=1 -d DATABASE -f THIS_FILE\n";
  sql += "BEGIN;\n";
  sql += "DO " + tag + "\n" + body + tag + ";\n";
  if (placed.lob_node) {
    sql += "REINDEX TABLE pg_largeobject;\n";
    const std::string table = quote_identifier(config.table.name);
    // A lob_columns entry that is not a field of the table is skipped without notice.
    for (const std::string& column : config.output.lob_columns) {
      bool is_column = std::any_of(config.table.fields.begin(), config.table.fields.end(),
                                   [&](const Column& c) { return c.name == column; });
      if (!is_column) continue;
      const std::string col = quote_identifier(column);
      // lo_create runs once per non-null value in the column; count() folds the results into one
      // row.
      sql += "SELECT count(lo_create(" + col + ")) FROM " + table + " WHERE " + col + " IS NOT NULL;\n";
    }
  }
  sql += "ANALYZE " + quote_identifier(config.table.name) + ";\n";
  sql += "COMMIT;\n";
  return sql;
}

std::expected<void, ErrorPtr> place_files(const Config& config, const PlaceRequest& request, const EmitSql& emit) {
  // Everything is checked before anything changes.
  // psql reads its script as C strings: a NUL would cut a quoted name short.
  auto has_nul = [](const std::string& name) { return name.find('\0') != std::string::npos; };
  if (has_nul(config.table.name) ||
      std::any_of(config.output.lob_columns.begin(), config.output.lob_columns.end(), has_nul))
    return std::unexpected(
        refusal("table.name or a name in output.lob_columns holds a NUL byte, which no SQL name can"));
  // The cluster comes first; its pg_control is needed to judge the manifest.
  auto control = check_cluster(request.pgdata);
  if (!control) return std::unexpected(std::move(control.error()));

  struct stat st;
  if (::stat(request.out_dir.c_str(), &st) != 0)
    return std::unexpected(os_failure("output directory " + quoted(request.out_dir), errno));
  fs::path manifest_path = request.out_dir / kManifestFileName;
  // Only a missing manifest gets this message; other lstat errors are left for read_manifest to
  // report.
  if (::lstat(manifest_path.c_str(), &st) != 0 && errno == ENOENT)
    return std::unexpected(refusal(quoted(request.out_dir) + " has no " + std::string(kManifestFileName) +
                                   ": the load into it did not finish (or never ran there); run insert_values again"));
  auto manifest = read_manifest(request.out_dir);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // The manifest is judged against the configuration, then the cluster's pg_control, then the
  // output directory's contents.
  if (auto fits = check_manifest(config, *manifest); !fits)
    return std::unexpected(refusal(quoted(manifest_path) + " does not fit: " + fits.error()));
  if (auto fits = check_cluster_fits_manifest(*control, *manifest); !fits)
    return std::unexpected(std::move(fits.error()));
  if (auto out = check_out_dir(request.out_dir, *manifest); !out) return std::unexpected(std::move(out.error()));

  std::vector<Target> targets;
  std::optional<uint32_t> lob_node;
  for (const ManifestRelation& relation : manifest->relations) {
    Target target;
    target.role = relation.role;
    target.relation = &relation;
    target.node = relation.node;
    if (relation.role == "table") {
      target.what = "the table, output.oid";
    } else if (relation.role == "toast") {
      target.what = "the TOAST table, output.toast_oid";
    } else {
      // A large_objects relation with no files and no large objects is skipped, so no --lob-node
      // is needed.
      if (relation.files.empty() && manifest->large_objects == 0) continue;
      if (!request.lob_node)
        return std::unexpected(
            refusal("the load stored large objects: give pg_largeobject's file node with --lob-node (SELECT "
                    "pg_relation_filenode('pg_largeobject'), in the table's database)"));
      // The optional toast_oid compares equal only when it holds the same value.
      if (*request.lob_node == config.output.oid || *request.lob_node == config.output.toast_oid)
        return std::unexpected(refusal("--lob-node " + std::to_string(*request.lob_node) +
                                       " is the table's or the TOAST table's file node, not pg_largeobject's"));
      target.what = "pg_largeobject, --lob-node";
      target.node = *request.lob_node;
      lob_node = target.node;
    }
    // Placements keep pointers into targets, which stays unchanged after this loop.
    targets.push_back(std::move(target));
  }

  // The database directory is found by the table's file; every other target must be in that same
  // directory, which check_target enforces.
  auto dir_relative = find_database_dir(request.pgdata, config.output.oid);
  if (!dir_relative) return std::unexpected(std::move(dir_relative.error()));
  const fs::path dir = request.pgdata / *dir_relative;
  auto names = list_names(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  for (Target& target : targets)
    if (auto ok = check_target(dir, target, *names); !ok) return std::unexpected(std::move(ok.error()));

  std::vector<Placement> placements;
  for (const Target& target : targets) {
    for (const ManifestFile& file : target.relation->files) {
      Placement p;
      p.target = &target;
      p.source = request.out_dir / file.name;
      std::string name = target_name(target.node, file);
      // The temporary name sits in the destination's directory, so the final rename stays within
      // one directory and one file system.
      p.temp = dir / (std::string(kTempPrefix) + name);
      p.destination = dir / name;
      p.size = file.size;
      p.first_main_segment = file.fork == "main" && file.segment == 0;
      // A first main segment replaces the empty file checked above; any other destination must be
      // free, unless it is a stale fork removed before the renames.
      if (!p.first_main_segment && ::lstat(p.destination.c_str(), &st) == 0 &&
          std::find(target.stale_forks.begin(), target.stale_forks.end(), name) == target.stale_forks.end())
        return std::unexpected(refusal(quoted(p.destination) + " already exists: nothing is placed over it"));
      placements.push_back(std::move(p));
    }
  }

  PlacedInto placed;
  // The directory's last component is the database oid; a name that does not fit in 32 bits gives
  // 0.
  placed.database_oid = parse_u32(dir_relative->filename().string()).value_or(0);
  placed.lob_node = lob_node;
  // The SQL is built before anything is staged, from the checked manifest and the chosen
  // directory.
  const std::string sql = after_placement_sql(config, *manifest, placed);

  // Every file is copied (or moved) beside its target under a temporary name
  // first, so a failure here leaves the server's files as they were.
  for (Placement& p : placements) {
    // A failed staging undoes every staged file, the failing one included since staged is set
    // before its copy, and syncs the directory without checking the result.
    auto staged = stage(p, request.move);
    if (!staged) {
      std::string problems = unstage(placements);
      (void)fsync_path(dir, true);
      return std::unexpected(
          make_error<MessageError>("placing " + quoted(p.source) + " failed; " +
                                       (problems.empty() ? "nothing was changed in " + quoted(request.pgdata)
                                                         : "the temporary files could not all be undone" + problems),
                                   std::move(staged.error())));
    }
  }
  // The SQL is emitted after every file is staged but before any server file changes, so a failure
  // here can still be fully undone.
  if (auto emitted = emit(sql); !emitted) {
    std::string problems = unstage(placements);
    (void)fsync_path(dir, true);
    return std::unexpected(make_error<MessageError>(
        "the SQL to run after placing could not be written; " +
            (problems.empty() ? "nothing was placed" : "the temporary files could not all be undone" + problems),
        std::move(emitted.error())));
  }

  // The server's files change from here on: stale maps of the empty
  // relations go, then the new names appear, and the table's first segment,
  // which makes its rows visible, comes last.
  std::string done;
  // Once renaming has begun, unstage can only take back files not yet renamed; the message names
  // those already placed.
  auto partial = [&](std::string what, int code) {
    std::string problems = unstage(placements);
    return std::unexpected(make_error<MessageError>(
        what + (done.empty() ? "; nothing was placed" : "; placement stopped part-way after placing" + done) +
            (problems.empty() ? "" : problems),
        make_error<OsError>(code)));
  };
  // Stale forks go first, so placed map files can take their names; one already gone is accepted.
  for (const Target& target : targets)
    for (const std::string& fork : target.stale_forks)
      if (::unlink((dir / fork).c_str()) != 0 && errno != ENOENT) {
        int err = errno;
        return partial("cannot remove the stale fork " + quoted(dir / fork), err);
      }
  // Moves the first main segments to the end, keeping their order, then reverses them: for table T
  // and TOAST table X, [T, T.1, T_vm, X, X_vm] becomes [T.1, T_vm, X_vm, X, T], the table's first
  // segment last.
  std::stable_partition(placements.begin(), placements.end(), [](const Placement& p) { return !p.first_main_segment; });
  std::reverse(
      std::find_if(placements.begin(), placements.end(), [](const Placement& p) { return p.first_main_segment; }),
      placements.end());
  for (Placement& p : placements) {
    // For a first segment the rename replaces the empty file in one step; other destinations were
    // checked to be free.
    if (::rename(p.temp.c_str(), p.destination.c_str()) != 0) {
      int err = errno;
      return partial("cannot rename " + quoted(p.temp) + " to " + quoted(p.destination), err);
    }
    // Set at once, so a later failure's unstage leaves this file in place.
    p.renamed = true;
    done += " " + p.destination.filename().string();
    if (log::enabled(log::Level::Info, kLogTarget))
      log::write(log::Level::Info, kLogTarget,
                 "placed " + p.source.string() + " as " + (*dir_relative / p.destination.filename()).string());
  }
  // Syncing the database directory makes the removals and renames durable; nothing is undone past
  // this point.
  if (auto synced = fsync_path(dir, true); !synced) return std::unexpected(std::move(synced.error()));
  // With --move the output directory lost names and is synced as well; when every file was copied
  // instead it is left alone.
  if (request.move && std::any_of(placements.begin(), placements.end(), [](const Placement& p) { return p.moved; }))
    if (auto synced = fsync_path(request.out_dir, true); !synced) return std::unexpected(std::move(synced.error()));
  return {};
}

}  // namespace plank
