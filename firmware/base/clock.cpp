/*
 * Supplies one process-wide steady clock, built on the first call under the language's thread-safe
 * static initialisation.
 */
#include "firmware/base/clock.h"

namespace padwire {
namespace {
class RealClock : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<Clock> Clock::Real() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace padwire
