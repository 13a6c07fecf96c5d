#include "main/commands.h"

namespace plank {

std::expected<void, Error> run_validate(const Config& config, const std::optional<std::filesystem::path>&) {
  auto dialect = csv_dialect(config);
  if (!dialect) return std::unexpected(std::move(dialect.error()));
  return std::unexpected(Error::validation_error(make_error<MessageError>("validation is not available yet")));
}

std::expected<void, Error> run_insert_values(const Config& config, const std::optional<std::filesystem::path>&,
                                             const std::filesystem::path&) {
  auto dialect = csv_dialect(config);
  if (!dialect) return std::unexpected(std::move(dialect.error()));
  return std::unexpected(Error::direct_loader(make_error<MessageError>("loading is not available yet")));
}

}  // namespace plank
