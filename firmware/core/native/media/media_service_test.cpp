// Needs Xvfb and PulseAudio with a null sink (scripts/test-services).
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "firmware/base/test_services.h"
#include "firmware/core/native/apps/child_process.h"
#include "firmware/core/native/media/media.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>

namespace padwire::core::native::media {
namespace {

TEST(PulseServiceTest, VolumeAndMuteRoundTrip) {
  PADWIRE_REQUIRE_SERVICE("PULSE");
  std::shared_ptr<VolumeBackend> volume = NewPulseVolume();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success here.
  ASSERT_FALSE(volume->SetLevel(0.4));
  Result<Output> out = volume->Read();
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The level passes through an integer volume: 0.4 * 65536 = 26214.4 is stored as 26214 and reads
  // back as about 0.39999.
  EXPECT_NEAR(out->level, 0.4, 0.001);

  // False comes last, so the sink is left unmuted.
  for (bool muted : {true, false}) {
    ASSERT_FALSE(volume->SetMute(muted));
    out = volume->Read();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->muted, muted);
  }

  SystemInjector injector(NewX11KeySink(), volume);
  // 0.1 is five presses of 0.02, which takes the 0.4 set above to 0.5.
  ASSERT_TRUE(injector.Adjust(0.1));
  EXPECT_NEAR(volume->Read()->level, 0.5, 0.001);
  ASSERT_TRUE(injector.SetVolume(1.7));
  EXPECT_NEAR(volume->Read()->level, 1.0, 0.001);

  // A sink above 100 % reads as full.
  Result<apps::ChildResult> set =
      apps::RunChild({"pactl", "set-sink-volume", "@DEFAULT_SINK@", "150%"},
                     Deadline::After(std::chrono::seconds(10)));
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(volume->Read()->level, 1.0);

  // Leaves the 150 % state, so the snapshot has a distinct value to report: level 0.4 becomes 40
  // percent.
  ASSERT_TRUE(injector.SetVolume(0.4));
  nlohmann::json snap = Snapshot();
  EXPECT_EQ(snap["output_available"], true);
  EXPECT_NEAR(snap["volume"].get<double>(), 40.0, 0.1);
}

TEST(X11MediaServiceTest, PlayKeyArrivesAsXF86AudioPlay) {
  PADWIRE_REQUIRE_SERVICE("X");
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
  XMapRaised(d, w);
  XEvent ev;
  bool mapped = false, pressed = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pressed && std::chrono::steady_clock::now() < end) {
    while (XPending(d) > 0) {
      XNextEvent(d, &ev);
      // Focus may be set only once the window is viewable, else the X server answers BadMatch;
      // `mapped` keeps the key from being posted twice.
      if (ev.type == MapNotify && !mapped) {
        mapped = true;
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        // Waits until the server has handled the focus change, since a key posted earlier could go
        // to another window.
        XSync(d, False);
        ASSERT_FALSE(NewX11KeySink()->PostMediaKey(kKeyPlayPause));
      } else if (ev.type == KeyPress) {
        EXPECT_EQ(XLookupKeysym(&ev.xkey, 0), static_cast<KeySym>(XF86XK_AudioPlay));
        pressed = true;
      }
    }
    // The 100 ms limit lets the outer loop check its 30 s end even when no event comes.
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 100);
  }
  EXPECT_TRUE(pressed);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace padwire::core::native::media
