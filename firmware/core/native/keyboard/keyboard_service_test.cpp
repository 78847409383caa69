// Needs a real X server with XTEST (scripts/test-services starts Xvfb).
#include <gtest/gtest.h>

#include <chrono>

#include "firmware/base/test_services.h"
#include "firmware/core/native/keyboard/keyboard.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include "firmware/core/native/keyboard/x_test_window.h"
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace padwire::core::native::keyboard {
namespace {

TEST(KeyboardServiceTest, ComboArrivesAsSuperShiftK) {
  PADWIRE_REQUIRE_SERVICE("X");
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = padwire::testing::OpenFocusedKeyWindow(d);
  ASSERT_NE(w, None);
  XEvent ev;

  // A true Error means failure, so ASSERT_FALSE requires success. The injector sends on its own
  // connection, so the keys reach this window through the server and the input focus.
  ASSERT_FALSE(PressCombo(*DefaultInjector(), "Cmd+Shift+K"));

  KeyCode k = XKeysymToKeycode(d, XK_k);
  bool seen = false;
  // Shift and Super send their own KeyPress events before K does, so the loop reads past them.
  while (!seen && padwire::testing::WaitXEvent(d, w, KeyPress, &ev)) {
    if (ev.xkey.keycode == k) {
      seen = true;
      // X puts the modifier state from just before the event here, so K shows the modifiers
      // pressed ahead of it.
      EXPECT_TRUE(ev.xkey.state & ShiftMask);
      EXPECT_TRUE(ev.xkey.state & Mod4Mask) << "Super is not held";
      EXPECT_FALSE(ev.xkey.state & ControlMask);
    }
  }
  EXPECT_TRUE(seen);
  ASSERT_TRUE(padwire::testing::WaitXEvent(d, w, KeyRelease, &ev));
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace padwire::core::native::keyboard
