#include "firmware/core/native/portal/remote_desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(10);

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

  PrivateBus bus_;
};

TEST_F(RemoteDesktopTest, WithoutAPortalInputIsUnavailableAndSaysWhy) {
  RemoteDesktop desktop(bus_.address());
  desktop.Request();
  ASSERT_TRUE(Reached(desktop, State::kUnavailable));
  EXPECT_THAT(desktop.GetStatus().reason, HasSubstr("no remote desktop portal"));
  EXPECT_THAT(desktop.PointerMotion(1, 1), HasSubstr("no remote desktop portal"));

  RemoteDesktop no_bus("unix:path=/nonexistent/padwire-bus");
  no_bus.Request();
  ASSERT_TRUE(Reached(no_bus, State::kUnavailable));
  EXPECT_THAT(no_bus.GetStatus().reason, HasSubstr("no D-Bus session bus"));
}

TEST_F(RemoteDesktopTest, NothingIsAskedOrSentBeforeARequest) {
  auto portal = StartPortal();
  RemoteDesktop desktop(bus_.address());
  desktop.Restore();  // a version 1 portal keeps no consent: a start at login asks nothing
  EXPECT_THAT(desktop.PointerMotion(15, 20), HasSubstr("has not been allowed yet"));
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

  auto clock = std::make_shared<FakeClock>();
  pointer::EventInjector mouse(pointer::NewPortalSink(desktop), clock);
  EXPECT_FALSE(mouse.Move(15, 20));
  clock->Advance(std::chrono::milliseconds(5));
  EXPECT_FALSE(mouse.Move(0.5, -0.25));  // fractions go through as they are
  EXPECT_FALSE(mouse.LeftClick());
  EXPECT_FALSE(mouse.RightClick());
  EXPECT_FALSE(mouse.Scroll(0, 10));    // wheel 1 = -2 px: a fifth of a notch's 10 down
  EXPECT_FALSE(mouse.Scroll(-20, 0));   // wheel 2 = -5 px: a tenth of a notch to the right
  EXPECT_FALSE(mouse.Scroll(0, 250));   // -62 px: a notch and a quarter down
  EXPECT_FALSE(mouse.Scroll(0, -1e6));  // capped at 20 notches
  EXPECT_THAT(portal->Calls(),
              ElementsAre("NotifyPointerMotion 15 20", "NotifyPointerMotion 0.5 -0.25",
                          "NotifyPointerButton 0x110 1", "NotifyPointerButton 0x110 0",
                          "NotifyPointerButton 0x111 1", "NotifyPointerButton 0x111 0",
                          "NotifyPointerAxis 0 0.4 finish", "NotifyPointerAxis 1 0 finish",
                          "NotifyPointerAxis 0 12.4 finish", "NotifyPointerAxis 0 -200 finish"));
  portal->ClearCalls();

  keyboard::Controller keys(keyboard::NewPortalInjector(desktop));
  EXPECT_FALSE(keys.PressCombo("shift+up"));
  EXPECT_FALSE(keys.PressCombo("cmd+c"));
  EXPECT_FALSE(keys.Press("enter"));
  EXPECT_THAT(portal->Calls(),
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
      portal->Calls(),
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
  for (int i = 0; i < 100 && changes == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(desktop.PointerButton(kButtonLeft, true), "the desktop ended remote interaction");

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
  EXPECT_THAT(desktop.PointerMotion(1, 0), HasSubstr("has not been allowed yet"));
  Allow(desktop, *portal);
  EXPECT_TRUE(desktop.PointerMotion(1, 0).empty());
}

TEST_F(RemoteDesktopTest, VersionTwoKeepsTheRestoreTokenPrivately) {
  auto portal = StartPortal({.version = 2, .start_response = 0, .restore_token_out = "token-1"});
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("padwire-portal-token-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "remote-desktop-token").string();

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
  std::filesystem::remove_all(dir);
}

TEST_F(RemoteDesktopTest, VersionOneKeepsNoToken) {
  auto portal = StartPortal({.version = 1, .start_response = 0, .restore_token_out = "never"});
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("padwire-portal-v1-" + std::to_string(getpid()));
  RemoteDesktop desktop(bus_.address());
  desktop.SetTokenFile(file.string());
  desktop.Request();
  ASSERT_TRUE(Reached(desktop, State::kActive));
  EXPECT_EQ(desktop.GetStatus().version, 1u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace padwire::core::native::portal
