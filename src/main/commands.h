// The data commands as main runs them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "config/config.h"
#include "error/error.h"

namespace plank {

// Runs the load with a fresh delayed-messages list and reports the list on
// standard error after the load, before its result is handled.
std::expected<void, Error> run_insert_values(const Config& config, const std::optional<std::filesystem::path>& data,
                                             const std::filesystem::path& out_dir);

// Places a finished load's files into a stopped server, prints the SQL to run
// after the start on standard output and the warning about standbys and
// backups on standard error.
std::expected<void, Error> run_place_files(const Config& config, const std::filesystem::path& out_dir,
                                           const std::filesystem::path& pgdata, std::optional<uint32_t> lob_node,
                                           bool move);

}  // namespace plank
