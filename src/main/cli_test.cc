/*
 * Tests how resolve_data_path reads "-", and what parse_command_line returns. For valid lines,
 * that is the options and the Command; for help, version and each kind of usage error, it is no
 * Opt and an exit status.
 */
#include "main/cli.h"

#include <gtest/gtest.h>

namespace plank {
namespace {

// "./-" and "/-" have two elements, so they name a file called "-" rather than standard input.
TEST(DataPath, DashMeansStandardInput) {
  struct Case {
    const char* data;
    bool is_stdin;
  } cases[] = {{"-", true},         {"-/", true},  {"-//", true}, {"./-", false},
               {"rows.csv", false}, {"-x", false}, {"/-", false}};
  for (const Case& c : cases) EXPECT_EQ(!resolve_data_path(c.data).has_value(), c.is_stdin) << c.data;
}

// Prepends the program name and captures both streams, which keeps help and error text out of the
// test output; the captured text is thrown away.
ParseOutcome parse(std::vector<const char*> args) {
  args.insert(args.begin(), "plank");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ParseOutcome outcome = parse_command_line(static_cast<int>(args.size()), args.data());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return outcome;
}

TEST(CommandLine, ParsesOptionsBeforeTheCommand) {
  ParseOutcome o = parse({"-c", "cfg.yaml", "--data=rows.csv", "-v", "insert_values", "-o", "out"});
  ASSERT_TRUE(o.opt);
  EXPECT_EQ(o.opt->config, "cfg.yaml");
  EXPECT_EQ(o.opt->data, "rows.csv");
  EXPECT_TRUE(o.opt->verbose);
  EXPECT_EQ(o.opt->data_source, "csv");
  ASSERT_TRUE(std::holds_alternative<InsertValuesCommand>(o.opt->command));
  EXPECT_EQ(std::get<InsertValuesCommand>(o.opt->command).out_dir, "out");

  // Values attached to short options are accepted, and "-d-" gives the data value "-".
  ParseOutcome attached = parse({"-ccfg.yaml", "-d-", "validate"});
  ASSERT_TRUE(attached.opt);
  EXPECT_EQ(attached.opt->config, "cfg.yaml");
  EXPECT_EQ(attached.opt->data, "-");
  EXPECT_TRUE(std::holds_alternative<ValidateCommand>(attached.opt->command));
}

TEST(CommandLine, PlaceFilesTakesItsOwnOptions) {
  ParseOutcome o =
      parse({"-c", "cfg.yaml", "-d", "x", "place_files", "-o", "out", "-D", "/pg", "--lob-node", "2613", "--move"});
  ASSERT_TRUE(o.opt);
  ASSERT_TRUE(std::holds_alternative<PlaceFilesCommand>(o.opt->command));
  const auto& place = std::get<PlaceFilesCommand>(o.opt->command);
  EXPECT_EQ(place.out_dir, "out");
  EXPECT_EQ(place.pgdata, "/pg");
  EXPECT_EQ(place.lob_node, 2613u);
  EXPECT_TRUE(place.move);

  // The long "--name=value" forms work too. Without --lob-node and --move, the command keeps
  // nullopt and false.
  ParseOutcome plain = parse({"-c", "cfg.yaml", "-d", "x", "place_files", "--out-dir=out", "--pgdata=/pg"});
  ASSERT_TRUE(plain.opt);
  EXPECT_FALSE(std::get<PlaceFilesCommand>(plain.opt->command).lob_node);
  EXPECT_FALSE(std::get<PlaceFilesCommand>(plain.opt->command).move);
}

// No case yields an Opt. Help and version give 0. Options after the command, a missing required
// option, an unknown command or data source, and a lob node that is 0, negative, too large or not
// a number all give 2.
TEST(CommandLine, ExitStatuses) {
  struct Case {
    std::vector<const char*> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"--version"}, 0},
      {{"-V"}, 0},
      {{"-h"}, 0},
      {{"help"}, 0},
      {{"help", "validate"}, 0},
      {{"-c", "cfg.yaml", "create_table"}, 2},
      {{"create_table", "-c", "cfg.yaml", "-d", "x"}, 2},
      {{"-c", "cfg.yaml", "-d", "x", "create_table", "-v"}, 2},
      {{"-c", "cfg.yaml", "-d", "x", "-s", "json", "validate"}, 2},
      {{"-c", "cfg.yaml", "-d", "x", "insert_values"}, 2},
      {{"-c", "cfg.yaml", "-d", "x", "frobnicate"}, 2},
      {{"-c", "cfg.yaml", "-d", "x"}, 2},
      {{"-c", "cfg.yaml", "-d", "x", "--bogus", "validate"}, 2},
      {{"-c", "cfg.yaml", "-d", "x", "place_files", "-o", "out"}, 2},
      {{"-c", "cfg.yaml", "-d", "x", "place_files", "-D", "pg"}, 2},
      {{"-c", "cfg.yaml", "-d", "x", "place_files", "-o", "out", "-D", "pg", "--lob-node", "0"}, 2},
      {{"-c", "cfg.yaml", "-d", "x", "place_files", "-o", "out", "-D", "pg", "--lob-node", "-1"}, 2},
      {{"-c", "cfg.yaml", "-d", "x", "place_files", "-o", "out", "-D", "pg", "--lob-node", "4294967296"}, 2},
      {{"-c", "cfg.yaml", "-d", "x", "place_files", "-o", "out", "-D", "pg", "--lob-node", "x"}, 2},
      {{"help", "place_files"}, 0},
  };
  for (const Case& c : cases) {
    ParseOutcome o = parse(c.args);
    EXPECT_FALSE(o.opt.has_value());
    EXPECT_EQ(o.exit_status, c.status) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

}  // namespace
}  // namespace plank
