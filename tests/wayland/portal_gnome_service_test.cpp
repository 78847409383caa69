// A phone drives a native Wayland window on a headless GNOME session (mutter,
// xdg-desktop-portal, xdg-desktop-portal-gnome from scripts/test-services) through the
// RemoteDesktop portal: the consent dialog is answered as a user would (AT-SPI), then
// the phone moves, clicks, scrolls and types. Also: a refused consent, a stalled portal,
// and a session the desktop ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/base/test_services.h"
#include "firmware/base/wait_until.h"
#include "firmware/core/native/portal/remote_desktop.h"
#include "tests/wayland/desktop_portal_test.h"

namespace {

using padwire::core::native::portal::RemoteDesktop;
using padwire::core::native::portal::SessionStatus;
using padwire::core::native::portal::State;
using padwire::testutil::BusNameOwnerPid;
using padwire::testutil::Child;
using padwire::testutil::DesktopClock;
using padwire::testutil::Env;
using padwire::testutil::kDesktopWait;
using padwire::testutil::Reached;
using padwire::testutil::WaitUntil;
using CapabilityResult = padwire::phonesim::CapabilityResult;
using OrderedJson = nlohmann::ordered_json;

// A process stopped (SIGSTOP) for the guard's life, as a hung portal is.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) {
    if (pid_ > 0 && kill(pid_, SIGSTOP) != 0) pid_ = 0;
  }
  ~Stopped() { Resume(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  void Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

// The buttons and keys the window's lines leave pressed ("press 1", "key control press 0").
std::vector<std::string> HeldIn(const std::string& lines) {
  std::vector<std::string> held;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, second, third;
    words >> first >> second >> third;
    std::string what;
    bool pressed = false;
    if (first == "press" || first == "release") {
      what = "button " + second;
      pressed = first == "press";
    } else if (first == "key") {
      what = "key " + second;
      pressed = third == "press";
    } else {
      continue;
    }
    auto it = std::find(held.begin(), held.end(), what);
    if (pressed && it == held.end()) held.push_back(what);
    if (!pressed && it != held.end()) held.erase(it);
  }
  return held;
}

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

  // The input window as a native Wayland client. It is opened after the consent: a
  // full-screen window over the desktop's dialog keeps GNOME's dialog from taking the
  // answer.
  static std::unique_ptr<Child> OpenWindow() { return OpenProbe({"QT_QPA_PLATFORM=wayland"}); }
};

