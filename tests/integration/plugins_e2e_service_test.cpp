// The hotkey deck button under Xvfb (scripts/test-services): the phone's press reaches
// the plugin, the plugin asks "core.keyboard", and the shortcut arrives at a window.
#include <poll.h>

#include "firmware/base/test_services.h"
#include "tests/integration/plugins_e2e_fixture.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace padwire::e2e {
namespace {

using OrderedJson = nlohmann::ordered_json;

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

TEST_F(DeckTest, HotkeyButtonPressesTheShortcutAtAnXWindow) {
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

  StartAndPair();
  auto pressed = Press(kHotkeyId, "combo", OrderedJson{{"combo", "Ctrl+Shift+K"}});
  EXPECT_TRUE(pressed.ok) << pressed.error;

  const KeyCode k = XKeysymToKeycode(d, XK_k);
  bool seen = false;
  while (!seen && WaitEvent(d, w, KeyPress, &ev)) {
    if (ev.xkey.keycode != k) continue;
    seen = true;
    EXPECT_TRUE(ev.xkey.state & ControlMask);
    EXPECT_TRUE(ev.xkey.state & ShiftMask);
    EXPECT_FALSE(ev.xkey.state & Mod4Mask);
  }
  EXPECT_TRUE(seen) << "K with Ctrl and Shift never reached the window";
  // Every key the shortcut held is let go again.
  bool released = false;
  while (!released && WaitEvent(d, w, KeyRelease, &ev)) released = ev.xkey.keycode == k;
  EXPECT_TRUE(released);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace padwire::e2e
