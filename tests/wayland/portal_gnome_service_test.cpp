// A phone drives a native Wayland window on a headless GNOME session (mutter,
// xdg-desktop-portal, xdg-desktop-portal-gnome from scripts/test-services) through the
// RemoteDesktop portal: the consent dialog is answered as a user would (AT-SPI), then
// the phone moves, clicks, scrolls and types. Also: a refused consent, and a session the
// desktop ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>

#include <chrono>
#include <fstream>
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

class PortalGnomeTest : public padwire::testutil::DesktopPortalTest {
 protected:
  void SetUp() override {
    PADWIRE_REQUIRE_SERVICE("WAYLAND");
    ASSERT_NO_FATAL_FAILURE(
        StartHost(padwire::testutil::kGnomeSession, "portal_gnome_service_test"));
  }

  // Asks for consent and answers the desktop's dialog with `button`; returns its texts.
  std::string AskAndAnswer(const char* button) {
    RemoteDesktop::Process().Request();
    Child answer({"/usr/bin/python3", PADWIRE_ANSWER_CONSENT, button, "40"});
    EXPECT_EQ(answer.Finish(std::chrono::seconds(60)), 0) << answer.seen();
    return answer.seen();
  }
};

TEST_F(PortalGnomeTest, ConsentThenThePhoneDrivesANativeWaylandWindow) {
  // Before consent the phone's input is refused with the reason.
  CapabilityResult early = Call("core.pointer", "move", {{"dx", 1}, {"dy", 1}, {"sensitivity", 1}});
  EXPECT_EQ(early.code, "capability_unavailable");

  const std::string dialog = AskAndAnswer("Share");
  EXPECT_NE(dialog.find("dialog: Remote desktop"), std::string::npos) << dialog;
  EXPECT_NE(dialog.find("Allow remote interaction"), std::string::npos) << dialog;
  ASSERT_TRUE(Reached(State::kActive)) << RemoteDesktop::Process().GetStatus().reason;

  // The window comes after the consent: a full-screen window over the desktop's dialog
  // keeps GNOME's dialog from taking the answer.
  Child window({PADWIRE_INPUT_PROBE}, {"QT_QPA_PLATFORM=wayland"});
  ASSERT_TRUE(window.started());
  ASSERT_TRUE(window.WaitLineIs("ready")) << window.seen();

  ASSERT_NO_FATAL_FAILURE(ExpectExactMove(window));

  // A drag down of 200 (one notch) scrolls down: Qt's delta is negative for that.
  auto wheel = Scroll(window, 0, 200);
  ASSERT_TRUE(wheel) << window.seen();
  EXPECT_LT(wheel->second, 0) << window.seen();

  ExpectClickAndKeys(window);
}

TEST_F(PortalGnomeTest, RefusedConsentLeavesInputUnavailable) {
  AskAndAnswer("Cancel");
  ASSERT_TRUE(Reached(State::kRefused))
      << static_cast<int>(RemoteDesktop::Process().GetStatus().state) << " "
      << RemoteDesktop::Process().GetStatus().reason;
  CapabilityResult moved =
      Call("core.pointer", "move", {{"dx", 15}, {"dy", 20}, {"sensitivity", 1}});
  EXPECT_EQ(moved.code, "capability_unavailable");
  EXPECT_EQ(moved.message, "remote interaction was refused on the desktop");
  CapabilityResult typed = Call("core.keyboard", "hotkey", {{"combo", "shift+up"}});
  EXPECT_EQ(typed.code, "capability_unavailable");
}

// The desktop ends the session: its portal goes away (as when the desktop restarts). The
// portal is started again, as it was, afterwards.
TEST_F(PortalGnomeTest, SessionEndedByTheDesktop) {
  AskAndAnswer("Share");
  ASSERT_TRUE(Reached(State::kActive));

  // The portal that answers on the bus (the services recorded the same one).
  const std::string pid_file = Env("PADWIRE_TEST_SERVICES_DIR") + "/portal.pid";
  const std::string comm = "xdg-desktop-por";
  const pid_t portal = padwire::testutil::BusNameOwnerPid("org.freedesktop.portal.Desktop");
  ASSERT_GT(portal, 0);
  std::vector<std::string> env;
  {
    std::ifstream in("/proc/" + std::to_string(portal) + "/environ");
    for (std::string var; std::getline(in, var, '\0');) env.push_back(var);
  }
  ASSERT_FALSE(env.empty());
  ASSERT_EQ(kill(portal, SIGTERM), 0);

  EXPECT_TRUE(Reached(State::kEnded)) << RemoteDesktop::Process().GetStatus().reason;
  CapabilityResult moved =
      Call("core.pointer", "move", {{"dx", 15}, {"dy", 20}, {"sensitivity", 1}});
  EXPECT_EQ(moved.code, "capability_unavailable");
  EXPECT_EQ(moved.message, "the desktop ended remote interaction");

  // Started again with its own variables; the services' stop finds it by the pid file.
  // The next request asks again.
  std::vector<char*> cenv;
  for (std::string& var : env) cenv.push_back(var.data());
  cenv.push_back(nullptr);
  char program[] = "/usr/libexec/xdg-desktop-portal";
  char* argv[] = {program, nullptr};
  // Its own session and no descriptor of this test, so that nothing waits on it.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", O_RDWR, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t again = 0;
  int spawned = posix_spawn(&again, program, &quiet, &attr, argv, cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  std::ofstream(pid_file) << again << " " << comm << "\n";
}

}  // namespace
