#include "page_generator/lob.h"

namespace plank {

std::expected<void, LoaderError> LobWriter::store_row(std::vector<OptValue>& row) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (!context.lob_flags[i] || !row[i]) continue;
    return std::unexpected(LoaderError(LoaderError::Kind::OutOfFreeLobOids,
                                       make_error<MessageError>("Lob Oid Generator not supplied")));
  }
  return {};
}

}  // namespace plank
