// A bounded multi-producer, multi-consumer channel that reports disconnection.
//
// send() blocks while the channel is full and fails once no receiver is left;
// receive() blocks while it is empty and returns nothing once it is empty and
// no sender is left. Capacity 0 is a rendezvous: send() returns only after a
// receiver has taken the item. Items are moved through, never copied.
//
// Ends are counted handles: Sender and Receiver copies share the channel, and
// the last of a side to go away disconnects that side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace plank {

template <typename T>
class ChannelState {
 public:
  explicit ChannelState(size_t capacity) : capacity_(capacity) {}

  // Returns the item back when no receiver is left to take it.
  std::optional<T> send(T&& item) {
    std::unique_lock lock(mutex_);
    size_t room = capacity_ == 0 ? 1 : capacity_;
    not_full_.wait(lock, [&] { return receivers_ == 0 || items_.size() < room; });
    if (receivers_ == 0) return std::optional<T>(std::move(item));
    items_.push_back(std::move(item));
    uint64_t ticket = ++pushed_;
    not_empty_.notify_one();
    if (capacity_ == 0) {
      taken_changed_.wait(lock, [&] { return taken_ >= ticket || receivers_ == 0; });
      if (taken_ < ticket) {
        // Nobody will take it: hand it back to the caller.
        T back = std::move(items_.back());
        items_.pop_back();
        --pushed_;
        return std::optional<T>(std::move(back));
      }
    }
    return std::nullopt;
  }

  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    not_full_.notify_one();
    if (capacity_ == 0) taken_changed_.notify_all();
    return item;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void remove_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) not_empty_.notify_all();
  }
  void add_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
  }
  void remove_receiver() {
    std::lock_guard lock(mutex_);
    if (--receivers_ == 0) {
      // Queued items can never be taken now; drop them and wake blocked senders.
      items_.clear();
      not_full_.notify_all();
      taken_changed_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_, taken_changed_;
  std::deque<T> items_;
  size_t capacity_;
  size_t senders_ = 0, receivers_ = 0;
  uint64_t pushed_ = 0, taken_ = 0;
};

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) { state_->add_sender(); }
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // nullopt when sent; otherwise the item, because no receiver is left.
  std::optional<T> send(T item) {
    if (!state_) return std::optional<T>(std::move(item));
    return state_->send(std::move(item));
  }
  void reset() {
    if (state_) state_->remove_sender();
    state_.reset();
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) { state_->add_receiver(); }
  Receiver(const Receiver& other) : state_(other.state_) {
    if (state_) state_->add_receiver();
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { reset(); }

  // nullopt when the channel is empty and every sender has gone.
  std::optional<T> receive() { return state_ ? state_->receive() : std::nullopt; }
  void reset() {
    if (state_) state_->remove_receiver();
    state_.reset();
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace plank
