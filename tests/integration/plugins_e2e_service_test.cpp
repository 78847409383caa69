// The hotkey deck button under Xvfb (scripts/test-services): the phone's press reaches
// the plugin, the plugin asks "core.keyboard", and the shortcut arrives at a window.

#include "firmware/base/test_services.h"
#include "tests/integration/plugins_e2e_fixture.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include "firmware/core/native/keyboard/x_test_window.h"
#include <X11/keysym.h>

namespace padwire::e2e {
namespace {

using OrderedJson = nlohmann::ordered_json;

TEST_F(DeckTest, HotkeyButtonPressesTheShortcutAtAnXWindow) {
  PADWIRE_REQUIRE_SERVICE("X");
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = padwire::testing::OpenFocusedKeyWindow(d);
  ASSERT_NE(w, None);
  XEvent ev;

  StartAndPair();
  auto pressed = Press(kHotkeyId, "combo", OrderedJson{{"combo", "Ctrl+Shift+K"}});
  EXPECT_TRUE(pressed.ok) << pressed.error;

  const KeyCode k = XKeysymToKeycode(d, XK_k);
  bool seen = false;
  while (!seen && padwire::testing::WaitXEvent(d, w, KeyPress, &ev)) {
    if (ev.xkey.keycode != k) continue;
    seen = true;
    EXPECT_TRUE(ev.xkey.state & ControlMask);
    EXPECT_TRUE(ev.xkey.state & ShiftMask);
    EXPECT_FALSE(ev.xkey.state & Mod4Mask);
  }
  EXPECT_TRUE(seen) << "K with Ctrl and Shift never reached the window";
  // Every key the shortcut held is let go again.
  bool released = false;
  while (!released && padwire::testing::WaitXEvent(d, w, KeyRelease, &ev)) released = ev.xkey.keycode == k;
  EXPECT_TRUE(released);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace padwire::e2e
