/*
 * Builds the SQL script that creates the empty table and asks the server for its file locations,
 * then writes it to standard output. table_script quotes each name through the sql/quote.h
 * helpers. create_table writes with ::write, retries on EINTR and turns any other failure into a
 * CreateTable error.
 */
#include "main/create_table.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sql/quote.h"

namespace plank {

std::string table_script(const Config& config) {
  const std::string& name = config.table.name;
  std::string script = "CREATE TABLE " + quote_identifier(name) + "(";
  bool first = true;
  for (const Column& column : config.table.fields) {
    if (!first) script += ", ";
    first = false;
    script += quote_identifier(column.name);
    script += ' ';
    const auto& lobs = config.output.lob_columns;
    // The match is exact and case-sensitive. A listed name with no matching column adds nothing.
    bool is_lob = std::find(lobs.begin(), lobs.end(), column.name) != lobs.end();
    script += is_lob ? "oid" : column.type.sql_name();
    if (column.not_null) script += " NOT NULL";
  }
  script += ");\n";
  script += "\n";
  script += "CHECKPOINT;\n";
  script += "-- Location of the main table\n";
  // pg_relation_filepath parses its text argument as a name, so the table name is quoted as an
  // identifier first and then as a literal; "Events" becomes '"Events"'.
  script += "SELECT pg_relation_filepath(" + quote_literal(quote_ident_like_server(name)) + ");\n";
  script += "-- Location of the toast table\n";
  // relname holds the bare name, so here it is only quoted as a literal.
  script += "SELECT pg_relation_filepath('pg_toast.pg_toast_' || (SELECT oid FROM pg_class WHERE relname = " +
            quote_literal(name) + "));\n";
  return script;
}

std::expected<void, Error> create_table(const Config& config) {
  std::string script = table_script(config);
  const char* p = script.data();
  size_t left = script.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::create_table(make_error<OsError>(errno)));
    // Without this branch, a zero-byte write would loop forever.
    if (n == 0) return std::unexpected(Error::create_table(make_error<MessageError>("failed to write whole buffer")));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace plank
