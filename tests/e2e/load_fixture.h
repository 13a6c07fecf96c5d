// Loads a CSV into the throwaway server twice: with plank's files put in
// place exactly as the README's procedure says, and with COPY into a twin
// table, so tests can compare what the server reads back.
#pragma once

#include <string>
#include <vector>

#include "cli/plank_run.h"

namespace plank::testing {

struct LoadCase {
  std::string table;         // table.name
  std::string config;        // YAML without table.name (the fixture adds it) and without output.oid
  std::string csv;           // the data, header first
  std::string copy_options;  // COPY options for the reference, e.g. "FORMAT csv, HEADER, DELIMITER ';'"
  // Segments smaller than the server's 131072 pages are joined into one file
  // before they are placed.
  bool join_segments = false;
  // What COPY reads, when it must be written differently from `csv`.
  std::string copy_csv = {};
};

struct LoadResult {
  CommandResult insert;            // plank insert_values
  std::vector<std::string> files;  // files written into the output directory, sorted
};

// Creates the table with plank's script, writes its files with insert_values,
// places them (stop, copy with owner and mode, start, reindex the TOAST table)
// and creates "<table>_copy" loaded by COPY with `copy_options`. Fails the
// test on any step that is not plank's own result.
LoadResult load_both_ways(const LoadCase& c, const std::string& extra_output_yaml = {});

// Rows of one table missing from the other, both ways (0 when equal), and
// row counts.
int64_t rows_differing(const std::string& table, const std::string& reference);
int64_t row_count(const std::string& table);
// A few rows of each side that the other lacks, for failure messages.
std::string differing_examples(const std::string& table, const std::string& reference);

// Problems that amcheck's verify_heapam reports for the table (and its TOAST
// table).
std::string heap_problems(const std::string& table);

// pg_checksums --check on the stopped cluster; returns its output on failure,
// empty when every checksum is right.
std::string checksum_problems();

}  // namespace plank::testing
