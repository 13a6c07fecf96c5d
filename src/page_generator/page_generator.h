// insert_values: the parallel load. The calling thread reads records and hands
// them out in chunks; `threads` workers fill pages; one writer per relation
// numbers the pages and writes the segment files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "config/config.h"
#include "delayed_messages/delayed_messages.h"
#include "error/error.h"

namespace plank {

std::expected<void, Error> insert_values(const Config& config, const std::optional<std::filesystem::path>& data,
                                         const std::filesystem::path& out_dir, SharedDelayedMessages messages);

}  // namespace plank
