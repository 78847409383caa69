// One lazily opened X display with XTEST, used by one backend under its mutex.
#pragma once

#include <functional>
#include <mutex>

#include "firmware/base/error.h"

typedef struct _XDisplay Display;

namespace padwire::core::native::keyboard {

class X11Connection {
 public:
  X11Connection() = default;
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  // Opens the display on first use (again after the server went away), runs `fn` under
  // the lock and flushes. Errors: no DISPLAY, an unreachable display, no XTEST.
  Error Run(const std::function<void(Display*)>& fn);

 private:
  static void OnIOError(Display* display, void* self);
  Error OpenLocked();
  std::mutex mu_;
  Display* display_ = nullptr;
  bool broken_ = false;
};

}  // namespace padwire::core::native::keyboard
