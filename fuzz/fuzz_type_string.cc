// The type-string parser. An accepted string must give a type whose SQL name
// parses back to the same type (formats written back in quotes).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/type_string.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "type string check failed: %s\n", what.c_str());
  std::abort();
}

bool has_format(plank::PgTypeKind kind) {
  using K = plank::PgTypeKind;
  return kind == K::Date || kind == K::Timestamp || kind == K::Time || kind == K::TimeTz;
}

}  // namespace

// Round trip: a rejected string must fail with exactly the "Cannot parse" message quoting the
// whole input, and an accepted one is rebuilt from sql_name(), its format and its nullability,
// then must parse back to an equal type with the same not_null.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = plank::parse_type_string(text);
  if (!parsed) {
    const std::string message = parsed.error().message();
    if (message != "Cannot parse: \"" + text + "\"") fail("message " + message);
    return 0;
  }
  const plank::PgType& type = parsed->type;
  if ((type.kind == plank::PgTypeKind::VarcharN || type.kind == plank::PgTypeKind::CharN) && type.length == 0)
    fail("length 0");
  std::string again = type.sql_name();
  if (again.empty()) fail("empty SQL name");
  // The format is appended in double quotes with each '"' escaped by a backslash, so `%H"x` is
  // written as `"%H\"x"`; this escaping has no form for a backslash in the format itself, so one
  // aborts.
  if (has_format(type.kind)) {
    again += " \"";
    for (char c : type.format) {
      if (c == '\\') fail("a backslash in a format");
      if (c == '"') again += '\\';
      again += c;
    }
    again += '"';
  }
  // Only a nullable result gets the " [nullable]" suffix, so the bare string must itself parse
  // back as not_null.
  if (!parsed->not_null) again += " [nullable]";
  auto reparsed = plank::parse_type_string(again);
  if (!reparsed) fail("SQL name " + again + " does not parse");
  if (!(reparsed->type == type) || reparsed->not_null != parsed->not_null)
    fail("SQL name " + again + " parses differently");
  return 0;
}
