/*
 * Builds each record error kind's message from its stored numbers.
 */
#include "data_source/csv/record_error.h"

namespace plank {

std::string RecordError::message() const {
  switch (kind_) {
    case Kind::TupleLengthMismatch:
      return "Source (\"" + std::to_string(expected_) + "\") and tuple (\"" + std::to_string(detected_) +
             "\") lengths mismatch.";
    case Kind::ParseField: return "Line " + std::to_string(column_) + ", row " + std::to_string(line_.value_or(0));
  }
  // Reached only for a kind outside the enum: empty message.
  return {};
}

}  // namespace plank