TEST_F(PortalGnomeTest, ConsentThenThePhoneDrivesANativeWaylandWindow) {
  // Before consent the phone's input is refused with the reason.
  CapabilityResult early = Call("core.pointer", "move", {{"dx", 1}, {"dy", 1}, {"sensitivity", 1}});
  EXPECT_EQ(early.code, "capability_unavailable");

  const std::string dialog = AskAndAnswer("Share");
  EXPECT_NE(dialog.find("dialog: Remote desktop"), std::string::npos) << dialog;
  EXPECT_NE(dialog.find("Allow remote interaction"), std::string::npos) << dialog;
  ASSERT_TRUE(Reached(State::kActive)) << RemoteDesktop::Process().GetStatus().reason;

  std::unique_ptr<Child> window = OpenWindow();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(ExpectExactMove(*window));

  // A drag down of 200 (one notch) scrolls down: Qt's delta is negative for that.
  auto wheel = Scroll(*window, 0, 200);
  ASSERT_TRUE(wheel) << window->seen();
  EXPECT_LT(wheel->second, 0) << window->seen();

  ExpectClickAndKeys(*window);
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

// A refusal, then the consent asked again while the service runs (as the main window's
// "Allow remote control" does): the phone's input works without a restart.
TEST_F(PortalGnomeTest, RefusalThenConsentWithoutARestart) {
  AskAndAnswer("Cancel");
  ASSERT_TRUE(Reached(State::kRefused)) << RemoteDesktop::Process().GetStatus().reason;
  CapabilityResult refused =
      Call("core.pointer", "move", {{"dx", 1}, {"dy", 1}, {"sensitivity", 1}});
  EXPECT_EQ(refused.code, "capability_unavailable");
  EXPECT_EQ(refused.message, "remote interaction was refused on the desktop");

  AskAndAnswer("Share");
  ASSERT_TRUE(Reached(State::kActive)) << RemoteDesktop::Process().GetStatus().reason;
  std::unique_ptr<Child> window = OpenWindow();
  ASSERT_TRUE(window);
  EXPECT_TRUE(BringPointerIn(*window)) << window->seen();
}

// The portal hangs (SIGSTOP) during a click and during a shortcut: the phone is answered
// at once, the late call ends the session, and once the portal runs again the desktop
// holds nothing down (a press it gets late is followed by its release).
TEST_F(PortalGnomeTest, AStalledPortalLeavesNothingHeld) {
  struct Case {
    const char* capability;
    const char* action;
    OrderedJson payload;
    const char* first_line;  // the press the desktop may get once the portal runs again
  } cases[] = {
      {"core.pointer", "click", {{"button", "left"}, {"double_click", false}}, "press 1"},
      {"core.keyboard", "hotkey", {{"combo", "ctrl+c"}}, "key control press 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    AskAndAnswer("Share");
    ASSERT_TRUE(Reached(State::kActive)) << RemoteDesktop::Process().GetStatus().reason;
    std::unique_ptr<Child> window = OpenWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(BringPointerIn(*window)) << window->seen();
    FocusKeyboard(*window);
    {
      // When the late call ended the session, as the session's own thread reports it (its
      // listeners may still run after Reached() returns and after they are removed).
      struct EndSeen {
        std::mutex mu;
        std::optional<DesktopClock::time_point> at;
      };
      auto end_seen = std::make_shared<EndSeen>();
      const uint64_t listener =
          RemoteDesktop::Process().AddListener([end_seen](const SessionStatus& s) {
            std::lock_guard lock(end_seen->mu);
            if (s.state == State::kEnded && !end_seen->at) end_seen->at = DesktopClock::now();
          });
      auto ended_at = [end_seen] {
        std::lock_guard lock(end_seen->mu);
        return end_seen->at;
      };
      Stopped portal(BusNameOwnerPid("org.freedesktop.portal.Desktop"));
      CapabilityResult pressed = Call(c.capability, c.action, c.payload);
      const DesktopClock::time_point answered_at = DesktopClock::now();
      EXPECT_TRUE(pressed.ok()) << pressed.ErrorText();
      const bool ended =
          Reached(State::kEnded) && WaitUntil([&] { return ended_at().has_value(); }, kDesktopWait);
      RemoteDesktop::Process().RemoveListener(listener);
      ASSERT_TRUE(ended);
      // The answer did not wait for the stalled portal: it came before the session's limit
      // for the portal's reply ran out, which an answer that waited would have come after.
      EXPECT_LT(answered_at, *ended_at())
          << "the phone was answered "
          << std::chrono::duration_cast<std::chrono::milliseconds>(answered_at - *ended_at())
                 .count()
          << " ms after the late call ended the session";
      CapabilityResult after =
          Call("core.pointer", "move", {{"dx", 1}, {"dy", 1}, {"sensitivity", 1}});
      EXPECT_EQ(after.code, "capability_unavailable");
      EXPECT_NE(after.message.find("the desktop portal failed an input call"), std::string::npos)
          << after.message;
    }
    // Whether the late press reaches the window depends on whether the portal handles it
    // before the close that follows it; if it does, its release follows too.
    window->WaitLine([&](const std::string& l) { return l == c.first_line; },
                     std::chrono::seconds(5));
    window->WaitLine([](const std::string&) { return false; }, std::chrono::seconds(2));
    EXPECT_TRUE(HeldIn(window->seen()).empty()) << window->seen();
    // With consent given again, a plain key arrives with no modifier down.
    AskAndAnswer("Share");
    ASSERT_TRUE(Reached(State::kActive)) << RemoteDesktop::Process().GetStatus().reason;
    FocusKeyboard(*window);
    ASSERT_TRUE(Call("core.keyboard", "hotkey", {{"combo", "h"}}).ok());
    EXPECT_TRUE(window->WaitLineIs("key h press 0")) << window->seen();
    window.reset();
    RemoteDesktop::Process().Close();
    ASSERT_TRUE(Reached(State::kIdle));
  }
}

// The desktop ends the session: its portal goes away (as when the desktop restarts), or
// the portal's GNOME backend does, which takes mutter's session with it but sends no
// Closed (xdg-desktop-portal 1.16). Either way the session is seen to end and the phone's
// input is refused with the reason; the process is started again, as it was, afterwards.
TEST_F(PortalGnomeTest, SessionEndedByTheDesktop) {
  struct Case {
    const char* bus_name;  // the process that goes is the one owning this name
    const char* program;
    const char* pid_name;  // its record in the test services' folder
  } cases[] = {
      {"org.freedesktop.portal.Desktop", "/usr/libexec/xdg-desktop-portal", "portal"},
      {"org.freedesktop.impl.portal.desktop.gnome", "/usr/libexec/xdg-desktop-portal-gnome",
       "portal-gnome"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bus_name);
    AskAndAnswer("Share");
    ASSERT_TRUE(Reached(State::kActive));

    const pid_t owner = BusNameOwnerPid(c.bus_name);
    ASSERT_GT(owner, 0);
    std::vector<std::string> env;
    {
      std::ifstream in("/proc/" + std::to_string(owner) + "/environ");
      for (std::string var; std::getline(in, var, '\0');) env.push_back(var);
    }
    ASSERT_FALSE(env.empty());
    ASSERT_EQ(kill(owner, SIGTERM), 0);

    EXPECT_TRUE(Reached(State::kEnded)) << RemoteDesktop::Process().GetStatus().reason;
    CapabilityResult moved =
        Call("core.pointer", "move", {{"dx", 15}, {"dy", 20}, {"sensitivity", 1}});
    EXPECT_EQ(moved.code, "capability_unavailable");
    EXPECT_EQ(moved.message.rfind("the desktop ended remote interaction (", 0), 0u)
        << moved.message;
    EXPECT_NE(moved.message.find(c.bus_name), std::string::npos) << moved.message;

    // Started again with its own variables; the services' stop finds it by the pid file.
    // Its own session and no descriptor of this test, so that nothing waits on it.
    std::vector<char*> cenv;
    for (std::string& var : env) cenv.push_back(var.data());
    cenv.push_back(nullptr);
    std::string program = c.program;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", O_RDWR, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t again = 0;
    int spawned = posix_spawn(&again, program.c_str(), &quiet, &attr, argv, cenv.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    std::ofstream(Env("PADWIRE_TEST_SERVICES_DIR") + "/" + c.pid_name + ".pid")
        << again << " xdg-desktop-por\n";
    // The next request asks again, once the name is served again.
    WaitUntil([&] { return BusNameOwnerPid(c.bus_name) > 0; }, kDesktopWait);
    RemoteDesktop::Process().Close();
    ASSERT_TRUE(Reached(State::kIdle));
  }
}

}  // namespace
