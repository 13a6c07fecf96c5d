/*
 * Claims an output directory for one load and clears files an earlier load left for the same
 * relations. lock opens the directory and holds a non-blocking exclusive flock on its descriptor;
 * a missing path yields an OutputDirectory with no descriptor, on which remove_stale_files and
 * sync do nothing. remove_stale_files lists matching entries, checks them all before deleting
 * anything, then unlinks the manifest files and syncs before unlinking the relation files.
 * prepare_output_directory runs lock and then remove_stale_files for the relation, toast and
 * large-object nodes of the output configuration.
 */
#include "page_generator/out_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"

namespace plank {

std::string OutDirError::message() const {
  // The path is quoted in every message; an underlying OS error, when there is one, is held
  // separately as the cause.
  const std::string quoted = "\"" + path_.string() + "\"";
  switch (kind_) {
    case Kind::Open: return "cannot open output directory " + quoted;
    case Kind::InUse: return "output directory " + quoted + " is in use by another plank run";
    case Kind::Lock: return "cannot lock output directory " + quoted;
    case Kind::List: return "cannot list output directory " + quoted;
    case Kind::IsDirectory: return "cannot replace " + quoted + " with a segment file: it is a directory";
    case Kind::Remove: return "cannot remove " + quoted + " left by an earlier load";
    case Kind::Sync: return "cannot sync output directory " + quoted;
  }
  // Reached only for a value outside the enumerators.
  return {};
}

int above_standard_streams(int fd) {
  // Negative descriptors pass through untouched so the caller still sees open's errno.
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  // A descriptor in 0 to 2 is moved to the lowest free one above stderr, keeping close-on-exec, so
  // the directory never takes a standard stream's slot; errno is saved across close so a failed
  // move is reported as such.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int code = errno;
  ::close(fd);
  errno = code;
  return moved;
}

std::expected<OutputDirectory, OutDirError> OutputDirectory::lock(const std::filesystem::path& path) {
  const int fd = above_standard_streams(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) {
    // No directory to lock is not an error: the load proceeds with a handle holding no descriptor.
    if (errno == ENOENT || errno == ENOTDIR) return OutputDirectory(-1, path);
    return std::unexpected(OutDirError(OutDirError::Kind::Open, path, make_error<OsError>(errno)));
  }
  // The lock belongs to this open directory and goes with its descriptor,
  // also when the process dies.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    // EWOULDBLOCK from the non-blocking request means another open descriptor holds the lock.
    if (code == EWOULDBLOCK) return std::unexpected(OutDirError(OutDirError::Kind::InUse, path));
    return std::unexpected(OutDirError(OutDirError::Kind::Lock, path, make_error<OsError>(code)));
  }
  return OutputDirectory(fd, path);
}

OutputDirectory::~OutputDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// k = 1, 2, ... as the server names segments: decimal, no leading zero.
bool is_segment_number(std::string_view text) {
  // Rejects "0", leading zeros such as "01", and anything but digits.
  return !text.empty() && text.front() != '0' &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// N, N.k, N_vm or N_vm.k for the decimal node `prefix`.
bool is_relation_file(std::string_view name, std::string_view prefix) {
  // For prefix 16384 this accepts 16384, 16384.1, 16384_vm and 16384_vm.2 but not 163840,
  // 16384_fsm or 16384. since a dot must be followed by a segment number.
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  if (rest.starts_with("_vm")) rest.remove_prefix(3);
  return rest.empty() || (rest.front() == '.' && is_segment_number(rest.substr(1)));
}

}  // namespace

std::expected<void, OutDirError> OutputDirectory::remove_stale_files(std::span<const uint32_t> nodes) const {
  // Without a descriptor there is no directory and so nothing stale.
  if (fd_ < 0) return {};
  std::vector<std::string> prefixes;
  for (uint32_t node : nodes) prefixes.push_back(std::to_string(node));

  // A descriptor of its own, so that reading the entries leaves the locked
  // one as it is.
  const int list_fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // On fdopendir failure the listing descriptor is still open and is closed below; on success
  // closedir closes it.
  DIR* dir = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (dir == nullptr) {
    const int code = errno;
    if (list_fd >= 0) ::close(list_fd);
    return std::unexpected(OutDirError(OutDirError::Kind::List, path_, make_error<OsError>(code)));
  }
  std::vector<std::string> stale;
  // errno is cleared before each readdir so that a null return with errno still 0 means the end,
  // not an error.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return is_relation_file(name, p); }))
      stale.emplace_back(name);
    errno = 0;
  }
  const int list_errno = errno;
  ::closedir(dir);
  if (list_errno != 0)
    return std::unexpected(OutDirError(OutDirError::Kind::List, path_, make_error<OsError>(list_errno)));

  // Everything is checked before anything is removed: a refused load leaves
  // the directory as it found it.
  std::sort(stale.begin(), stale.end());
  for (const std::string& name : stale) {
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    // A directory with a relation file's name stops the load before anything is removed.
    if (S_ISDIR(st.st_mode)) return std::unexpected(OutDirError(OutDirError::Kind::IsDirectory, path_ / name));
  }
  // The manifest would vouch for files about to change.
  bool removed_manifest = false;
  // Both the manifest and its temporary file go; a missing one is fine.
  for (std::string_view name : {kManifestFileName, kManifestTmpFileName}) {
    const std::string file(name);
    if (::unlinkat(fd_, file.c_str(), 0) == 0)
      removed_manifest = true;
    else if (errno != ENOENT)
      return std::unexpected(OutDirError(OutDirError::Kind::Remove, path_ / file, make_error<OsError>(errno)));
  }
  if (removed_manifest) {
    // The manifest's removal is made durable before any relation file is removed.
    if (auto synced = sync(); !synced) return synced;
  }
  for (const std::string& name : stale) {
    // A file already gone is not an error.
    if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(OutDirError(OutDirError::Kind::Remove, path_ / name, make_error<OsError>(errno)));
  }
  return {};
}

std::expected<void, OutDirError> OutputDirectory::sync() const {
  // A handle without a descriptor has nothing to sync.
  if (fd_ >= 0 && ::fsync(fd_) != 0)
    return std::unexpected(OutDirError(OutDirError::Kind::Sync, path_, make_error<OsError>(errno)));
  return {};
}

std::expected<OutputDirectory, Error> prepare_output_directory(const std::filesystem::path& path,
                                                               const OutputConfig& output) {
  auto to_error = [](OutDirError&& error) {
    return Error::direct_loader(std::make_unique<OutDirError>(std::move(error)));
  };
  auto directory = OutputDirectory::lock(path);
  if (!directory) return std::unexpected(to_error(std::move(directory.error())));
  // The main relation always, then the toast and large-object nodes when configured.
  std::vector<uint32_t> nodes = {output.oid};
  if (output.toast_oid) nodes.push_back(*output.toast_oid);
  if (output.lob_oid) nodes.push_back(*output.lob_oid);
  if (auto removed = directory->remove_stale_files(nodes); !removed)
    return std::unexpected(to_error(std::move(removed.error())));
  // The handle, and with it the descriptor and lock, is moved out to the caller.
  return std::move(*directory);
}

}  // namespace plank
