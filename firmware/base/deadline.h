// A steady-clock deadline plus cancellation: the library's stand-in for a request
// context. Copies share the cancellation state; a child made with Within() is
// cancelled with its parent and may have an earlier deadline.
#pragma once

#include <chrono>
#include <condition_variable>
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

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::vector<std::weak_ptr<State>> children;
  };
  static void CancelState(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
  clock::time_point at_;
};

}  // namespace padwire
