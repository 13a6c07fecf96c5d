/*
 * Guards one message list with a shared mutex. push takes the exclusive lock; report, empty and
 * size take shared locks, so several readers can run together but never alongside an append.
 */
#include "delayed_messages/delayed_messages.h"

#include <mutex>

namespace plank {

void DelayedMessages::push(std::string message) {
  std::unique_lock lock(mutex_);
  messages_.push_back(std::move(message));
}

std::string DelayedMessages::report() const {
  std::shared_lock lock(mutex_);
  std::string out = "Reporting " + std::to_string(messages_.size()) + " delayed messages:\n";
  for (const std::string& m : messages_) {
    out += m;
    out += '\n';
  }
  return out;
}

bool DelayedMessages::empty() const {
  std::shared_lock lock(mutex_);
  return messages_.empty();
}

size_t DelayedMessages::size() const {
  std::shared_lock lock(mutex_);
  return messages_.size();
}

}  // namespace plank
