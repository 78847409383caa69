// The pointer through the RemoteDesktop portal: relative motion in pixels (fractions
// included, so no carrying is needed), the evdev left and right buttons, and smooth
// scrolling in the compositor's axis units. Each gesture is queued on the portal session,
// which sends it without holding up the caller.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "firmware/core/native/pointer/pointer.h"
#include "firmware/core/native/portal/remote_desktop.h"

namespace padwire::core::native::pointer {
namespace {

// The wheel values are pixels of scrolled content; the portal's axis unit is the
// compositor's, where a wheel notch is 10 (and scrolls a toolkit's three lines). Scaling
// by the X sink's notch size makes a drag scroll as far on both, and the cap matches the
// X sink's 20 notches per axis.
constexpr double kPortalNotchUnits = 10;
constexpr double kUnitsPerPixel = kPortalNotchUnits / kWheelNotchPixels;
constexpr double kMaxScrollUnits = kMaxWheelClicks * kPortalNotchUnits;

class PortalSink : public EventSink {
 public:
  explicit PortalSink(portal::RemoteDesktop& desktop) : desktop_(desktop) {}

  Error MoveBy(double dx, double dy) override {
    if (dx == 0 && dy == 0) return Error();
    return Done(desktop_.Send({portal::InputEvent::Motion(dx, dy)}));
  }

  // The whole sequence (a click, a double click) is queued together.
  Error PostButtons(const std::vector<ButtonEvent>& events) override {
    std::vector<portal::InputEvent> out;
    out.reserve(events.size());
    for (const ButtonEvent& e : events) {
      int32_t button = e.button == 1 ? portal::kButtonRight : portal::kButtonLeft;
      out.push_back(portal::InputEvent::Button(button, e.down));
    }
    return Done(desktop_.Send(out));
  }

  Error PostScroll(int32_t vertical, int32_t horizontal) override {
    // Wheel 1 positive scrolls up and wheel 2 positive scrolls left; the session's axis
    // values scroll down and right (it applies the desktop's own sign).
    return Done(desktop_.Send({portal::InputEvent::Axis(Units(horizontal), Units(vertical))}));
  }

 private:
  // The opposite direction in portal units, capped; 0 stays +0. In double, since the
  // negation of INT32_MIN does not fit an int32_t.
  static double Units(int32_t wheel) {
    if (wheel == 0) return 0;
    return std::clamp(-static_cast<double>(wheel) * kUnitsPerPixel, -kMaxScrollUnits,
                      kMaxScrollUnits);
  }
  static Error Done(const std::string& err) { return err.empty() ? Error() : Error(err); }
  portal::RemoteDesktop& desktop_;
};

}  // namespace

std::shared_ptr<EventSink> NewPortalSink(portal::RemoteDesktop& desktop) {
  return std::make_shared<PortalSink>(desktop);
}

}  // namespace padwire::core::native::pointer
