// The configuration reader (and the free large-object identifier file). Any
// text must give a Config or an error with a message; an accepted Config must
// keep the value rules.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "config check failed: %s\n", what.c_str());
  std::abort();
}

void check_dialect(const plank::CsvDataSource& d) {
  for (char c : {d.delimiter, d.escape, d.comment.value_or('#')})
    if (static_cast<unsigned char>(c) >= 0x80) fail("a non-ASCII dialect character");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto config = plank::parse_config_text(text);
  if (!config) {
    if (plank::error_report(*config.error()).empty()) fail("empty error");
  } else {
    if (config->output.segment_size == 0) fail("segment_size 0");
    for (const plank::Column& c : config->table.fields)
      if (c.type.sql_name().empty()) fail("column without a type name");
    if (config->input) check_dialect(*config->input);
    if (config->data_source && config->data_source->csv) check_dialect(*config->data_source->csv);
    auto dialect = plank::csv_dialect(*config);
    if (!dialect && dialect.error().message().empty()) fail("empty dialect error");
  }
  auto oids = plank::parse_free_oids_text(text);
  if (!oids && plank::error_report(*oids.error()).empty()) fail("empty free-oids error");
  return 0;
}
