#include "firmware/core/native/portal/remote_desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firmware/base/clock.h"
#include "firmware/base/test_services.h"
#include "firmware/core/native/keyboard/keyboard.h"
#include "firmware/core/native/media/media.h"
#include "firmware/core/native/pointer/pointer.h"
#include "firmware/core/native/portal/backend.h"
#include "firmware/core/native/portal/fake_portal.h"

namespace padwire::core::native::portal {
namespace {

using fakes::FakePortal;
using fakes::PrivateBus;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Generous: a sanitizer build on a loaded machine is slow, and a passing test never waits
// this long.
constexpr auto kWait = std::chrono::seconds(60);

// Waits until `done` holds, or kWait has passed; whether it holds.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A folder of the test's own in its temporary folder (TMPDIR), removed with the object.
class TempFolder {
 public:
  TempFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "padwire-portal.XXXXXX").string();
    if (mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~TempFolder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The states a session's listener was told of, as "asking", "active", "idle: <reason>"...
// The listener runs on the session's thread after the state has changed, so what it saw
// is waited for, and outlives this object in case it runs late.
class History {
 public:
  explicit History(RemoteDesktop& desktop) : desktop_(desktop) {
    id_ = desktop.AddListener([seen = seen_](const SessionStatus& s) {
      static constexpr const char* kNames[] = {"idle",    "asking", "active",
                                               "refused", "ended",  "unavailable"};
      std::string text = kNames[static_cast<size_t>(s.state)];
      if (!s.reason.empty() && s.state != State::kAsking) text += ": " + s.reason;
      std::lock_guard lock(seen->mu);
      seen->states.push_back(text);
    });
  }
  ~History() { desktop_.RemoveListener(id_); }
  // What was seen, once it is at least `count` states (or the wait gave up).
  std::vector<std::string> Seen(size_t count) {
    Eventually([&] {
      std::lock_guard lock(seen_->mu);
      return seen_->states.size() >= count;
    });
    std::lock_guard lock(seen_->mu);
    return seen_->states;
  }

 private:
  struct Record {
    std::mutex mu;
    std::vector<std::string> states;
  };
  RemoteDesktop& desktop_;
  std::shared_ptr<Record> seen_ = std::make_shared<Record>();
  uint64_t id_ = 0;
};

template <typename F>
FakePortal::Options With(F change) {
  FakePortal::Options options;
  change(options);
  return options;
}

bool Reached(RemoteDesktop& desktop, State state) {
  return desktop.WaitFor([state](const SessionStatus& s) { return s.state == state; }, kWait);
}

TEST(InputBackendTest, WaylandSessionsUseThePortal) {
  struct Case {
    const char* wayland_display;
    const char* session_type;
    InputBackend want;
  } cases[] = {
      {nullptr, nullptr, InputBackend::kX11},        {"", "", InputBackend::kX11},
      {nullptr, "x11", InputBackend::kX11},          {"", "tty", InputBackend::kX11},
      {"wayland-0", nullptr, InputBackend::kPortal}, {"wayland-0", "x11", InputBackend::kPortal},
      {nullptr, "wayland", InputBackend::kPortal},   {"", "wayland", InputBackend::kPortal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseInputBackend(c.wayland_display, c.session_type), c.want)
        << (c.wayland_display ? c.wayland_display : "(unset)") << " / "
        << (c.session_type ? c.session_type : "(unset)");
  }
}

class RemoteDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!padwire::testing::ToolInstalled("dbus-daemon")) {
      if (padwire::testing::RunningUnderCI()) FAIL() << "dbus-daemon is not installed";
      GTEST_SKIP() << "dbus-daemon is not installed";
    }
    ASSERT_TRUE(bus_.ok()) << "the private bus did not start";
  }

  std::unique_ptr<FakePortal> StartPortal(FakePortal::Options options = {}) {
    auto portal = std::make_unique<FakePortal>(bus_.address(), std::move(options));
    EXPECT_TRUE(portal->ready());
    return portal;
  }

  // Asks and waits for the consent; the setting-up calls are then forgotten.
  void Allow(RemoteDesktop& desktop, FakePortal& portal) {
    desktop.Request();
    ASSERT_TRUE(Reached(desktop, State::kActive)) << desktop.GetStatus().reason;
    portal.ClearCalls();
  }

  // Closes the session and waits until the portal has its Session.Close; the calls are
  // then forgotten.
  void Stop(RemoteDesktop& desktop, FakePortal& portal) {
    desktop.Close();
    ASSERT_TRUE(Reached(desktop, State::kIdle));
    ASSERT_TRUE(Eventually([&] {
      std::vector<std::string> calls = portal.Calls();
      return std::find(calls.begin(), calls.end(), "Session.Close") != calls.end();
    }));
    portal.ClearCalls();
  }

