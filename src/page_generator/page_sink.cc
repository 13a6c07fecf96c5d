/*
 * Turns a failed add into a loader error and sends a worker's pages to its relation's writer.
 */
#include "page_generator/page_sink.h"

#include <memory>

#include "tuple/tuple.h"

namespace plank {

namespace {

ErrorPtr send_failure() { return make_error<MessageError>("sending on a closed channel"); }

}  // namespace

LoaderError AddFailure::to_loader_error(InsertKinds kinds, std::string dump) && {
  // A failed hand-over passes through unchanged.
  if (auto* handed = std::get_if<LoaderError>(&cause)) return std::move(*handed);
  InsertError& error = std::get<InsertError>(cause);
  const LoaderError::Kind kind = retried ? kinds.retry : kinds.first;
  // A tuple error takes the retry kind only when the fresh page refused the tuple.
  if (auto* tuple = std::get_if<TupleError>(&error))
    return LoaderError(kind, std::make_unique<TupleError>(*tuple), std::move(dump));
  const PageError& refused = std::get<PageError>(error);
  if (retried && refused.kind() == PageError::Kind::NoFreeSpace)
    return LoaderError(kind, std::make_unique<PageError>(refused), std::move(dump));
  // Other page errors are reported without the row's dump.
  return LoaderError(LoaderError::Kind::PageInitialize, std::make_unique<PageError>(refused));
}

std::expected<void, LoaderError> PageSink::hand_over() {
  if (page_.empty()) return {};
  // The fresh page keeps the reserve of the full page, so the fill factor holds on every page.
  RawPage full = std::exchange(page_, RawPage(page_.reserve()));
  if (!pages_->send(std::move(full)))
    return std::unexpected(LoaderError(LoaderError::Kind::PassRawPage, send_failure()));
  return {};
}

std::expected<void, LoaderError> PageSink::finish() {
  if (page_.empty()) return {};
  if (!pages_->send(std::move(page_)))
    return std::unexpected(LoaderError(LoaderError::Kind::PassRawPage, send_failure()));
  // Gives page_ a fresh page again after the move, so the sink can still be used.
  page_ = RawPage(page_.reserve());
  return {};
}

}  // namespace plank
