// The script `plank create_table` prints for the table "t" with the fields
// id bigint (not null) and note text [nullable], byte for byte: the one
// reference shared by the unit and command-line tests.
#pragma once

#include <string>

namespace plank::testing {

inline const std::string kTableScriptOfT =
    "CREATE TABLE \"t\"(\"id\" bigint NOT NULL, \"note\" text);\n"
    "\n"
    "CHECKPOINT;\n"
    "-- Location of the main table\n"
    "SELECT pg_relation_filepath('t');\n"
    "-- Location of the toast table\n"
    "SELECT pg_relation_filepath('pg_toast.pg_toast_' || (SELECT oid FROM pg_class WHERE relname = 't'));\n";

}  // namespace plank::testing
