// Needs a real X server with XTEST (scripts/test-services starts Xvfb).
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "firmware/base/test_services.h"
#include "firmware/core/native/keyboard/keyboard.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace padwire::core::native::keyboard {
namespace {

// Waits up to 5 s for an event of `type` on `w`.
bool WaitEvent(Display* d, Window w, int type, XEvent* out) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(d) > 0) {
      XNextEvent(d, out);
      if (out->type == type && out->xany.window == w) return true;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 100);
  }
  return false;
}

TEST(KeyboardServiceTest, ComboArrivesAsSuperShiftK) {
  PADWIRE_REQUIRE_SERVICE("X");
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapRaised(d, w);
  XEvent ev;
  ASSERT_TRUE(WaitEvent(d, w, MapNotify, &ev));
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);

  ASSERT_FALSE(PressCombo(*DefaultInjector(), "Cmd+Shift+K"));

  KeyCode k = XKeysymToKeycode(d, XK_k);
  bool seen = false;
  while (!seen && WaitEvent(d, w, KeyPress, &ev)) {
    if (ev.xkey.keycode == k) {
      seen = true;
      EXPECT_TRUE(ev.xkey.state & ShiftMask);
      EXPECT_TRUE(ev.xkey.state & Mod4Mask) << "Super is not held";
      EXPECT_FALSE(ev.xkey.state & ControlMask);
    }
  }
  EXPECT_TRUE(seen);
  ASSERT_TRUE(WaitEvent(d, w, KeyRelease, &ev));
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace padwire::core::native::keyboard
