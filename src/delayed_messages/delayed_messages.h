// Warnings collected from the workers during a load and reported once, after
// it, on standard error: conditions that do not stop the load but that the
// administrator must hear about.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace plank {

class DelayedMessages {
 public:
  // Appends one message; format it before calling, the lock is held only for
  // the append.
  void push(std::string message);

  // "Reporting {n} delayed messages:\n" followed by each message and "\n".
  // REQUIRES: at least one message (see empty()).
  std::string report() const;

  bool empty() const;
  size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::string> messages_;
};

using SharedDelayedMessages = std::shared_ptr<DelayedMessages>;

}  // namespace plank
