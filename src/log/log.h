// The process-wide logger: records with a level and a target, filtered by the
// PLANK_LOG environment variable, written to standard error one line at a time.
//
// PLANK_LOG grammar: "directive,directive,.../regex", where a directive is a
// level ("info"), a target prefix ("plank::data_source") meaning TRACE, or
// "prefix=level". The longest matching prefix decides; without directives only
// ERROR passes. The optional regex keeps only records whose message matches.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "error/chain.h"

namespace plank::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Directive {
  std::optional<std::string> prefix;
  Level level;
};

// The parsed PLANK_LOG value. Building it writes its warnings to `warnings`
// (the caller puts them on standard error, one per line).
struct Filter {
  std::vector<Directive> directives;  // sorted by prefix length, shortest first
  std::optional<std::regex> pattern;
  Level max_level = Level::Error;

  static Filter parse(std::string_view text, std::vector<std::string>& warnings);

  // Whether a record passes the directives (the pattern is tested separately,
  // on the formatted message).
  bool enabled(Level level, std::string_view target) const;
  bool message_matches(std::string_view message) const;
};

class Logger {
 public:
  // `fd` is where lines go; `colour` turns on the terminal styles.
  Logger(Filter filter, int fd, bool colour) : filter_(std::move(filter)), fd_(fd), colour_(colour) {}

  bool enabled(Level level, std::string_view target) const {
    return level <= filter_.max_level && filter_.enabled(level, target);
  }
  void write(Level level, std::string_view target, std::string_view message);
  bool colour() const { return colour_; }

  // The line as written, without the timestamp source: exposed for tests.
  std::string format(Level level, std::string_view target, std::string_view message, std::string_view timestamp);

 private:
  Filter filter_;
  int fd_;
  bool colour_;
  std::atomic<size_t> target_width_{0};
};

// Builds the filter from PLANK_LOG (warnings straight to standard error) and
// installs the process-wide logger. A second call fails.
std::expected<void, ErrorPtr> install_from_environment();

// REQUIRES: nothing; without an installed logger records are dropped.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
// Whether the installed logger styles its lines: standard error is a terminal,
// TERM is set and not "dumb", and NO_COLOR is unset. False without a logger.
bool colour();

// Current UTC time as 2024-03-05T14:07:09.123Z.
std::string rfc3339_now();

}  // namespace plank::log
