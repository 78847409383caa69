// Pointer injection: relative moves, scrolling and clicks.
//
// The Controller scales motions by sensitivity and calls an Injector (one method per
// gesture). EventInjector is the platform-neutral gesture logic (the 1 ms move throttle,
// wheel arithmetic, click sequences with click state) over an EventSink; the X11 sink
// turns those events into XTest motion and button events, the portal sink into
// RemoteDesktop portal calls.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "firmware/base/clock.h"
#include "firmware/base/error.h"

namespace padwire::core::native::portal {
class RemoteDesktop;
}

namespace padwire::core::native::pointer {

enum class Button { kLeft, kRight };

// The gesture interface, in the order of the design's injector.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual Error LeftClick() = 0;
  virtual Error LeftDoubleClick() = 0;
  virtual Error Move(double dx, double dy) = 0;
  virtual Error RightClick() = 0;
  virtual Error RightDoubleClick() = 0;
  virtual Error Scroll(double dx, double dy) = 0;
};

// The pointer controller behind "core.pointer". Errors come only from a missing backend.
class Controller {
 public:
  explicit Controller(std::shared_ptr<Injector> injector, double sensitivity = 1.0);
  // Scale by `sensitivity` when it is above 0, else by the controller's own.
  Error Move(double dx, double dy, double sensitivity);
  Error Scroll(double dx, double dy, double sensitivity);
  // The right button when `button` is exactly "right", else the left one.
  Error Click(std::string_view button);
  Error DoubleClick(std::string_view button);
  double sensitivity() const { return sensitivity_; }

 private:
  double Scale(double sensitivity) const;
  std::shared_ptr<Injector> injector_;
  double sensitivity_;
};

// One button event; button number 0 left, 1 right; click_state 1 or 2.
struct ButtonEvent {
  int button = 0;
  bool down = false;
  int click_state = 1;
  bool operator==(const ButtonEvent&) const = default;
};

// Low-level events. Wheel values are pixels in the macOS sense: wheel 1 vertical (positive
// scrolls up), wheel 2 horizontal (positive scrolls left).
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Moves the pointer from its current location by (dx, dy) pixels (already clamped).
  virtual Error MoveBy(double dx, double dy) = 0;
  virtual Error PostButtons(const std::vector<ButtonEvent>& events) = 0;
  virtual Error PostScroll(int32_t vertical, int32_t horizontal) = 0;
};

// Largest move per axis in pixels; larger (and infinite) values are clamped, NaN is 0.
inline constexpr double kMaxMove = 32767.0;
double ClampMove(double v);

// macOS wheel values of a scroll: vertical = -dy/4, horizontal = dx/4, truncated toward
// zero after clamping to 32-bit range; a non-zero input never gives 0 (±1 by its sign).
struct Wheel {
  int32_t vertical = 0;
  int32_t horizontal = 0;
  bool operator==(const Wheel&) const = default;
};
Wheel WheelFor(double dx, double dy);

// X wheel buttons for whole notches (signs as in Wheel): 4 up, 5 down, 6 left, 7 right, at
// most kMaxWheelClicks clicks per axis.
inline constexpr int kMaxWheelClicks = 20;
std::vector<unsigned> WheelButtons(Wheel notches);

// Pixels per wheel notch, for sinks that can only press whole notches. Measured with Qt 6.4
// at its default font: one notch (3 lines) scrolls 60 px in a QTextEdit and 42 px in a
// per-pixel QListWidget; GTK 3 scrolls page_size^(2/3), about 70 px on a 600 px view. 50 px
// sits between them, so a drag scrolls about as far as it would with pixel-exact scrolling.
inline constexpr int32_t kWheelNotchPixels = 50;

// Turns wheel values in pixels into whole notches per axis, carrying the remainder to the
// next call so that slow drags still scroll. Not thread-safe; the sink guards it.
class WheelNotches {
 public:
  // Adds pixels and returns the notches now due. Notches beyond a sink's own cap are the
  // sink's to drop; only the part below one notch is carried.
  Wheel Add(Wheel pixels);

 private:
  int64_t vertical_ = 0;
  int64_t horizontal_ = 0;
};

// Carries fractional pixels between moves, so that slow, fine motions still add up.
class PixelAccumulator {
 public:
  struct Step {
    int dx = 0;
    int dy = 0;
    bool operator==(const Step&) const = default;
  };
  // Adds a clamped motion and returns the whole pixels to move now.
  Step Add(double dx, double dy);

 private:
  double rx_ = 0;
  double ry_ = 0;
};

// The gesture logic over an EventSink. A move less than 1 ms after the last posted move is
// dropped; that time is kept per EventInjector (DefaultInjector() is process-wide).
class EventInjector : public Injector {
 public:
  EventInjector(std::shared_ptr<EventSink> sink, std::shared_ptr<Clock> clock);
  Error LeftClick() override;
  Error LeftDoubleClick() override;
  Error Move(double dx, double dy) override;
  Error RightClick() override;
  Error RightDoubleClick() override;
  Error Scroll(double dx, double dy) override;

 private:
  Error Click(int button, bool twice);
  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  bool moved_ = false;
  Clock::time_point last_move_{};
};

// The X11 XTest sink; the display is opened on first use.
std::shared_ptr<EventSink> NewX11Sink();
// The RemoteDesktop portal's sink (Wayland).
std::shared_ptr<EventSink> NewPortalSink(portal::RemoteDesktop& desktop);
// EventInjector over one process-wide sink of this session (portal on Wayland, else X11)
// and the real clock.
std::shared_ptr<Injector> DefaultInjector();

}  // namespace padwire::core::native::pointer
