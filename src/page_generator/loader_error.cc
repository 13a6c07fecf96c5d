/*
 * Turns each loader error kind into its message, putting the tuple dump or path held in data_ into
 * the texts that show it; the combined error numbers each captured error with its whole report.
 */
#include "page_generator/loader_error.h"

namespace plank {

std::string LoaderError::message() const {
  switch (kind_) {
    case Kind::LoadRawTuple: return "Failed to load raw tuple";
    case Kind::TupleInsert: return "Failed to add data ('" + data_ + "') to the RawPage.";
    case Kind::TupleInsertRetry: return "Failed to add data ('" + data_ + "') to the new RawPage.";
    case Kind::ToastTupleInsert: return "Failed to add toast data ('" + data_ + "') to the RawPage.";
    case Kind::LobTupleInsert: return "Failed to add LOB tuple data to the RawPage.";
    case Kind::ToastTupleInsertRetry: return "Failed to add toast data ('" + data_ + "') to the new RawPage.";
    case Kind::ChunkTupleInsert: return "Failed to add data chunk ('') to the RawPage.";
    case Kind::ChunkTupleInsertRetry: return "Failed to add data chunk ('') to the new RawPage.";
    case Kind::SpawnThread: return "Failed to spawn thread.";
    case Kind::PassRawPage: return "Failed to pass Varnel RawPage in writer internal channel.";
    case Kind::PassChunkBuffer: return "Failed to pass `RecordChunk` in workers queue manager.";
    case Kind::WritePage: return "Failed to write page in file " + data_;
    case Kind::CreateFile: return "Failed to create file " + data_;
    case Kind::ParseRow: return "Failed to parse row";
    case Kind::LobPageNumberOverflow: return "LOB chunk page number overflow";
    case Kind::OutOfFreeLobOids: return "Out of free LOB oids";
    case Kind::ToastRequired: return "Toast required, but no toast table OID provided";
    case Kind::PageInitialize: return "Unable to initialize data page";
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

CombinedError::CombinedError(std::vector<ErrorPtr> errors) : errors_(std::move(errors)) {
  // With exactly one error, the cause is a MessageError holding its report text, while errors_
  // keeps ownership of the error itself.
  if (errors_.size() == 1) single_ = std::make_unique<MessageError>(error_report(*errors_.front()));
}

std::string CombinedError::message() const {
  // An empty list gives a fixed text instead of a count of zero.
  if (errors_.empty()) return "No errors are captured";
  std::string out = "Captured " + std::to_string(errors_.size()) + " error(s)\n";
  // Numbering starts at 1, so two errors give "Captured 2 error(s)\n#1: …\n#2: …\n".
  for (size_t i = 0; i < errors_.size(); ++i)
    out += "#" + std::to_string(i + 1) + ": " + error_report(*errors_[i]) + "\n";
  return out;
}

}  // namespace plank
