// Quoting of names and texts that go into SQL the program prints, so that no
// configured name can change what a statement does.
#pragma once

#include <string>
#include <string_view>

namespace plank {

// An identifier in double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name);

// A string literal as the server's quote_literal writes it: single quotes
// doubled, and with a backslash in the text an escape string (E'...') with
// backslashes doubled, which reads the same whatever
// standard_conforming_strings is set to.
std::string quote_literal(std::string_view text);

// A relation name as the server's quote_ident writes it: bare when it is a
// lower-case word the parser keeps as it is, else quote_identifier.
std::string quote_ident_like_server(std::string_view name);

// A dollar-quote tag ("$plank$", "$plank1$", ...) that does not occur in
// `body`, so the body cannot end the quoted text early.
std::string dollar_quote_tag(std::string_view body);

}  // namespace plank
