// A steady-clock deadline plus cancellation: the library's stand-in for a request
// context. Copies share the cancellation state; a child made with Within() is
// cancelled with its parent and may have an earlier deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "firmware/base/error.h"

namespace padwire {

class Deadline {
 public:
  using clock = std::chrono::steady_clock;

  // No deadline, never cancelled unless Cancel() is called on it or a copy.
  Deadline();
  static Deadline Never() { return Deadline(); }
  static Deadline After(clock::duration d);
  static Deadline At(clock::time_point t);

  // A child that ends at the earlier of this deadline and now + d, and is cancelled
  // whenever this one is.
  Deadline Within(clock::duration d) const;

  void Cancel() const;
  bool Cancelled() const;
  bool Expired() const;  // past the deadline
  bool Done() const { return Cancelled() || Expired(); }
  bool HasDeadline() const { return at_ != clock::time_point::max(); }
  clock::time_point When() const { return at_; }
  // Time left, zero when done; clock::duration::max() without a deadline.
  clock::duration Remaining() const;

  // Sleeps until d has passed (true) or the deadline is done (false).
  bool SleepFor(clock::duration d) const;
  // Waits until Done(); returns at once if already done.
  void Wait() const;

  // "context canceled" or "context deadline exceeded" once done, else no error.
  Error Err() const;

  class CancelWatch;
  // Calls `wake` once when this deadline is cancelled (at once when it already is), as
  // long as the returned watch lives, so that a waiter on its own condition variable
  // ends by a wake-up rather than by polling Cancelled(). `wake` runs on the cancelling
  // thread, without this deadline's lock held, and may run just after the watch is
  // dropped, so it must only reach what it keeps alive itself.
  [[nodiscard]] CancelWatch OnCancel(std::function<void()> wake) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::vector<std::weak_ptr<State>> children;
    uint64_t next_wake = 0;
    std::map<uint64_t, std::shared_ptr<std::function<void()>>> wakes;
  };
  static void CancelState(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
  clock::time_point at_;
};

class Deadline::CancelWatch {
 public:
  CancelWatch() = default;
  ~CancelWatch();
  CancelWatch(CancelWatch&& other) noexcept;
  CancelWatch& operator=(CancelWatch&& other) noexcept;

 private:
  friend class Deadline;
  CancelWatch(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  void Reset();
  std::weak_ptr<State> state_;
  uint64_t id_ = 0;
};

}  // namespace padwire
