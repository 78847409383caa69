// A phone drives an Xwayland window on a headless KDE Plasma session (KWin with Xwayland,
// xdg-desktop-portal and xdg-desktop-portal-kde from scripts/test-services) through the
// RemoteDesktop portal. KDE's backend starts the session of an app it cannot name (this
// test's, whose app id is empty) without a dialog. The window is the input probe as an
// X11 client: Qt reads Xwayland's smooth-scroll valuators, the same directions as the
// core buttons 4-7 of older X clients. Also: the user ends the session from the tray, and
// the backend goes away.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "firmware/base/test_services.h"
#include "firmware/core/native/portal/remote_desktop.h"
#include "tests/wayland/desktop_portal_test.h"

namespace {

using padwire::core::native::portal::RemoteDesktop;
using padwire::core::native::portal::State;
using padwire::testutil::Child;
using padwire::testutil::Env;
using padwire::testutil::Reached;
using CapabilityResult = padwire::phonesim::CapabilityResult;

// The phone's move after the desktop ended the session is refused with the reason:
// exactly `reason`.
void ExpectEndedMove(const CapabilityResult& moved, const std::string& reason) {
  EXPECT_EQ(moved.code, "capability_unavailable");
  EXPECT_EQ(moved.message, reason);
}

class PortalKdeTest : public padwire::testutil::DesktopPortalTest {
 protected:
  void SetUp() override {
    PADWIRE_REQUIRE_SERVICE("KDE");
    ASSERT_NO_FATAL_FAILURE(StartHost(padwire::testutil::kKdeSession, "portal_kde_service_test"));
  }

  // Asks the desktop, which starts the session at once; then opens the probe on KWin's
  // Xwayland and brings the pointer into it.
  void StartAndOpenWindow() {
    // Before the session the phone's input is refused with the reason.
    CapabilityResult early =
        Call("core.pointer", "move", {{"dx", 1}, {"dy", 1}, {"sensitivity", 1}});
    EXPECT_EQ(early.code, "capability_unavailable");
    RemoteDesktop::Process().Request();
    ASSERT_TRUE(Reached(State::kActive)) << RemoteDesktop::Process().GetStatus().reason;

    window_ = OpenProbe({"QT_QPA_PLATFORM=xcb", "DISPLAY=" + Env("PADWIRE_KDE_X_DISPLAY")});
    ASSERT_TRUE(window_);
    ASSERT_NO_FATAL_FAILURE(ExpectExactMove(*window_));
  }

  std::unique_ptr<Child> window_;
};

TEST_F(PortalKdeTest, SessionWithoutADialogThenThePhoneMovesClicksAndTypes) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpenWindow());
  ExpectClickAndKeys(*window_);
}

// The phone's drag scrolls the content the way it goes on every desktop: each direction
// once (a notch each), in Qt's signs (positive: up, left).
TEST_F(PortalKdeTest, ScrollArrivesInThePhonesDirection) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpenWindow());

  struct Case {
    const char* name;
    int dx, dy;          // the phone's drag
    int sign_x, sign_y;  // of Qt's wheel delta
  };
  const Case cases[] = {
      {"down", 0, 200, 0, -1},
      {"up", 0, -200, 0, 1},
      {"left", 200, 0, 1, 0},
      {"right", -200, 0, -1, 0},
  };
  auto sign = [](double v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wheel = Scroll(*window_, c.dx, c.dy);
    ASSERT_TRUE(wheel) << window_->seen();
    EXPECT_EQ(sign(wheel->first), c.sign_x) << window_->seen();
    EXPECT_EQ(sign(wheel->second), c.sign_y) << window_->seen();
  }
}

// "End" in the tray item that KDE's backend shows while a session runs.
TEST_F(PortalKdeTest, SessionEndedFromTheTray) {
  // Plasma's tray stands in: the backend registers its item only where one runs.
  Child tray({"/usr/bin/python3", PADWIRE_KDE_TRAY, "watch"});
  ASSERT_TRUE(tray.WaitLineIs("ready")) << tray.seen();
  RemoteDesktop::Process().Request();
  ASSERT_TRUE(Reached(State::kActive)) << RemoteDesktop::Process().GetStatus().reason;
  auto item =
      tray.WaitLine([](const std::string& l) { return padwire::testutil::Starts(l, "item "); });
  ASSERT_TRUE(item) << tray.seen();

  Child end({"/usr/bin/python3", PADWIRE_KDE_TRAY, "end", item->substr(5)});
  ASSERT_EQ(end.Finish(), 0) << end.seen();
  EXPECT_NE(end.seen().find("item: Remote Desktop"), std::string::npos) << end.seen();

  EXPECT_TRUE(Reached(State::kEnded)) << RemoteDesktop::Process().GetStatus().reason;
  ExpectEndedMove(Call("core.pointer", "move", {{"dx", 15}, {"dy", 20}, {"sensitivity", 1}}),
                  "the desktop ended remote interaction");
}

// The backend ends (a crash); the bus starts a new one for the next call, which does not
// know the session.
TEST_F(PortalKdeTest, BackendThatGoesAwayEndsTheSession) {
  RemoteDesktop::Process().Request();
  ASSERT_TRUE(Reached(State::kActive)) << RemoteDesktop::Process().GetStatus().reason;
  const pid_t backend =
      padwire::testutil::BusNameOwnerPid("org.freedesktop.impl.portal.desktop.kde");
  ASSERT_GT(backend, 0);
  ASSERT_EQ(kill(backend, SIGTERM), 0);

  EXPECT_TRUE(Reached(State::kEnded)) << RemoteDesktop::Process().GetStatus().reason;
  ExpectEndedMove(Call("core.pointer", "move", {{"dx", 15}, {"dy", 20}, {"sensitivity", 1}}),
                  "the desktop ended remote interaction "
                  "(org.freedesktop.impl.portal.desktop.kde left the bus)");
}

}  // namespace
