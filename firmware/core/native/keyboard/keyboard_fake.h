// A recording keyboard injector for tests in any package.
#pragma once

#include <mutex>
#include <vector>

#include "firmware/core/native/keyboard/keyboard.h"

namespace padwire::core::native::keyboard {

class RecordingInjector : public Injector {
 public:
  Error PostKeys(const std::vector<KeyEvent>& events) override {
    std::lock_guard lock(mu_);
    if (fail_) return fail_;
    batches_.push_back(events);
    return Error();
  }
  // Every call's events, one vector per call.
  std::vector<std::vector<KeyEvent>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // All events of all calls in order.
  std::vector<KeyEvent> events() const {
    std::lock_guard lock(mu_);
    std::vector<KeyEvent> all;
    for (const auto& b : batches_) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  // Makes later calls fail as a missing backend would.
  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<KeyEvent>> batches_;
  Error fail_;
};

}  // namespace padwire::core::native::keyboard
