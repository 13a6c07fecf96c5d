// plank: builds the files of one table from a CSV data source.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <expected>

#include "config/config.h"
#include "data_source/csv/validate.h"
#include "error/error.h"
#include "log/log.h"
#include "main/cli.h"
#include "main/commands.h"
#include "main/create_table.h"

using namespace plank;

namespace {

// The configuration is read before the command is looked at, so a bad configuration fails every
// command the same way. The alternatives are tested in order, and whatever is not create-table,
// validate or place-files is taken to be insert-values through std::get.
std::expected<void, Error> run(const Opt& opt) {
  // Resolved for every command, though only validate and insert-values are handed the result.
  std::optional<std::filesystem::path> data = resolve_data_path(opt.data);
  auto config = read_config(opt.config);
  if (!config) return std::unexpected(std::move(config.error()));

  if (std::holds_alternative<CreateTableCommand>(opt.command)) return create_table(*config);
  if (std::holds_alternative<ValidateCommand>(opt.command)) return validate(*config, data);
  if (const auto* place = std::get_if<PlaceFilesCommand>(&opt.command))
    return run_place_files(*config, place->out_dir, place->pgdata, place->lob_node, place->move);
  return run_insert_values(*config, data, std::get<InsertValuesCommand>(opt.command).out_dir);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe must surface as a write error, not as a silent death.
  signal(SIGPIPE, SIG_IGN);
  // Logging is installed before argument parsing, so a failure here cannot go through the log and
  // is printed to stderr directly.
  if (auto installed = log::install_from_environment(); !installed) {
    std::fprintf(stderr, "%s\n", error_report(Error::init_log(std::move(installed.error()))).c_str());
    return 1;
  }
  ParseOutcome parsed = parse_command_line(argc, argv);
  // When parsing yields no options, its exit status is returned as is and no command runs.
  if (!parsed.opt) return parsed.exit_status;
  auto result = run(*parsed.opt);
  if (!result) {
    // Errors from any command are reported once, through the log, and the process exits with 1.
    log::write(log::Level::Error, "plank", error_report(result.error()));
    return 1;
  }
  return 0;
}
