// The SQL script that creates the empty table and asks the server where its
// files and its TOAST table's files are.
#pragma once

#include <expected>
#include <string>

#include "config/config.h"
#include "error/error.h"

namespace plank {

// The script's text for the table and lob_columns of `config`.
std::string table_script(const Config& config);

// Writes table_script to standard output; CreateTable on a write failure.
std::expected<void, Error> create_table(const Config& config);

}  // namespace plank
