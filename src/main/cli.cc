/*
 * Builds the command line with CLI11 and turns argv into either an Opt or an exit status. Surface
 * owns the parser and every variable the parser writes into. parse_command_line first looks by
 * hand for a bare "help" command, then lets CLI11 parse, mapping its help, version and error
 * exceptions to statuses 0 and 2. After a successful parse, the subcommand that was parsed picks
 * the Command alternative, with create_table as the fallback. resolve_data_path maps "-" to
 * standard input.
 */
#include "main/cli.h"

#include <CLI/CLI.hpp>

#include <cstring>
#include <iostream>

namespace plank {

namespace {

constexpr const char* kAbout =
    "PLANK creates a Varnel table from a data source\n"
    "Report bugs to <plank-support@varnel.org>.";

// The parser writes into these members by reference, so they are kept in the same object as app
// and live exactly as long as it does.
struct Surface {
  CLI::App app{kAbout, "plank"};
  Opt opt;
  std::string out_dir;
  CLI::App* create_table = nullptr;
  CLI::App* insert_values = nullptr;
  CLI::App* validate = nullptr;
  CLI::App* place_files = nullptr;
  PlaceFilesCommand place;
  std::string place_out_dir, pgdata;

  Surface() {
    app.set_version_flag("-V,--version", "plank " PLANK_VERSION, "Print version");
    app.set_help_flag("-h,--help", "Print help");
    app.add_option("-c,--config", opt.config, "Configuration file path")->required()->type_name("CONFIG");
    app.add_option("-d,--data", opt.data, "Path to source data. Use '-' to read from stdin")
        ->required()
        ->type_name("DATA");
    app.add_flag("-v,--verbose", opt.verbose, "Display debug output");
    // Any value other than "csv" is a parse error with status 2.
    app.add_option("-s,--data-source", opt.data_source)
        ->type_name("DATA_SOURCE")
        ->check(CLI::IsMember({"csv"}))
        ->default_val("csv")
        ->capture_default_str();
    create_table = app.add_subcommand("create_table", "Generate SQL script to create a table");
    insert_values = app.add_subcommand("insert_values", "Populate a table file with values");
    insert_values->add_option("-o,--out-dir", out_dir, "Output directory")->required()->type_name("OUT_DIR");
    validate = app.add_subcommand("validate", "Validates data source");
    place_files = app.add_subcommand("place_files", "Put the files of a finished load into a stopped server");
    place_files->add_option("-o,--out-dir", place_out_dir, "Output directory of the load")
        ->required()
        ->type_name("OUT_DIR");
    place_files->add_option("-D,--pgdata", pgdata, "Data directory of the stopped server")
        ->required()
        ->type_name("PGDATA");
    // The range check rejects 0, negative numbers, values past 32 bits and non-numbers. When the
    // option is absent, lob_node stays nullopt.
    place_files
        ->add_option("--lob-node", place.lob_node,
                     "File node of pg_largeobject, as pg_relation_filepath('pg_largeobject') shows it")
        ->type_name("N")
        ->check(CLI::Range(uint32_t{1}, UINT32_MAX));
    place_files->add_flag("--move", place.move, "Move the files instead of copying them when on the same file system");
    // Registered so it appears in the help text; parse_command_line answers it before CLI11 parses
    // anything.
    app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    // A line with no command fails with status 2, even when -c and -d are given.
    app.require_subcommand(1);
    app.footer("Options go before the command: plank -c table.yaml -d rows.csv insert_values -o out");
  }
};

// Options whose value can be the next argument. The scan skips that argument so a value such as
// "help" is not taken for the command. Attached forms like "-ccfg" or "--data=x" start with '-'
// and are skipped on their own.
bool takes_value(std::string_view arg) {
  return arg == "-c" || arg == "--config" || arg == "-d" || arg == "--data" || arg == "-s" || arg == "--data-source";
}

// The parser's own `help` command: "plank [options] help [command]". Found
// before parsing because the required options would otherwise be demanded.
std::optional<std::string> help_command_target(int argc, const char* const* argv, bool& found) {
  found = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (takes_value(arg)) {
      ++i;
      continue;
    }
    if (arg.starts_with('-')) continue;
    // The first word that is not an option is the command; anything other than help ends the
    // search.
    if (arg != "help") return std::nullopt;
    found = true;
    // Only the word right after help is the target; without one, the top-level help is shown.
    if (i + 1 < argc) return std::string(argv[i + 1]);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  Surface s;
  // With no arguments at all, the help goes to standard error with status 2.
  if (argc <= 1) {
    std::cerr << s.app.help();
    return {std::nullopt, 2};
  }
  bool help_found = false;
  std::optional<std::string> target = help_command_target(argc, argv, help_found);
  if (help_found) {
    CLI::App* sub = nullptr;
    if (target) {
      try {
        sub = s.app.get_subcommand(*target);
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "error: unrecognized subcommand '" << *target << "'\n\nUsage: plank [OPTIONS] --config <CONFIG> "
                  << "--data <DATA> <COMMAND>\n\nFor more information, try '--help'.\n";
        return {std::nullopt, 2};
      }
    }
    std::cout << (sub ? sub->help() : s.app.help());
    return {std::nullopt, 0};
  }
  try {
    s.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << s.app.help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    std::cout << s.app.help("", CLI::AppFormatMode::All);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\n"
              << "Usage: plank [OPTIONS] --config <CONFIG> --data <DATA> <COMMAND>\n\n"
              << "For more information, try '--help'.\n";
    return {std::nullopt, 2};
  }
  // Copied out because Surface and its parser end with this function.
  Opt opt = s.opt;
  if (s.insert_values->parsed())
    opt.command = InsertValuesCommand{s.out_dir};
  else if (s.validate->parsed())
    opt.command = ValidateCommand{};
  else if (s.place_files->parsed()) {
    // The two paths are bound to separate strings and copied in here, while lob_node and move were
    // bound straight into place.
    PlaceFilesCommand place = s.place;
    place.out_dir = s.place_out_dir;
    place.pgdata = s.pgdata;
    opt.command = std::move(place);
  } else
    opt.command = CreateTableCommand{};
  return {std::move(opt), 0};
}

std::optional<std::filesystem::path> resolve_data_path(const std::string& data) {
  if (data == "-") return std::nullopt;
  std::filesystem::path path(data);
  int parts = 0;
  bool dash = false;
  // Iterating a path yields its elements: "-/" gives "-" and an empty last element, while "/-"
  // gives a root element and "-". So only a path whose single non-empty element is "-" counts.
  for (const auto& part : path) {
    if (part.empty()) continue;  // the empty last element of a trailing '/'
    ++parts;
    dash = part == "-";
  }
  if (parts == 1 && dash) return std::nullopt;
  return path;
}

}  // namespace plank
