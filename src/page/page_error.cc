/*
 * Gives each checksum and page error kind its message text, and copies whichever InsertError
 * alternative is held onto the heap as an ErrorPtr.
 */
#include "page/page_error.h"

namespace plank {

std::string ChecksumError::message() const {
  switch (kind_) {
    case Kind::BlockVersionMismatch: return "Possibly encrypted block";
    case Kind::NewPage: return "The page was never initialised";
  }
  return {};
}

std::string PageError::message() const {
  switch (kind_) {
    case Kind::NoFreeSpace: return "Not enough free space to fit the data";
    case Kind::ToastRequired: return "Data is too large for the plain storage";
    case Kind::ChecksumCalculation: return "Checksum calculation error";
  }
  return {};
}

ErrorPtr to_error_ptr(const InsertError& error) {
  // The lambda is instantiated once per alternative, so the heap copy keeps its concrete type,
  // PageError or TupleError.
  return std::visit([](const auto& e) -> ErrorPtr { return std::make_unique<std::decay_t<decltype(e)>>(e); }, error);
}

}  // namespace plank