  PrivateBus bus_;
};

TEST_F(RemoteDesktopTest, WithoutAPortalInputIsUnavailableAndSaysWhy) {
  RemoteDesktop desktop(bus_.address());
  desktop.Request();
  ASSERT_TRUE(Reached(desktop, State::kUnavailable));
  EXPECT_THAT(desktop.GetStatus().reason, HasSubstr("no remote desktop portal"));
  EXPECT_THAT(desktop.Send({InputEvent::Motion(1, 1)}), HasSubstr("no remote desktop portal"));

  RemoteDesktop no_bus("unix:path=/nonexistent/padwire-bus");
  no_bus.Request();
  ASSERT_TRUE(Reached(no_bus, State::kUnavailable));
  EXPECT_THAT(no_bus.GetStatus().reason, HasSubstr("no D-Bus session bus"));
}

TEST_F(RemoteDesktopTest, NothingIsAskedOrSentBeforeARequest) {
  auto portal = StartPortal();
  RemoteDesktop desktop(bus_.address());
  desktop.Restore();  // a version 1 portal keeps no consent: a start at login asks nothing
  EXPECT_THAT(desktop.Send({InputEvent::Motion(15, 20)}), HasSubstr("has not been allowed yet"));
  auto keys = keyboard::NewPortalInjector(desktop);
  EXPECT_THAT(keys->PostKeys({{126, true, 0}}).message(), HasSubstr("has not been allowed yet"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(portal->Calls().empty());
  EXPECT_EQ(desktop.GetStatus().state, State::kIdle);
}

TEST_F(RemoteDesktopTest, ConsentCarriesPointerKeysAndMediaKeys) {
  auto portal = StartPortal();
  RemoteDesktop desktop(bus_.address());
  desktop.Request();
  ASSERT_TRUE(Reached(desktop, State::kActive)) << desktop.GetStatus().reason;
  // A version 1 portal: no persistence is asked for.
  EXPECT_THAT(portal->Calls(), ElementsAre("CreateSession", "SelectDevices types=3", "Start"));
  portal->ClearCalls();

  // Input is queued and sent without waiting; each gesture is waited for here, so that
  // none is summed into the one before it.
  auto clock = std::make_shared<FakeClock>();
  auto sink = pointer::NewPortalSink(desktop);
  pointer::EventInjector mouse(sink, clock);
  size_t sent = 0;
  auto step = [&](const Error& err, size_t calls) {
    EXPECT_FALSE(err);
    portal->WaitForCalls(sent += calls);
  };
  step(mouse.Move(15, 20), 1);
  clock->Advance(std::chrono::milliseconds(5));
  step(mouse.Move(0.5, -0.25), 1);  // fractions go through as they are
  step(mouse.LeftClick(), 2);
  step(mouse.RightClick(), 2);
  step(mouse.Scroll(0, 10), 1);    // wheel 1 = -2 px: a fifth of a notch's 10 down
  step(mouse.Scroll(-20, 0), 1);   // wheel 2 = -5 px: a tenth of a notch to the right
  step(mouse.Scroll(0, 250), 1);   // -62 px: a notch and a quarter down
  step(mouse.Scroll(0, -1e6), 1);  // capped at 20 notches
  // The widest wheel values, computed without overflow and capped.
  step(sink->PostScroll(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()),
       1);
  EXPECT_THAT(portal->Calls(),
              ElementsAre("NotifyPointerMotion 15 20", "NotifyPointerMotion 0.5 -0.25",
                          "NotifyPointerButton 0x110 1", "NotifyPointerButton 0x110 0",
                          "NotifyPointerButton 0x111 1", "NotifyPointerButton 0x111 0",
                          "NotifyPointerAxis 0 0.4 finish", "NotifyPointerAxis 1 0 finish",
                          "NotifyPointerAxis 0 12.4 finish", "NotifyPointerAxis 0 -200 finish",
                          "NotifyPointerAxis 200 200 finish"));
  portal->ClearCalls();

  keyboard::Controller keys(keyboard::NewPortalInjector(desktop));
  EXPECT_FALSE(keys.PressCombo("shift+up"));
  EXPECT_FALSE(keys.PressCombo("cmd+c"));
  EXPECT_FALSE(keys.Press("enter"));
  EXPECT_THAT(portal->WaitForCalls(10),
              ElementsAre("NotifyKeyboardKeysym 0xffe1 1", "NotifyKeyboardKeysym 0xff52 1",
                          "NotifyKeyboardKeysym 0xff52 0", "NotifyKeyboardKeysym 0xffe1 0",
                          "NotifyKeyboardKeysym 0xffeb 1", "NotifyKeyboardKeysym 0x63 1",
                          "NotifyKeyboardKeysym 0x63 0", "NotifyKeyboardKeysym 0xffeb 0",
                          "NotifyKeyboardKeysym 0xff0d 1", "NotifyKeyboardKeysym 0xff0d 0"));
  portal->ClearCalls();

  auto media_keys = media::NewPortalKeySink(desktop);
  EXPECT_FALSE(media_keys->PostMediaKey(media::kKeyPlayPause));
  EXPECT_FALSE(media_keys->PostMediaKey(media::kKeyFastForward));
  EXPECT_TRUE(media_keys->PostMediaKey(42));  // no such key: nothing sent
  EXPECT_THAT(
      portal->WaitForCalls(4),
      ElementsAre("NotifyKeyboardKeysym 0x1008ff14 1", "NotifyKeyboardKeysym 0x1008ff14 0",
                  "NotifyKeyboardKeysym 0x1008ff17 1", "NotifyKeyboardKeysym 0x1008ff17 0"));
}

TEST_F(RemoteDesktopTest, RefusedConsentRefusesInputUntilAskedAgain) {
  auto portal = StartPortal({.version = 1, .start_response = 1, .restore_token_out = ""});
  RemoteDesktop desktop(bus_.address());
  desktop.Request();
  ASSERT_TRUE(Reached(desktop, State::kRefused));
  // The session's Closed that follows a refusal leaves the refusal as the reason.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(desktop.GetStatus().state, State::kRefused);
  EXPECT_EQ(desktop.GetStatus().reason, "remote interaction was refused on the desktop");
  auto clock = std::make_shared<FakeClock>();
  pointer::EventInjector mouse(pointer::NewPortalSink(desktop), clock);
  EXPECT_EQ(mouse.LeftClick().message(), "remote interaction was refused on the desktop");

  portal->SetStartResponse(0);
  desktop.Request();
  ASSERT_TRUE(Reached(desktop, State::kActive));
  EXPECT_FALSE(mouse.LeftClick());
}

TEST_F(RemoteDesktopTest, SessionEndedByTheDesktopAsksAgainOnTheNextRequest) {
  auto portal = StartPortal();
  RemoteDesktop desktop(bus_.address());
  Allow(desktop, *portal);
  std::atomic<int> changes = 0;
  desktop.AddListener([&](const SessionStatus&) { ++changes; });

  portal->EndSession();
  ASSERT_TRUE(Reached(desktop, State::kEnded));
  // The listener runs on the session's thread, after the state has changed.
  ASSERT_TRUE(Eventually([&] { return changes > 0; }));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(desktop.Send({InputEvent::Button(kButtonLeft, true)}),
            "the desktop ended remote interaction");

  desktop.Request();
  ASSERT_TRUE(Reached(desktop, State::kActive));
  EXPECT_THAT(portal->Calls(), ElementsAre("CreateSession", "SelectDevices types=3", "Start"));
}

TEST_F(RemoteDesktopTest, CloseEndsTheSessionAndTheNextRequestAsksAgain) {
  auto portal = StartPortal();
  RemoteDesktop desktop(bus_.address());
  Allow(desktop, *portal);
  desktop.Close();
  ASSERT_TRUE(Reached(desktop, State::kIdle));
  EXPECT_THAT(portal->WaitForCalls(1), ElementsAre("Session.Close"));
  EXPECT_THAT(desktop.Send({InputEvent::Motion(1, 0)}), HasSubstr("has not been allowed yet"));
  Allow(desktop, *portal);
  EXPECT_TRUE(desktop.Send({InputEvent::Motion(1, 0)}).empty());
}

TEST_F(RemoteDesktopTest, VersionTwoKeepsTheRestoreTokenPrivately) {
  auto portal = StartPortal({.version = 2, .start_response = 0, .restore_token_out = "token-1"});
  TempFolder dir;
  const std::string file = (dir.path() / "remote-desktop-token").string();

  {
    RemoteDesktop desktop(bus_.address());
    desktop.SetTokenFile(file);
    desktop.Restore();  // nothing kept yet: a start at login asks nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(portal->Calls().empty());
    desktop.Request();
    ASSERT_TRUE(Reached(desktop, State::kActive));
    EXPECT_THAT(portal->Calls(),
                ElementsAre("CreateSession", "SelectDevices types=3 persist=2", "Start"));
    EXPECT_EQ(desktop.GetStatus().version, 2u);
  }
  EXPECT_THAT(portal->WaitForCalls(4), ::testing::Contains("Session.Close"));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "token-1");

  // The next service start (a start at login too) restores with the kept token.
  portal->ClearCalls();
  RemoteDesktop again(bus_.address());
  again.SetTokenFile(file);
  again.Restore();
  ASSERT_TRUE(Reached(again, State::kActive));
  EXPECT_THAT(
      portal->Calls(),
      ElementsAre("CreateSession", "SelectDevices types=3 persist=2 token=token-1", "Start"));

  // A refusal ends the kept consent: the token goes.
  again.Close();
  ASSERT_TRUE(Reached(again, State::kIdle));
  portal->SetStartResponse(1);
  again.Request();
  ASSERT_TRUE(Reached(again, State::kRefused));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A restore token serves one restore. When the restore's Start gives no new one, none is
// kept: sent again it would have the desktop ask the user at a start at login, which
// must ask nothing.
TEST_F(RemoteDesktopTest, ARestoreTokenIsSentOnlyOnce) {
  auto portal = StartPortal({.version = 2, .start_response = 0, .restore_token_out = "token-1"});
  TempFolder dir;
  const std::filesystem::path file = dir.path() / "remote-desktop-token";
  RemoteDesktop desktop(bus_.address());
  desktop.SetTokenFile(file.string());
  Allow(desktop, *portal);
  Stop(desktop, *portal);

  portal->SetRestoreTokenOut("");
  desktop.Restore();
  ASSERT_TRUE(Reached(desktop, State::kActive));
  EXPECT_THAT(
      portal->Calls(),
      ElementsAre("CreateSession", "SelectDevices types=3 persist=2 token=token-1", "Start"));
  EXPECT_FALSE(std::filesystem::exists(file));
  Stop(desktop, *portal);

  // The next start at login has nothing to restore with: only the user's request asks (the
  // two run in this order on the session's thread).
  desktop.Restore();
  desktop.Request();
  ASSERT_TRUE(Reached(desktop, State::kActive));
  EXPECT_THAT(portal->Calls(),
              ElementsAre("CreateSession", "SelectDevices types=3 persist=2", "Start"));
}

TEST_F(RemoteDesktopTest, VersionOneKeepsNoToken) {
  auto portal = StartPortal({.version = 1, .start_response = 0, .restore_token_out = "never"});
  TempFolder dir;
  const std::filesystem::path file = dir.path() / "remote-desktop-token";
  RemoteDesktop desktop(bus_.address());
  desktop.SetTokenFile(file.string());
  desktop.Request();
  ASSERT_TRUE(Reached(desktop, State::kActive));
  EXPECT_EQ(desktop.GetStatus().version, 1u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Presses and releases of a click and of a shortcut (ctrl+c), as the sinks queue them.
std::vector<InputEvent> Click() {
  return {InputEvent::Button(kButtonLeft, true), InputEvent::Button(kButtonLeft, false)};
}
std::vector<InputEvent> CtrlC() {
  return {InputEvent::Keysym(0xffe3, true), InputEvent::Keysym(0x63, true),
          InputEvent::Keysym(0x63, false), InputEvent::Keysym(0xffe3, false)};
}

TEST_F(RemoteDesktopTest, AStalledPortalHoldsUpNoCallAndPilesUpMotionIntoOne) {
  auto portal = StartPortal();
  RemoteDesktop desktop(bus_.address());
  Allow(desktop, *portal);
  // The portal answers nothing while stalled: every call is answered once queued, with no
  // wait for the portal (a wait would hang here, as the stall is lifted only below).
  portal->Stall(true);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(desktop.Send({InputEvent::Motion(1, 2)}), "");
  ASSERT_EQ(desktop.Send(Click()), "");
  for (int i = 0; i < 10; ++i) ASSERT_EQ(desktop.Send({InputEvent::Axis(0, 1)}), "");
  ASSERT_EQ(desktop.Send(CtrlC()), "");
  ASSERT_EQ(desktop.Send({InputEvent::Motion(5, 5)}), "");
  EXPECT_THAT(portal->Calls(), IsEmpty());
  portal->Stall(false);

  // The motion that waited became at most two calls (the first may already have been in
  // flight), the scrolls one; buttons and keys keep their order.
  std::vector<std::string> calls = portal->WaitForCalls(9);
  ASSERT_GE(calls.size(), 9u);
  std::vector<std::string> tail(calls.end() - 8, calls.end());
  EXPECT_THAT(tail, ElementsAre("NotifyPointerButton 0x110 1", "NotifyPointerButton 0x110 0",
                                "NotifyPointerAxis 0 10 finish", "NotifyKeyboardKeysym 0xffe3 1",
                                "NotifyKeyboardKeysym 0x63 1", "NotifyKeyboardKeysym 0x63 0",
                                "NotifyKeyboardKeysym 0xffe3 0", "NotifyPointerMotion 5 5"));
  double dx = 0, dy = 0;
  for (auto it = calls.begin(); it != calls.end() - 8; ++it) {
    double x = 0, y = 0;
    ASSERT_EQ(std::sscanf(it->c_str(), "NotifyPointerMotion %lf %lf", &x, &y), 2) << *it;
    dx += x;
    dy += y;
  }
  EXPECT_LE(calls.size(), 10u);
  EXPECT_EQ(dx, 100);
  EXPECT_EQ(dy, 200);
  EXPECT_THAT(portal->Held(), IsEmpty());
}

TEST_F(RemoteDesktopTest, AFullQueueDropsMotionFirstAndNeverCutsAClickInTwo) {
  auto portal = StartPortal();
  RemoteDesktop desktop(bus_.address());
  Allow(desktop, *portal);
  portal->Stall(true);
  ASSERT_EQ(desktop.Send({InputEvent::Motion(1, 1)}), "");
  int clicks = 0;
  std::string refused;
  while (clicks < 1000 && (refused = desktop.Send(Click())).empty()) ++clicks;
  EXPECT_EQ(refused, "too much input is waiting for the desktop portal");
  EXPECT_LE(clicks, static_cast<int>(kMaxQueuedInput / 2) + 1);
  EXPECT_EQ(desktop.Send({InputEvent::Motion(1, 1)}), "");  // no room: dropped
  portal->Stall(false);

  // The first motion was dropped for room, unless it was already in flight (one call
  // more, so the buttons are what is waited for).
  auto buttons = [&] {
    std::vector<std::string> calls = portal->Calls();
    return std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
      return c.rfind("NotifyPointerButton", 0) == 0;
    });
  };
  ASSERT_TRUE(Eventually([&] { return buttons() >= 2 * clicks; }));
  EXPECT_EQ(buttons(), 2 * clicks);
  EXPECT_THAT(portal->Held(), IsEmpty());
}

// A call that fails, or whose answer comes too late, ends the session and releases what
// the desktop holds down, latest first.
TEST_F(RemoteDesktopTest, NoPressIsLeftHeldAfterAFailedOrLateCall) {
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    int failing_call;  // 0: the portal stalls past the reply limit instead
    std::vector<std::string> want;
  } cases[] = {
      {"late click",
       Click(),
       0,
       {"NotifyPointerButton 0x110 1", "NotifyPointerButton 0x110 0", "Session.Close"}},
      {"late shortcut",
       CtrlC(),
       0,
       {"NotifyKeyboardKeysym 0xffe3 1", "NotifyKeyboardKeysym 0xffe3 0", "Session.Close"}},
      {"click failing at its press",
       Click(),
       1,
       {"failed NotifyPointerButton 0x110 1", "NotifyPointerButton 0x110 0", "Session.Close"}},
  };
  auto portal = StartPortal();
  RemoteDesktop desktop(bus_.address());
  desktop.SetLimits(std::chrono::minutes(2), std::chrono::milliseconds(300));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Allow(desktop, *portal);
    if (c.failing_call > 0) {
      portal->FailInputCall(c.failing_call);
    } else {
      portal->Stall(true);
    }
    ASSERT_EQ(desktop.Send(c.events), "");
    ASSERT_TRUE(Reached(desktop, State::kEnded));
    EXPECT_THAT(desktop.GetStatus().reason,
                HasSubstr("the desktop ended remote interaction (the desktop portal failed"));
    EXPECT_EQ(desktop.Send(Click()), desktop.GetStatus().reason);
    portal->Stall(false);
    EXPECT_THAT(portal->WaitForCalls(c.want.size()), ::testing::ElementsAreArray(c.want));
    EXPECT_THAT(portal->Held(), IsEmpty());
  }
}

