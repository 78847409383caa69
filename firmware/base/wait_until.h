// For tests: waits for a condition to hold instead of pausing for a fixed time, so that
// a loaded machine only makes a test slower, never wrong.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace padwire::testutil {

// Far longer than any condition takes on a loaded machine; reached only on a fault.
inline constexpr std::chrono::milliseconds kWaitLimit{15000};

// True as soon as `pred` holds; false when it still does not after `limit`.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = kWaitLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace padwire::testutil
