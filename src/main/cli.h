// The command line: options before the command, then exactly one command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace plank {

struct CreateTableCommand {};
struct InsertValuesCommand {
  std::filesystem::path out_dir;
};
struct ValidateCommand {};
struct PlaceFilesCommand {
  std::filesystem::path out_dir;
  std::filesystem::path pgdata;
  std::optional<uint32_t> lob_node;  // pg_largeobject's file node
  bool move = false;
};
using Command = std::variant<CreateTableCommand, InsertValuesCommand, ValidateCommand, PlaceFilesCommand>;

struct Opt {
  std::string config;
  std::string data;
  bool verbose = false;
  std::string data_source = "csv";
  Command command;
};

// Either the parsed options, or the exit status after help, version or a
// usage error has been printed (0 or 2).
struct ParseOutcome {
  std::optional<Opt> opt;
  int exit_status = 0;
};

ParseOutcome parse_command_line(int argc, const char* const* argv);

// "-" (compared as a path, so "-/" too) is standard input: nullopt.
std::optional<std::filesystem::path> resolve_data_path(const std::string& data);

}  // namespace plank