// Whatever the desktop answers at the same moment, the state ends as the user's last
// action leaves it, the phone is answered by that state, and nothing stays held: an answer
// read together with the user's Close or with the ask limit (at each step of the ask)
// starts nothing, and a session object it names is closed; a release that the portal fails
// is released again when the session ends, as a press that it fails is.
TEST_F(RemoteDesktopTest, TheStateFollowsTheLastActionAndNothingStaysHeld) {
  enum class Then { kClose, kAskLimit, kFailingCall };
  struct Case {
    std::string name;
    Then then;
    const char* step;  // the answer that comes together with Close or the ask limit
    int failing_call;  // which call of a Ctrl+C fails
    std::vector<std::string> history;
    std::vector<std::string> calls;
  };
  const std::string idle = "idle: " + ReasonFor(State::kIdle);
  const std::string unanswered = std::string("idle: ") + kReasonUnanswered;
  const std::string failed =
      "ended: the desktop ended remote interaction (the desktop portal failed an input call: "
      "input failed)";
  std::vector<Case> cases;
  std::vector<std::string> asked;
  for (const char* step : {"CreateSession", "SelectDevices", "Start"}) {
    asked.push_back(step == std::string("SelectDevices") ? "SelectDevices types=3" : step);
    std::vector<std::string> calls = asked;
    calls.push_back("Session.Close");
    cases.push_back({std::string("Close with the answer to ") + step, Then::kClose, step, 0,
                     {"asking", idle}, calls});
    cases.push_back({std::string("the ask limit with the answer to ") + step, Then::kAskLimit,
                     step, 0, {"asking", unanswered}, calls});
  }
  cases.push_back({"a failing press",
                   Then::kFailingCall,
                   nullptr,
                   2,
                   {"asking", "active", failed},
                   {"NotifyKeyboardKeysym 0xffe3 1", "failed NotifyKeyboardKeysym 0x63 1",
                    "NotifyKeyboardKeysym 0x63 0", "NotifyKeyboardKeysym 0xffe3 0",
                    "Session.Close"}});
  cases.push_back({"a failing release",
                   Then::kFailingCall,
                   nullptr,
                   3,
                   {"asking", "active", failed},
                   {"NotifyKeyboardKeysym 0xffe3 1", "NotifyKeyboardKeysym 0x63 1",
                    "failed NotifyKeyboardKeysym 0x63 0", "NotifyKeyboardKeysym 0x63 0",
                    "NotifyKeyboardKeysym 0xffe3 0", "Session.Close"}});

  auto portal = StartPortal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteDesktop desktop(bus_.address());
    History history(desktop);
    if (c.then == Then::kFailingCall) {
      Allow(desktop, *portal);
      portal->FailInputCall(c.failing_call);
      ASSERT_EQ(desktop.Send(CtrlC()), "");
    } else {
      desktop.SetAnswerHook([&, step = std::string(c.step)](const std::string& answered) {
        if (answered != step) return;
        if (c.then == Then::kClose) {
          desktop.Close();
        } else {
          desktop.SetLimits(std::chrono::milliseconds(0), std::chrono::seconds(3));
        }
      });
      desktop.Request();
    }
    EXPECT_THAT(history.Seen(c.history.size()), ElementsAreArray(c.history));
    EXPECT_THAT(portal->WaitForCalls(c.calls.size()), ElementsAreArray(c.calls));
    // The card and the tray read this status; the phone is answered by it.
    const SessionStatus status = desktop.GetStatus();
    EXPECT_FALSE(status.reason.empty());
    EXPECT_EQ(desktop.Send(Click()), status.reason);
    EXPECT_THAT(portal->Held(), IsEmpty());

    // Asked again, the desktop is asked once more, and nothing left of the earlier session
    // runs on beside it.
    desktop.SetAnswerHook(nullptr);
    desktop.SetLimits(std::chrono::minutes(2), std::chrono::seconds(3));
    portal->ClearCalls();
    desktop.Request();
    ASSERT_TRUE(Reached(desktop, State::kActive));
    EXPECT_THAT(portal->WaitForCalls(3),
                ElementsAre("CreateSession", "SelectDevices types=3", "Start"));
    std::vector<std::string> want = c.history;
    want.insert(want.end(), {"asking", "active"});
    EXPECT_THAT(history.Seen(want.size()), ElementsAreArray(want));
    // Closed here, so that the next case's calls begin with its own.
    Stop(desktop, *portal);
  }
}

