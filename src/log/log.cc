/*
 * A levelled logger configured from PLANK_LOG. Filter::parse turns a spec of comma-separated
 * "target=level" directives, optionally followed by "/regex", into directives sorted by prefix
 * length. Filter::enabled picks the longest matching prefix. Logger::format builds aligned,
 * optionally coloured lines stamped with UTC time. The free functions enabled, write and colour
 * forward to one process-wide Logger, which install_from_environment must create; until then they
 * do nothing.
 */
#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sys/write_all.h"
#include "types/utf8.h"

namespace plank::log {

namespace {

// Compares ASCII case-insensitively: an uppercase letter in the text is lowered by adding 32
// before it is compared with the lowercase name, so "WARN" and "Warn" both give Level::Warn.
std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (auto [name, level] : kNames) {
    if (text.size() == name.size() && std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
        }))
      return level;
  }
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Always returns at least one part: "" gives one empty part, and "a//b" gives "a", "", "b", so the
// part count is the separator count plus one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Every label is five characters wide (WARN and INFO padded), so the target column lines up; Off
// gets blanks.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "     ";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

std::unique_ptr<Logger>& global() {
  static std::unique_ptr<Logger> logger;
  return logger;
}

}  // namespace

// Example: "info,plank=debug/row" gives a directive with no prefix at Info, the prefix "plank" at
// Debug, and the regex "row". A bare item that is not a level name becomes a target enabled at
// Trace. Bad items only add warnings.
Filter Filter::parse(std::string_view text, std::vector<std::string>& warnings) {
  Filter filter;
  std::vector<std::string_view> parts = split(text, '/');
  // More than one '/' rejects the whole spec, which then falls back to the default below.
  if (parts.size() > 2) {
    warnings.push_back("warning: invalid logging spec '" + std::string(text) + "', ignoring it (too many '/'s)");
  } else {
    for (std::string_view item : split(parts[0], ',')) {
      if (item.empty()) continue;
      std::vector<std::string_view> kv = split(item, '=');
      if (kv.size() == 1) {
        if (auto level = parse_level(kv[0]))
          filter.directives.push_back({std::nullopt, *level});
        else
          filter.directives.push_back({std::string(kv[0]), Level::Trace});
      } else if (kv.size() == 2) {
        // Only the level side is trimmed, so "x=" or "x= " enables target x at Trace, while the
        // target keeps any spaces it has.
        std::string_view level_part = trim_ascii(kv[1]);
        if (level_part.empty()) {
          filter.directives.push_back({std::string(kv[0]), Level::Trace});
        } else if (auto level = parse_level(level_part)) {
          filter.directives.push_back({std::string(kv[0]), *level});
        } else {
          warnings.push_back("warning: invalid logging spec '" + std::string(level_part) + "', ignoring it");
        }
      } else {
        warnings.push_back("warning: invalid logging spec '" + std::string(item) + "', ignoring it");
      }
    }
    if (parts.size() == 2) {
      try {
        // An invalid regex only adds a warning, leaving pattern empty so that every message
        // matches.
        filter.pattern.emplace(std::string(parts[1]));
      } catch (const std::regex_error& e) {
        warnings.push_back(std::string("warning: invalid regex filter - ") + e.what());
      }
    }
  }
  // An empty or fully rejected spec logs errors only, for every target.
  if (filter.directives.empty()) filter.directives.push_back({std::nullopt, Level::Error});
  // Directives without a prefix sort first, so enabled() consults them last as the fallback. The
  // sort is stable, so of two equal-length matching prefixes the later one in the spec is checked
  // first.
  std::stable_sort(filter.directives.begin(), filter.directives.end(), [](const Directive& a, const Directive& b) {
    return (a.prefix ? a.prefix->size() : 0) < (b.prefix ? b.prefix->size() : 0);
  });
  filter.max_level = Level::Off;
  for (const Directive& d : filter.directives) filter.max_level = std::max(filter.max_level, d.level);
  return filter;
}

