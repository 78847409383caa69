// Recording pointer fakes for tests in any package: RecordingInjector records gestures
// at the controller's level, RecordingSink the low-level events.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "firmware/core/native/pointer/pointer.h"

namespace padwire::core::native::pointer {

// A click leaves dx and dy at 0, so the defaulted equality also checks that no motion was
// recorded. Doubles are compared exactly, so expected values must come from the same arithmetic as
// the code under test.
struct Gesture {
  std::string name;  // "left_click", "left_double_click", "move", "right_click",
                     // "right_double_click", "scroll"
  double dx = 0;
  double dy = 0;
  bool operator==(const Gesture&) const = default;
};

// Stands in for the Injector below a Controller. The gesture methods all go through Add, so
// recording, locking and the injected failure behave alike for each of them.
class RecordingInjector : public Injector {
 public:
  Error LeftClick() override { return Add({"left_click"}); }
  Error LeftDoubleClick() override { return Add({"left_double_click"}); }
  Error Move(double dx, double dy) override { return Add({"move", dx, dy}); }
  Error RightClick() override { return Add({"right_click"}); }
  Error RightDoubleClick() override { return Add({"right_double_click"}); }
  Error Scroll(double dx, double dy) override { return Add({"scroll", dx, dy}); }

  // Returns a copy made under the lock, so the caller can inspect it while other threads go on
  // recording.
  std::vector<Gesture> gestures() const {
    std::lock_guard lock(mu_);
    return gestures_;
  }
  // The error stays in force for later calls until an empty Error replaces it.
  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }

 private:
  Error Add(Gesture g) {
    std::lock_guard lock(mu_);
    // Checked before recording, so a failed gesture leaves no trace in the list.
    if (fail_) return fail_;
    gestures_.push_back(std::move(g));
    return Error();
  }
  // Mutable so that the const accessor can lock it.
  mutable std::mutex mu_;
  std::vector<Gesture> gestures_;
  Error fail_;
};

// Stands in for the platform sink below an EventInjector. Moves, button events and scrolls go to
// separate lists, so order is kept within a kind but not between kinds; one injected error fails
// all three.
class RecordingSink : public EventSink {
 public:
  struct Moved {
    double dx = 0;
    double dy = 0;
    bool operator==(const Moved&) const = default;
  };
  Error MoveBy(double dx, double dy) override {
    std::lock_guard lock(mu_);
    if (fail_) return fail_;
    moves_.push_back({dx, dy});
    return Error();
  }
  Error PostButtons(const std::vector<ButtonEvent>& events) override {
    std::lock_guard lock(mu_);
    if (fail_) return fail_;
    // Batches are appended to one flat list, so the boundaries between PostButtons calls are not
    // kept.
    buttons_.insert(buttons_.end(), events.begin(), events.end());
    return Error();
  }
  Error PostScroll(int32_t vertical, int32_t horizontal) override {
    std::lock_guard lock(mu_);
    if (fail_) return fail_;
    // Argument order matches the Wheel fields: vertical first, then horizontal.
    scrolls_.push_back({vertical, horizontal});
    return Error();
  }
  std::vector<Moved> moves() const {
    std::lock_guard lock(mu_);
    return moves_;
  }
  std::vector<ButtonEvent> buttons() const {
    std::lock_guard lock(mu_);
    return buttons_;
  }
  std::vector<Wheel> scrolls() const {
    std::lock_guard lock(mu_);
    return scrolls_;
  }
  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Moved> moves_;
  std::vector<ButtonEvent> buttons_;
  std::vector<Wheel> scrolls_;
  Error fail_;
};

}  // namespace padwire::core::native::pointer
