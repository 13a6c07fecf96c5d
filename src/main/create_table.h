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

// SQL quoting: an identifier in double quotes, a string literal in single
// quotes, and a relation name as the server's quote_ident writes it.
std::string quote_identifier(std::string_view name);
std::string quote_literal(std::string_view text);
std::string quote_ident_like_server(std::string_view name);

}  // namespace plank
