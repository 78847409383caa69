// XTest events for the pointer: motion to the current location plus whole pixels (the
// fractions carried to the next move), buttons 1 and 3, and wheel buttons 4 to 7 (one
// click per notch of scrolled pixels, the rest carried to the next scroll).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "firmware/core/native/keyboard/x11_connection.h"
#include "firmware/core/native/pointer/pointer.h"

namespace padwire::core::native::pointer {
namespace {

class X11Sink : public EventSink {
 public:
  Error MoveBy(double dx, double dy) override {
    return conn_.Run([&](Display* d) {
      PixelAccumulator::Step step = pixels_.Add(dx, dy);
      if (step.dx == 0 && step.dy == 0) return;
      Window root = 0, child = 0;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask)) {
        return;  // the pointer is on another screen; move relative to nothing known
      }
      XTestFakeMotionEvent(d, -1, x + step.dx, y + step.dy, CurrentTime);
    });
  }

  Error PostButtons(const std::vector<ButtonEvent>& events) override {
    return conn_.Run([&](Display* d) {
      for (const ButtonEvent& e : events) {
        XTestFakeButtonEvent(d, e.button == 1 ? 3 : 1, e.down ? True : False, CurrentTime);
      }
    });
  }

  Error PostScroll(int32_t vertical, int32_t horizontal) override {
    return conn_.Run([&](Display* d) {
      for (unsigned b : WheelButtons(notches_.Add({vertical, horizontal}))) {
        XTestFakeButtonEvent(d, b, True, CurrentTime);
        XTestFakeButtonEvent(d, b, False, CurrentTime);
      }
    });
  }

 private:
  keyboard::X11Connection conn_;
  PixelAccumulator pixels_;  // guarded by conn_'s lock
  WheelNotches notches_;     // guarded by conn_'s lock
};

}  // namespace

std::shared_ptr<EventSink> NewX11Sink() { return std::make_shared<X11Sink>(); }

}  // namespace padwire::core::native::pointer