TEST_F(RemoteDesktopTest, CloseReleasesWhatIsHeldWithoutWaitingForThePortal) {
  auto portal = StartPortal();
  RemoteDesktop desktop(bus_.address());
  Allow(desktop, *portal);
  ASSERT_EQ(desktop.Send({InputEvent::Keysym(0xffe3, true), InputEvent::Keysym(0xffe1, true)}), "");
  portal->WaitForCalls(2);
  portal->Stall(true);
  desktop.Close();  // returns at once although the portal answers nothing
  ASSERT_TRUE(Reached(desktop, State::kIdle));
  portal->Stall(false);
  EXPECT_THAT(portal->WaitForCalls(5),
              ElementsAre("NotifyKeyboardKeysym 0xffe3 1", "NotifyKeyboardKeysym 0xffe1 1",
                          "NotifyKeyboardKeysym 0xffe1 0", "NotifyKeyboardKeysym 0xffe3 0",
                          "Session.Close"));
  EXPECT_THAT(portal->Held(), IsEmpty());
}

TEST_F(RemoteDesktopTest, AnUnansweredDialogEndsAndTheUserCanAskAgain) {
  auto portal =
      StartPortal(With([](FakePortal::Options& o) { o.start_response = FakePortal::kNoAnswer; }));
  RemoteDesktop desktop(bus_.address());
  desktop.SetLimits(std::chrono::milliseconds(300), std::chrono::seconds(3));
  desktop.Request();
  ASSERT_TRUE(Reached(desktop, State::kAsking));
  ASSERT_TRUE(Reached(desktop, State::kIdle));
  EXPECT_THAT(desktop.GetStatus().reason, HasSubstr("was not answered"));
  // The dialog still on screen is withdrawn.
  EXPECT_THAT(portal->WaitForCalls(5), ElementsAre("CreateSession", "SelectDevices types=3",
                                                   "Start", "Request.Close", "Session.Close"));
  portal->SetStartResponse(0);
  desktop.Request();
  ASSERT_TRUE(Reached(desktop, State::kActive));
}

