// The output directory of a load. A run holds an exclusive lock on it from
// before it removes anything until its last file is written, so two runs never
// write into one directory; and before the writers start it removes the files
// a previous load left for the relations about to be written, so that a
// smaller load never leaves a stale segment behind for the server to read.
// The previous load's manifest goes first of all, so that a run that fails or
// is killed leaves none.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "config/config.h"
#include "error/chain.h"
#include "error/error.h"

namespace plank {

class OutDirError final : public ErrorBase {
 public:
  enum class Kind : uint8_t {
    Open,         // the directory cannot be opened
    InUse,        // another run holds the lock
    Lock,         // the lock cannot be taken for another reason
    List,         // the directory cannot be read
    IsDirectory,  // a relation file's name is taken by a directory
    Remove,       // a stale file cannot be removed
    Sync,         // the directory cannot be synced
  };

  // `path` is the directory for Open, InUse, Lock, List and Sync, else the file.
  OutDirError(Kind kind, std::filesystem::path path, ErrorPtr source = nullptr)
      : kind_(kind), path_(std::move(path)), source_(std::move(source)) {}

  Kind kind() const { return kind_; }
  std::string message() const override;
  const ErrorBase* cause() const override { return source_.get(); }

 private:
  Kind kind_;
  std::filesystem::path path_;
  ErrorPtr source_;
};

class OutputDirectory {
 public:
  // Opens `path` and takes its lock without waiting. A missing path, or one
  // that is not a directory, gets no lock and nothing removed: nothing can be
  // written there, and each writer reports that for the file it creates.
  static std::expected<OutputDirectory, OutDirError> lock(const std::filesystem::path& path);

  OutputDirectory(OutputDirectory&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  OutputDirectory& operator=(OutputDirectory&& other) = delete;
  ~OutputDirectory();

  // Removes every file of the nodes: N, N.k, the visibility map N_vm and its
  // N_vm.k (k = 1, 2, ...), and nothing else but the manifest and its
  // temporary file. The manifest goes before any other file, its removal on
  // stable storage. A symbolic link of such a name is removed itself, never
  // its target. A directory of a node file's name is an error, and then
  // nothing is removed.
  std::expected<void, OutDirError> remove_stale_files(std::span<const uint32_t> nodes) const;

  // Puts the directory's entries (the names of the files written) on stable
  // storage. Nothing to do for a missing directory.
  std::expected<void, OutDirError> sync() const;

 private:
  OutputDirectory(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;  // holds the lock; -1 when the directory is missing
  std::filesystem::path path_;
};

// `fd`, or a duplicate of it numbered 3 or above when it took the number of a
// closed standard stream (which would then read or write this file); -1 with
// errno set when that fails.
int above_standard_streams(int fd);

// The start of a load: locks `path` and removes the stale files of the
// relations `output` names (the table, and the TOAST and large-object tables
// when configured). The result holds the lock until it is destroyed. Failures
// are DirectLoader errors with the OutDirError as cause.
std::expected<OutputDirectory, Error> prepare_output_directory(const std::filesystem::path& path,
                                                               const OutputConfig& output);

}  // namespace plank
