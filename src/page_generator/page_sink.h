// The page of one relation that a worker fills, and the one rule of adding
// to it: a tuple goes onto the current page or, when that has no room, onto
// a fresh one once the full page has been handed to the relation's writer.
// One retry, never more: what a fresh page cannot take fits no page.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "page/raw_page.h"
#include "page_generator/channel.h"
#include "page_generator/loader_error.h"

namespace plank {

// The error kinds of one way of adding tuples: the first attempt's, and the
// attempt's on a fresh page.
struct InsertKinds {
  LoaderError::Kind first;
  LoaderError::Kind retry;
};
inline constexpr InsertKinds kRowInsert{LoaderError::Kind::TupleInsert, LoaderError::Kind::TupleInsertRetry};
inline constexpr InsertKinds kToastRowInsert{LoaderError::Kind::ToastTupleInsert,
                                             LoaderError::Kind::ToastTupleInsertRetry};
inline constexpr InsertKinds kChunkInsert{LoaderError::Kind::ChunkTupleInsert,
                                          LoaderError::Kind::ChunkTupleInsertRetry};
inline constexpr InsertKinds kLobInsert{LoaderError::Kind::LobTupleInsert, LoaderError::Kind::LobTupleInsert};

// How an add that failed ended: the page's refusal (`retried` when it came
// from the fresh page) or the hand-over of the full page.
struct AddFailure {
  std::variant<InsertError, LoaderError> cause;
  bool retried = false;

  // The loader error for `kinds`: an output error takes the attempt's kind, a
  // fresh page without room the retry kind, any other page error is
  // PageInitialize. `dump` shows the row in the report (may be empty).
  LoaderError to_loader_error(InsertKinds kinds, std::string dump = {}) &&;
  // The page's refusal, if that is what it was.
  const PageError* refusal() const {
    const auto* insert = std::get_if<InsertError>(&cause);
    return insert ? std::get_if<PageError>(insert) : nullptr;
  }
};

class PageSink {
 public:
  PageSink(Sender<RawPage>& pages, uint32_t reserve) : pages_(&pages), page_(reserve) {}

  RawPage& page() { return page_; }

  // Calls `add(page)` (returning std::expected<void, InsertError>) on the
  // current page and, when that says NoFreeSpace, once more on a fresh page.
  template <typename Add>
  std::expected<void, AddFailure> add(Add&& add) {
    std::expected<void, InsertError> added = add(page_);
    if (added) return {};
    const PageError* refused = std::get_if<PageError>(&added.error());
    if (!refused || refused->kind() != PageError::Kind::NoFreeSpace)
      return std::unexpected(AddFailure{std::move(added.error()), false});
    if (auto handed = hand_over(); !handed) return std::unexpected(AddFailure{std::move(handed.error()), false});
    added = add(page_);
    if (added) return {};
    return std::unexpected(AddFailure{std::move(added.error()), true});
  }

  // Sends the current page to the writer and starts a fresh one. An empty
  // page is kept: a tuple it cannot take will not fit a fresh one either.
  std::expected<void, LoaderError> hand_over();
  // Sends the last page, if it holds anything.
  std::expected<void, LoaderError> finish();

 private:
  Sender<RawPage>* pages_;
  RawPage page_;
};

}  // namespace plank