TEST_F(RemoteDesktopTest, TheResponseIsFollowedOnTheRequestObjectThePortalNames) {
  auto portal = StartPortal(With([](FakePortal::Options& o) { o.unpredictable_requests = true; }));
  RemoteDesktop desktop(bus_.address());
  desktop.Request();
  ASSERT_TRUE(Reached(desktop, State::kActive)) << desktop.GetStatus().reason;
}

// The desktop ends the session by its Closed signal, or by its backend leaving the bus
// (xdg-desktop-portal 1.16 then sends no Closed and answers input as if all were well):
// either way input is refused with the reason, on GNOME's backend and on KDE's.
TEST_F(RemoteDesktopTest, ASessionTheDesktopEndsRefusesInputWithTheReason) {
  for (const char* backend : {"gnome", "kde"}) {
    for (bool crash : {false, true}) {
      SCOPED_TRACE(std::string(backend) + (crash ? " backend left the bus" : " Closed"));
      auto portal = StartPortal(With([&](FakePortal::Options& o) { o.backend = backend; }));
      RemoteDesktop desktop(bus_.address());
      Allow(desktop, *portal);
      EXPECT_EQ(desktop.GetStatus().desktop, backend);
      if (crash) {
        portal->StopBackend();
      } else {
        portal->EndSession();
      }
      ASSERT_TRUE(Reached(desktop, State::kEnded));
      EXPECT_THAT(desktop.GetStatus().reason, HasSubstr("the desktop ended remote interaction"));
      if (crash) {
        EXPECT_THAT(desktop.GetStatus().reason,
                    HasSubstr("org.freedesktop.impl.portal.desktop." + std::string(backend)));
      }
      EXPECT_EQ(desktop.Send({InputEvent::Motion(1, 0)}), desktop.GetStatus().reason);
    }
  }
}

