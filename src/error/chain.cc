#include "error/chain.h"

#include <cstring>

namespace plank {

std::string error_report(const ErrorBase& error) {
  std::string out = error.message();
  const ErrorBase* cause = error.cause();
  if (cause == nullptr) return out;
  out += "\nCaused by:\n";
  out += "  -> ";
  out += cause->message();
  for (cause = cause->cause(); cause != nullptr; cause = cause->cause()) {
    out += "\n  -> ";
    out += cause->message();
  }
  return out;
}

std::string OsError::message() const {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code_, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code_) + ")";
}

}  // namespace plank
