#include "firmware/core/native/keyboard/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <string>

namespace padwire::core::native::keyboard {
namespace {

// Xlib's default handler exits the process on any protocol error (a stale window id, a
// bad keycode); injection errors must never take the library down.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

void InitXlibOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(IgnoreXError);
  });
}

}  // namespace

X11Connection::~X11Connection() {
  std::lock_guard lock(mu_);
  if (display_ != nullptr && !broken_) XCloseDisplay(display_);
}

void X11Connection::OnIOError(Display*, void* self) {
  // Called with our mutex held (inside Run); the display is unusable from here on. Its
  // memory is leaked deliberately: Xlib forbids further calls on it, including close.
  static_cast<X11Connection*>(self)->broken_ = true;
}

Error X11Connection::OpenLocked() {
  if (display_ != nullptr && !broken_) return Error();
  display_ = nullptr;
  broken_ = false;
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return Error("no X display: DISPLAY is not set");
  }
  InitXlibOnce();
  Display* d = XOpenDisplay(name);
  if (d == nullptr) return Error::Format("cannot open X display \"%s\"", name);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(d);
    return Error::Format("X display \"%s\" has no XTEST extension", name);
  }
  XSetIOErrorExitHandler(d, &X11Connection::OnIOError, this);
  display_ = d;
  return Error();
}

Error X11Connection::Run(const std::function<void(Display*)>& fn) {
  std::lock_guard lock(mu_);
  if (Error err = OpenLocked()) return err;
  fn(display_);
  if (!broken_) XFlush(display_);
  if (broken_) return Error("lost the X display connection");
  return Error();
}

}  // namespace padwire::core::native::keyboard