// GNOME's and KDE's backends read the portal's vertical axis with opposite signs; the
// session sends each the value it reads as the scroll the phone asked for.
TEST_F(RemoteDesktopTest, AScrollDownArrivesAsDownOnEachDesktop) {
  for (const char* backend : {"gnome", "kde"}) {
    SCOPED_TRACE(backend);
    auto portal = StartPortal(With([&](FakePortal::Options& o) { o.backend = backend; }));
    RemoteDesktop desktop(bus_.address());
    Allow(desktop, *portal);
    pointer::EventInjector mouse(pointer::NewPortalSink(desktop), std::make_shared<FakeClock>());
    EXPECT_FALSE(mouse.Scroll(0, 40));  // the phone's scroll down
    portal->WaitForCalls(1);
    EXPECT_FALSE(mouse.Scroll(0, -40));  // and up
    portal->WaitForCalls(2);
    EXPECT_FALSE(mouse.Scroll(40, 0));  // wheel 2 positive: left
    EXPECT_THAT(portal->WaitForCalls(3), ::testing::SizeIs(3));
    EXPECT_THAT(portal->Scrolls(), ElementsAre("down 2", "up 2", "left 2"));
  }
}

// The axis convention belongs to the session. When the backend of the next session cannot
// be found (here the bus refuses to list its names), the documented convention serves,
// not the last session's, and the log says why.
TEST_F(RemoteDesktopTest, TheAxisConventionIsDecidedAfreshForEachSession) {
  RemoteDesktop desktop(bus_.address());
  auto scroll_down = [&](FakePortal& portal) {
    portal.ClearCalls();
    pointer::EventInjector mouse(pointer::NewPortalSink(desktop), std::make_shared<FakeClock>());
    EXPECT_FALSE(mouse.Scroll(0, 40));
    portal.WaitForCalls(1);
    return portal.Scrolls();
  };
  {
    auto kde = StartPortal(With([](FakePortal::Options& o) { o.backend = "kde"; }));
    ::testing::internal::CaptureStderr();
    Allow(desktop, *kde);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("backend is org.freedesktop.impl.portal.desktop.kde: scrolling uses the "
                          "vertical sign turned"));
    EXPECT_THAT(scroll_down(*kde), ElementsAre("down 2"));
    desktop.Close();
    ASSERT_TRUE(Reached(desktop, State::kIdle));
  }
  ASSERT_TRUE(bus_.RefuseListNames(true));
  auto gnome = StartPortal();
  ::testing::internal::CaptureStderr();
  Allow(desktop, *gnome);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("the session's backend is not known; scrolling uses the portal's "
                        "documented signs"));
  EXPECT_EQ(desktop.GetStatus().desktop, "");
  EXPECT_THAT(scroll_down(*gnome), ElementsAre("down 2"));
}

