// For service tests under Xvfb: a window that receives key events, and a bounded wait for
// one event on it.
#pragma once

#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>

namespace padwire::testing {

// Waits up to `limit` for an event of `type` on `w`; false when none came.
inline bool WaitXEvent(Display* d, Window w, int type, XEvent* out,
                       std::chrono::seconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(d) > 0) {
      XNextEvent(d, out);
      if (out->type == type && out->xany.window == w) return true;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  return false;
}

// Maps a 200x200 window that listens for key presses and releases and gives it the input
// focus. Returns None when the window was not mapped in time.
inline Window OpenFocusedKeyWindow(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapRaised(d, w);
  XEvent ev;
  if (!WaitXEvent(d, w, MapNotify, &ev)) return None;
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  return w;
}

}  // namespace padwire::testing
