// The error shared by the reader, the workers and the writers of a load, and
// the combined list that a failed load returns.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "error/chain.h"

namespace plank {

class LoaderError final : public ErrorBase {
 public:
  enum class Kind : uint8_t {
    LoadRawTuple,
    TupleInsert,
    TupleInsertRetry,
    ToastTupleInsert,
    LobTupleInsert,
    ToastTupleInsertRetry,
    ChunkTupleInsert,
    ChunkTupleInsertRetry,
    SpawnThread,
    PassRawPage,
    PassChunkBuffer,
    WritePage,
    CreateFile,
    ParseRow,
    LobPageNumberOverflow,
    OutOfFreeLobOids,
    ToastRequired,
    PageInitialize,
  };

  // Kinds whose message shows a tuple dump take it as `data`; WritePage and
  // CreateFile take the file path.
  LoaderError(Kind kind, ErrorPtr source, std::string data = {})
      : kind_(kind), data_(std::move(data)), source_(std::move(source)) {}
  static LoaderError with_path(Kind kind, const std::filesystem::path& path, ErrorPtr source) {
    return LoaderError(kind, std::move(source), path.string());
  }

  Kind kind() const { return kind_; }
  std::string message() const override;
  const ErrorBase* cause() const override { return source_.get(); }

 private:
  Kind kind_;
  std::string data_;  // tuple dump or path
  ErrorPtr source_;
};

// "Captured {n} error(s)\n" and "#{i}: {message}\n" per entry; a single entry
// is also the cause.
class CombinedError final : public ErrorBase {
 public:
  // Each error is reported with its whole chain; a single one is also the
  // cause, shown again as such.
  explicit CombinedError(std::vector<ErrorPtr> errors);
  std::string message() const override;
  const ErrorBase* cause() const override { return single_.get(); }

 private:
  std::vector<ErrorPtr> errors_;
  ErrorPtr single_;
};

}  // namespace plank