// The phone's input comes from two threads while the user stops the service (Close) and
// the desktop's backend leaves the bus, in either order or at once. Every call is answered
// at once, by "" or the reason of the state it met; the user's stop decides the end state,
// and nothing stays held. Run under ThreadSanitizer too.
TEST_F(RemoteDesktopTest, InputFromTwoThreadsRacesCloseAndTheBackendLeaving) {
  enum class Order { kCloseFirst, kBackendFirst, kAtOnce };
  for (Order order : {Order::kCloseFirst, Order::kBackendFirst, Order::kAtOnce, Order::kAtOnce}) {
    SCOPED_TRACE(static_cast<int>(order));
    auto portal = StartPortal();
    RemoteDesktop desktop(bus_.address());
    Allow(desktop, *portal);
    std::atomic<bool> stop = false;
    std::atomic<int> refused = 0;
    std::mutex mu;
    std::vector<std::string> answers;
    auto phone = [&](const std::vector<InputEvent>& gesture) {
      while (!stop) {
        std::string answer = desktop.Send(gesture);
        std::this_thread::yield();
        if (answer.empty()) continue;
        ++refused;
        std::lock_guard lock(mu);
        answers.push_back(std::move(answer));
      }
    };
    std::vector<InputEvent> shortcut = CtrlC();
    shortcut.push_back(InputEvent::Motion(1, 1));
    std::jthread clicks(phone, Click());
    std::jthread keys(phone, shortcut);
    portal->WaitForCalls(12);
    if (order == Order::kAtOnce) {
      std::jthread close([&] { desktop.Close(); });
      std::jthread leave([&] { portal->StopBackend(); });
    } else if (order == Order::kCloseFirst) {
      desktop.Close();
      ASSERT_TRUE(Reached(desktop, State::kIdle));
      portal->StopBackend();
    } else {
      portal->StopBackend();
      ASSERT_TRUE(Reached(desktop, State::kEnded));
      desktop.Close();
    }
    ASSERT_TRUE(Reached(desktop, State::kIdle));
    // The phone's calls go on being answered, now refused.
    const int before = refused;
    ASSERT_TRUE(Eventually([&] { return refused > before + 1; }));
    stop = true;
    clicks.join();
    keys.join();
    EXPECT_EQ(desktop.Send(Click()), ReasonFor(State::kIdle));
    for (const std::string& answer : answers) {
      EXPECT_THAT(answer, AnyOf(ReasonFor(State::kIdle), HasSubstr("the desktop ended"),
                                "too much input is waiting for the desktop portal"));
    }
    // The releases go before Session.Close on the one connection.
    ASSERT_TRUE(Eventually([&] {
      std::vector<std::string> calls = portal->Calls();
      return std::find(calls.begin(), calls.end(), "Session.Close") != calls.end();
    }));
    EXPECT_THAT(portal->Held(), IsEmpty());
    const std::vector<std::string> calls = portal->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Session.Close"), 1);
  }
}

}  // namespace
}  // namespace padwire::core::native::portal