// Scans from the longest prefix down and stops at the first match. With "info,plank=debug", a
// Debug message for "plank::log" passes, while one for "other" falls to the Info directive and is
// dropped. Returns false only when every directive has a prefix that the target lacks.
bool Filter::enabled(Level level, std::string_view target) const {
  for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
    if (!it->prefix || target.starts_with(*it->prefix)) return level <= it->level;
  }
  return false;
}

bool Filter::message_matches(std::string_view message) const {
  // regex_search, not regex_match: the pattern may match anywhere in the message.
  return !pattern || std::regex_search(message.begin(), message.end(), *pattern);
}

std::string Logger::format(Level level, std::string_view target, std::string_view message, std::string_view timestamp) {
  // A lost raise between two threads only misaligns one line.
  size_t width = target_width_.load(std::memory_order_relaxed);
  // The width only grows, so shorter targets are padded to the longest target seen so far; after
  // "plank::data_source::csv" (23 characters), the target "plank" gets 18 spaces.
  if (target.size() > width) {
    width = target.size();
    target_width_.store(width, std::memory_order_relaxed);
  }
  std::string line;
  line.reserve(48 + width + message.size());
  line += ' ';
  line += timestamp;
  line += ' ';
  if (colour_) line += level_colour(level);
  line += level_text(level);
  if (colour_) line += "\x1b[0m";
  line += ' ';
  if (colour_) line += "\x1b[1m";
  line += target;
  if (colour_) line += "\x1b[0m";
  // width was raised to at least target.size() above, so the pad count never underflows.
  line.append(width - target.size(), ' ');
  line += " > ";
  line += message;
  line += '\n';
  return line;
}

void Logger::write(Level level, std::string_view target, std::string_view message) {
  // The level and target check comes first, so the regex runs only for messages that would be
  // logged.
  if (!enabled(level, target) || !filter_.message_matches(message)) return;
  std::string line = format(level, target, message, rfc3339_now());
  // One write per line keeps lines of different threads apart; failures are ignored.
  (void)write_all(fd_, line);
}

// Builds "YYYY-MM-DDTHH:MM:SS.mmmZ": strftime writes the seconds part, then snprintf appends the
// milliseconds (nanoseconds / 1000000, 0 to 999) padded to three digits.
std::string rfc3339_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  char buffer[40];
  size_t n = strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(buffer + n, sizeof buffer - n, ".%03dZ", static_cast<int>(ts.tv_nsec / 1000000));
  return buffer;
}

// Can succeed only once; a second call returns an error and keeps the first logger. Parse warnings
// go straight to fd 2, since no logger exists yet. Colour needs stderr to be a terminal, TERM to
// be set and not "dumb", and NO_COLOR to be unset.
std::expected<void, ErrorPtr> install_from_environment() {
  if (global()) {
    return std::unexpected(
        make_error<MessageError>("attempted to set a logger after the logging system was already initialized"));
  }
  // A value that is not valid UTF-8 counts as unset.
  const char* raw = std::getenv("PLANK_LOG");
  // An unset variable parses as the empty spec, so only errors are logged.
  std::string_view value = raw ? raw : "";
  if (!utf8::is_valid_utf8({reinterpret_cast<const uint8_t*>(value.data()), value.size()})) value = {};
  std::vector<std::string> warnings;
  Filter filter = Filter::parse(value, warnings);
  for (const std::string& w : warnings) {
    std::string line = w + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
  }
  const char* term = std::getenv("TERM");
  bool colour = isatty(2) && term != nullptr && std::strcmp(term, "dumb") != 0 && std::getenv("NO_COLOR") == nullptr;
  global() = std::make_unique<Logger>(std::move(filter), 2, colour);
  return {};
}

// Before install_from_environment has run, enabled and colour return false and write drops the
// message.
bool enabled(Level level, std::string_view target) { return global() && global()->enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message) {
  if (global()) global()->write(level, target, message);
}

bool colour() { return global() && global()->colour(); }

}  // namespace plank::log
