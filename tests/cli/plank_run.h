// Running the plank binary as a user would, for end-to-end tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pg/cluster.h"
#include "support/temp_dir.h"

namespace plank::testing {

inline std::string plank_binary() { return PLANK_BINARY; }

// Runs plank with `args` under a clean logging environment (PLANK_LOG unset
// unless given in `env`, e.g. {"PLANK_LOG=info"}).
inline CommandResult run_plank(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                               const std::string& stdin_text = {}) {
  std::vector<std::string> argv = {"env", "-u", "PLANK_LOG", "-u", "NO_COLOR"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(plank_binary());
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, false, stdin_text);
}

// Log lines with their timestamps replaced by "TS".
inline std::string mask_timestamps(const std::string& text) {
  static const std::regex kTimestamp(R"( \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  return std::regex_replace(text, kTimestamp, " TS ");
}

// `text` between two `quote` characters, each quote inside doubled: a CSV
// field, an SQL literal ('), an SQL identifier or YAML string (").
inline std::string quote_doubling(const std::string& text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}

// The non-empty lines of `text`.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace plank::testing
