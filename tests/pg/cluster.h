// A throwaway PostgreSQL 15 cluster for end-to-end tests.
//
// The cluster is created with data checksums in a fresh temporary directory,
// owned by the `postgres` user (initdb refuses root), listens only on a Unix
// socket in that directory, and runs with fsync off. One cluster is shared by
// all tests of a process: PgCluster::shared() starts it on first use and it is
// stopped and removed when the process exits. Tests that need a server call
// PLANK_REQUIRE_SERVER() first: without a working PostgreSQL they fail with
// the reason (the setup script installs it), never silently pass.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plank::testing {

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv (no shell) and captures its output. `as_postgres` runs it as the
// postgres user when the process is root.
CommandResult run_command(const std::vector<std::string>& argv, bool as_postgres = false,
                          const std::string& stdin_text = {});

class PgCluster {
 public:
  // The process-wide cluster, started on first call. Never null; check ok().
  static PgCluster& shared();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Runs SQL through psql (-X -A -t -q, ON_ERROR_STOP) in database `db`;
  // returns its standard output, or psql's error text.
  std::expected<std::string, std::string> psql(const std::string& sql, const std::string& db = "postgres");

  // Runs `sql` and returns the first output line, failing the test on error.
  std::string query_value(const std::string& sql, const std::string& db = "postgres");

  // Stops and starts the server (files can be swapped while it is stopped).
  std::expected<void, std::string> stop();
  std::expected<void, std::string> start();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& bin_dir() const { return bin_dir_; }
  const std::filesystem::path& socket_dir() const { return socket_dir_; }

  // Copies a file into the data directory at `relative` (as returned by
  // pg_relation_filepath), with the server's owner and mode 0600.
  std::expected<void, std::string> place_file(const std::filesystem::path& source, const std::string& relative);

  ~PgCluster();

 private:
  PgCluster();
  std::string error_;
  std::filesystem::path root_, data_dir_, socket_dir_, bin_dir_;
  bool running_ = false;
};

}  // namespace plank::testing

#define PLANK_REQUIRE_SERVER()                                                                             \
  do {                                                                                                     \
    if (!::plank::testing::PgCluster::shared().ok())                                                       \
      GTEST_FAIL() << "PostgreSQL cluster unavailable: " << ::plank::testing::PgCluster::shared().error(); \
  } while (0)
