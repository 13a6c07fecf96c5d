// What adding a tuple to a page or finishing a page can fail with.
#pragma once

#include <string>
#include <variant>

#include "error/chain.h"
#include "tuple/tuple.h"

namespace plank {

// Why a page's checksum could not be computed.
class ChecksumError final : public ErrorBase {
 public:
  enum class Kind : uint8_t {
    BlockVersionMismatch,  // pd_pagesize_version is not 8192 bytes, layout 4
    NewPage,               // pd_upper is 0: the page was never initialised
  };

  explicit ChecksumError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const override;

 private:
  Kind kind_;
};

class PageError final : public ErrorBase {
 public:
  enum class Kind : uint8_t {
    NoFreeSpace,          // this page is too full; a fresh one may take the tuple
    ToastRequired,        // no page can take the tuple as it is
    ChecksumCalculation,  // cause: the ChecksumError
  };

  static PageError no_free_space() { return PageError(Kind::NoFreeSpace); }
  static PageError toast_required() { return PageError(Kind::ToastRequired); }
  static PageError checksum_calculation(ChecksumError source) {
    PageError e(Kind::ChecksumCalculation);
    e.source_ = source;
    return e;
  }

  Kind kind() const { return kind_; }
  std::string message() const override;
  const ErrorBase* cause() const override { return kind_ == Kind::ChecksumCalculation ? &source_ : nullptr; }

 private:
  explicit PageError(Kind kind) : kind_(kind) {}

  Kind kind_;
  ChecksumError source_{ChecksumError::Kind::NewPage};
};

// Adding a tuple fails either with a PageError (the page refuses it) or with
// the tuple's output error (its bytes could not be written). Both are plain
// values: a page that is full costs no allocation.
using InsertError = std::variant<PageError, TupleError>;

// The PageError, or nullptr for an output error.
inline const PageError* page_error(const InsertError& error) { return std::get_if<PageError>(&error); }
inline bool is_page_error(const InsertError& error, PageError::Kind kind) {
  const PageError* e = page_error(error);
  return e && e->kind() == kind;
}

// A heap copy of either alternative, for use as another error's cause.
ErrorPtr to_error_ptr(const InsertError& error);

}  // namespace plank
