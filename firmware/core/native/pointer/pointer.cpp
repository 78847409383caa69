/*
 * Turns gestures into low-level pointer events. A motion passes from Controller, which multiplies
 * in a sensitivity, to an Injector; EventInjector then clamps moves, converts scrolls to wheel
 * values and expands clicks into press and release pairs before it calls its EventSink. The wheel
 * and accumulator helpers are separate arithmetic for sinks that can only send whole notches or
 * pixels. Sink errors are returned up the same path, while a throttled move or an empty scroll
 * counts as success.
 */
#include "firmware/core/native/pointer/pointer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "firmware/core/native/portal/backend.h"
#include "firmware/core/native/portal/remote_desktop.h"

namespace padwire::core::native::pointer {
namespace {

constexpr auto kMinMoveInterval = std::chrono::milliseconds(1);

// Truncates toward zero after clamping, so that no input is undefined behaviour.
int32_t TruncateClamped(double v) {
  // std::clamp passes NaN through, and casting NaN to an integer is undefined, so it must be
  // caught before the clamp.
  if (std::isnan(v)) return 0;
  constexpr double kLo = std::numeric_limits<int32_t>::min();
  constexpr double kHi = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp(v, kLo, kHi));
}

// A wheel value that truncated to 0 although its input was not 0 becomes ±1.
int32_t NonZero(int32_t truncated, double input, int32_t sign_if_positive) {
  // Zero and NaN inputs stay 0; only a real motion too small to survive truncation is raised to
  // one unit.
  if (truncated != 0 || input == 0 || std::isnan(input)) return truncated;
  return input > 0 ? sign_if_positive : -sign_if_positive;
}

}  // namespace

Controller::Controller(std::shared_ptr<Injector> injector, double sensitivity)
    : injector_(std::move(injector)), sensitivity_(sensitivity) {}

double Controller::Scale(double sensitivity) const {
  // NaN also fails this comparison, so it falls back to the controller's own factor like zero and
  // negative values.
  return sensitivity > 0 ? sensitivity : sensitivity_;
}

Error Controller::Move(double dx, double dy, double sensitivity) {
  double s = Scale(sensitivity);
  return injector_->Move(dx * s, dy * s);
}

Error Controller::Scroll(double dx, double dy, double sensitivity) {
  double s = Scale(sensitivity);
  return injector_->Scroll(dx * s, dy * s);
}

Error Controller::Click(std::string_view button) {
  return button == "right" ? injector_->RightClick() : injector_->LeftClick();
}

Error Controller::DoubleClick(std::string_view button) {
  return button == "right" ? injector_->RightDoubleClick() : injector_->LeftDoubleClick();
}

double ClampMove(double v) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, -kMaxMove, kMaxMove);
}

Wheel WheelFor(double dx, double dy) {
  Wheel w;
  // The sign argument is -1 because the vertical axis is negated: dy = 2 gives -0.5, truncates to
  // 0 and becomes -1.
  w.vertical = NonZero(TruncateClamped(-dy / 4), dy, -1);
  w.horizontal = NonZero(TruncateClamped(dx / 4), dx, 1);
  return w;
}

std::vector<unsigned> WheelButtons(Wheel notches) {
  std::vector<unsigned> buttons;
  auto add = [&](int32_t v, unsigned positive, unsigned negative) {
    // Widened before std::abs, since the magnitude of INT32_MIN does not fit in 32 bits.
    int64_t n = std::min<int64_t>(std::abs(static_cast<int64_t>(v)), kMaxWheelClicks);
    buttons.insert(buttons.end(), static_cast<size_t>(n), v > 0 ? positive : negative);
  };
  add(notches.vertical, 4, 5);
  add(notches.horizontal, 6, 7);
  return buttons;
}

Wheel WheelNotches::Add(Wheel pixels) {
  // The carry stays below one notch, so the sums fit in 64 bits and the notches in 32.
  auto take = [](int64_t& carry, int32_t add) {
    carry += add;
    int64_t n = carry / kWheelNotchPixels;  // toward zero: the remainder keeps its sign
    carry -= n * kWheelNotchPixels;
    return static_cast<int32_t>(n);
  };
  return {take(vertical_, pixels.vertical), take(horizontal_, pixels.horizontal)};
}

// Truncation leaves a remainder with the sign of the sum: three calls with dx = 0.4 reach 1.2,
// return 1 and keep about 0.2. Clamping each input keeps the sums finite and within int range for
// the casts.
PixelAccumulator::Step PixelAccumulator::Add(double dx, double dy) {
  rx_ += ClampMove(dx);
  ry_ += ClampMove(dy);
  Step step{static_cast<int>(std::trunc(rx_)), static_cast<int>(std::trunc(ry_))};
  rx_ -= step.dx;
  ry_ -= step.dy;
  return step;
}

EventInjector::EventInjector(std::shared_ptr<EventSink> sink, std::shared_ptr<Clock> clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {}

Error EventInjector::Move(double dx, double dy) {
  // Held across the sink call, so that concurrent moves cannot both pass the interval check.
  std::lock_guard lock(mu_);
  Clock::time_point now = clock_->Now();
  // moved_ lets the first move through whatever the clock reads, since last_move_ starts at the
  // clock's epoch.
  if (moved_ && now - last_move_ < kMinMoveInterval) return Error();
  // On failure the interval state is left alone, so a retry is not throttled.
  if (Error err = sink_->MoveBy(ClampMove(dx), ClampMove(dy))) return err;
  moved_ = true;
  last_move_ = now;
  return Error();
}

Error EventInjector::Scroll(double dx, double dy) {
  Wheel w = WheelFor(dx, dy);
  if (w.vertical == 0 && w.horizontal == 0) return Error();
  return sink_->PostScroll(w.vertical, w.horizontal);
}

Error EventInjector::Click(int button, bool twice) {
  // Both pairs of a double click carry state 2, the first pair included.
  int state = twice ? 2 : 1;
  std::vector<ButtonEvent> events = {{button, true, state}, {button, false, state}};
  if (twice) events.insert(events.end(), {{button, true, state}, {button, false, state}});
  return sink_->PostButtons(events);
}

Error EventInjector::LeftClick() { return Click(0, false); }
Error EventInjector::LeftDoubleClick() { return Click(0, true); }
Error EventInjector::RightClick() { return Click(1, false); }
Error EventInjector::RightDoubleClick() { return Click(1, true); }

std::shared_ptr<Injector> DefaultInjector() {
  // Initialised once, even with concurrent first callers, so the backend is chosen on the first
  // call and all callers share one move throttle.
  static const std::shared_ptr<Injector> injector = std::make_shared<EventInjector>(
      portal::InputBackendOfSession() == portal::InputBackend::kPortal
          ? NewPortalSink(portal::RemoteDesktop::Process())
          : NewX11Sink(),
      Clock::Real());
  return injector;
}

}  // namespace padwire::core::native::pointer
