// A bounded FIFO with timed push and pop, the library's channel. Closing it wakes every
// waiter: pushes fail, pops drain what is left and then report empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace padwire {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  bool TryPush(T item) { return PushFor(std::move(item), std::chrono::nanoseconds::zero()); }

  // Waits at most `timeout` for room; false when still full or closed.
  template <typename Rep, typename Period>
  bool PushFor(T item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++waiters_;
    bool room =
        not_full_.wait_for(lock, timeout, [&] { return closed_ || items_.size() < capacity_; });
    --waiters_;
    if (!room || closed_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits for room as long as it takes, or until closed.
  bool Push(T item) {
    std::unique_lock lock(mu_);
    ++waiters_;
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    --waiters_;
    if (closed_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> TryPop() { return PopFor(std::chrono::nanoseconds::zero()); }

  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++waiters_;
    bool ready = not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    --waiters_;
    if (!ready) return std::nullopt;
    return PopLocked(lock);
  }

  // Waits as long as it takes; nullopt only once closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    ++waiters_;
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waiters_;
    return PopLocked(lock);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  // Pushes and pops waiting for room or an item right now.
  size_t Waiters() const {
    std::lock_guard lock(mu_);
    return waiters_;
  }

 private:
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  size_t waiters_ = 0;
};

}  // namespace padwire
