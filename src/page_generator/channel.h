// A bounded multi-producer, multi-consumer channel that reports disconnection.
//
// send() blocks while the channel is full and fails (false, the item
// dropped) once no receiver is left;
// receive() blocks while it is empty and returns nothing once it is empty and
// no sender is left. Capacity 0 is a rendezvous: send() returns only after a
// receiver has taken the item. Items are moved through, never copied.
//
// Ends are counted handles: Sender and Receiver copies share the channel, and
// the last of a side to go away disconnects that side.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace plank {

// Waiting costs a futex sleep and, for the waker, a futex wake (an IPI on a
// virtual machine): far more than producing or consuming one item when both
// sides run at similar speed. So a side that must wait first backs off
// briefly (spinning, then yielding the core) and
// only then sleeps; and a side wakes the other only when it is asleep, after
// releasing the lock so the woken thread does not block on it at once.
class Backoff {
 public:
  // Waits a little longer each call; false once it is time to sleep.
  bool snooze() {
    if (step_ > kYieldLimit) return false;
    if (step_ <= kSpinLimit) {
      for (uint32_t i = 0; i < (1u << step_); ++i) pause();
    } else {
      std::this_thread::yield();
    }
    ++step_;
    return true;
  }

 private:
  static constexpr uint32_t kSpinLimit = 6;
  static constexpr uint32_t kYieldLimit = 300;
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  uint32_t step_ = 0;
};

template <typename T>
class ChannelState {
 public:
  ChannelState(size_t capacity, size_t wake_batch, bool spin)
      : capacity_(capacity),
        wake_batch_(std::max<size_t>(1, std::min(wake_batch, std::max<size_t>(capacity, 1)))),
        spin_(spin) {}

  // Returns the item back when no receiver is left to take it.
  std::optional<T> send(T&& item) {
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    for (Backoff backoff; spin_ && size_.load(std::memory_order_acquire) >= room &&
                          receivers_alive_.load(std::memory_order_acquire) && backoff.snooze();) {
    }
    std::unique_lock lock(mutex_);
    if (receivers_ != 0 && items_.size() >= room) {
      ++waiting_senders_;
      not_full_.wait(lock, [&] { return receivers_ == 0 || items_.size() < room; });
      --waiting_senders_;
    }
    if (receivers_ == 0) return std::optional<T>(std::move(item));
    items_.push_back(std::move(item));
    size_.store(items_.size(), std::memory_order_release);
    uint64_t ticket = ++pushed_;
    if (capacity_ == 0) {
      not_empty_.notify_one();
      taken_changed_.wait(lock, [&] { return taken_ >= ticket || receivers_ == 0; });
      if (taken_ < ticket) {
        // Nobody will take it: hand it back to the caller.
        T back = std::move(items_.back());
        items_.pop_back();
        size_.store(items_.size(), std::memory_order_release);
        --pushed_;
        return std::optional<T>(std::move(back));
      }
      return std::nullopt;
    }
    const bool wake = waiting_receivers_ != 0 && items_.size() >= wake_batch_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return std::nullopt;
  }

  std::optional<T> receive() {
    // A receiver that wants items in batches sleeps at once: it is woken when
    // a whole batch is waiting.
    for (Backoff backoff; spin_ && wake_batch_ == 1 && size_.load(std::memory_order_acquire) == 0 &&
                          senders_alive_.load(std::memory_order_acquire) && backoff.snooze();) {
    }
    std::unique_lock lock(mutex_);
    if (items_.empty() && senders_ != 0) {
      ++waiting_receivers_;
      not_empty_.wait(lock, [&] { return items_.size() >= wake_batch_ || senders_ == 0; });
      --waiting_receivers_;
    }
    return take(lock);
  }

  // Never waits: nullopt when the channel is empty at the moment.
  std::optional<T> try_receive() {
    if (size_.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::unique_lock lock(mutex_);
    return take(lock);
  }
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
    senders_alive_.store(true, std::memory_order_release);
  }
  void remove_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) {
      senders_alive_.store(false, std::memory_order_release);
      not_empty_.notify_all();
    }
  }
  void add_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    receivers_alive_.store(true, std::memory_order_release);
  }
  void remove_receiver() {
    std::lock_guard lock(mutex_);
    if (--receivers_ == 0) {
      receivers_alive_.store(false, std::memory_order_release);
      // Queued items can never be taken now; drop them and wake blocked senders.
      items_.clear();
      size_.store(0, std::memory_order_release);
      not_full_.notify_all();
      taken_changed_.notify_all();
    }
  }

 private:
  // The front item, if any; releases the lock.
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_release);
    ++taken_;
    if (capacity_ == 0) taken_changed_.notify_all();
    const bool wake = waiting_senders_ != 0;
    lock.unlock();
    if (wake) not_full_.notify_one();
    return item;
  }

  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_, taken_changed_;
  std::deque<T> items_;
  size_t capacity_;
  size_t wake_batch_;  // items that must be queued before a sleeping receiver is woken
  bool spin_;          // back off before sleeping (see Backoff)
  size_t senders_ = 0, receivers_ = 0;
  size_t waiting_senders_ = 0, waiting_receivers_ = 0;
  uint64_t pushed_ = 0, taken_ = 0;
  // Copies of the guarded counts for the lock-free checks of the back-off.
  std::atomic<size_t> size_{0};
  std::atomic<bool> senders_alive_{false}, receivers_alive_{false};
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

  // True when sent; false when no receiver is left (the item is dropped).
  [[nodiscard]] bool send(T item) {
    if (!state_) return false;
    return !state_->send(std::move(item)).has_value();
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
  // nullopt also when the channel is merely empty for now.
  std::optional<T> try_receive() { return state_ ? state_->try_receive() : std::nullopt; }
  void reset() {
    if (state_) state_->remove_receiver();
    state_.reset();
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

// A receiver finding the channel empty sleeps until `wake_batch` items are
// queued (or every sender has gone): fewer wake-ups for a consumer that works
// best on several items at once. It is capped at the capacity. Without
// `spin` a side that must wait sleeps at once: for items that take long to
// produce or consume, where spinning would only take a core from the other
// side.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity, size_t wake_batch = 1, bool spin = true) {
  auto state = std::make_shared<ChannelState<T>>(capacity, wake_batch, spin);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace plank
