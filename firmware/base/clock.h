// Injectable monotonic clock, so that timers tests must cross (60 s, 15 s, 10 s) are
// driven by advancing a fake clock instead of sleeping.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace padwire {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // The process-wide real steady clock.
  static std::shared_ptr<Clock> Real();
};

class FakeClock : public Clock {
 public:
  FakeClock() : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}
  time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  time_point now_;
};

}  // namespace padwire
