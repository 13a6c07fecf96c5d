// The reader's dialect from the configuration's CSV settings.
#pragma once

#include "config/config.h"
#include "data_source/csv/source.h"

namespace plank {

inline csv::Dialect to_dialect(const CsvDataSource& settings) {
  return csv::Dialect{settings.delimiter, settings.double_quote, settings.escape, settings.comment, settings.header};
}

}  // namespace plank
