// Needs a real X server with XTEST (scripts/test-services starts Xvfb).
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "firmware/base/test_services.h"
#include "firmware/core/native/pointer/pointer.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace padwire::core::native::pointer {
namespace {

class PointerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PADWIRE_REQUIRE_SERVICE("X");
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  // Waits up to 30 s (a loaded X server is slow) for an event of `type` on `w`.
  bool WaitEvent(Window w, int type, XEvent* out) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(d_) > 0) {
        XNextEvent(d_, out);
        if (out->type == type && out->xany.window == w) return true;
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 100);
    }
    return false;
  }

  void Warp(int x, int y) {
    XWarpPointer(d_, 0, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }

  std::pair<int, int> Where() {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  Display* d_ = nullptr;
};

TEST_F(PointerServiceTest, MoveByReadsBack) {
  Warp(100, 100);
  Controller controller(DefaultInjector());
  ASSERT_FALSE(controller.Move(15, 20, 0));
  // The move goes through another connection; wait for the server to have applied it.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Where() != std::make_pair(115, 120) && std::chrono::steady_clock::now() < end) {
    poll(nullptr, 0, 10);
  }
  EXPECT_EQ(Where(), std::make_pair(115, 120));
}

TEST_F(PointerServiceTest, ClicksArriveAtAWindow) {
  Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 300, 300, 0, 0, 0);
  XSelectInput(d_, w, ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
  XMapRaised(d_, w);
  XEvent ev;
  ASSERT_TRUE(WaitEvent(w, MapNotify, &ev));
  Warp(50, 50);
  Controller controller(DefaultInjector());

  ASSERT_FALSE(controller.Click("left"));
  ASSERT_TRUE(WaitEvent(w, ButtonPress, &ev));
  EXPECT_EQ(ev.xbutton.button, 1u);
  ASSERT_TRUE(WaitEvent(w, ButtonRelease, &ev));

  ASSERT_FALSE(controller.DoubleClick("right"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(WaitEvent(w, ButtonPress, &ev)) << i;
    EXPECT_EQ(ev.xbutton.button, 3u);
    ASSERT_TRUE(WaitEvent(w, ButtonRelease, &ev)) << i;
  }

  // -2 px, below a notch, then -98 px: two notches down.
  ASSERT_FALSE(controller.Scroll(0, 10, 0));
  ASSERT_FALSE(controller.Scroll(0, 392, 0));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(WaitEvent(w, ButtonPress, &ev)) << i;
    EXPECT_EQ(ev.xbutton.button, 5u);
  }
  XDestroyWindow(d_, w);
}

}  // namespace
}  // namespace padwire::core::native::pointer
