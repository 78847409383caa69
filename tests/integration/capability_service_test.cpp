// A phone paired with libpadwire.so (opened with dlopen, as the desktop app does) drives
// this desktop through the built-in capabilities: the X pointer and keyboard under Xvfb
// and the volume of PulseAudio's null sink (scripts/test-services starts both).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "firmware/base/test_services.h"
#include "firmware/clientauth/clientauth.h"
#include "firmware/server/server.h"
#include "firmware/session/session.h"
#include "firmware/transport/udp_socket.h"
#include "tests/integration/in_process_host.h"
#include "tests/integration/padwire_library.h"
#include "tools/phonesim/capabilities.h"
#include "tools/phonesim/phonesim.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "firmware/core/native/keyboard/x_test_window.h"

namespace {

using padwire::Deadline;
using padwire::phonesim::CapabilityClient;
using padwire::phonesim::CapabilityResult;
using padwire::phonesim::Phone;
using padwire::phonesim::PhoneOptions;
using OrderedJson = nlohmann::ordered_json;

// Runs capability calls from a simulated phone and checks their effect on the real desktop: the X
// pointer, a key press at a window, the PulseAudio volume. One fixture drives the shared library
// and approves the phone with the code it is shown; the other runs the server in this process, so
// that a test can grant an extra permission. A call travels from CapabilityClient over the paired
// phone to the server, and the outcome is read back through a separate X connection or a second
// capability call. Pairing must be complete before a call is made, and each single wait is bounded
// by this limit.
constexpr auto kWait = std::chrono::seconds(20);

struct Api {
  bool (*StartUDP)(int, double, bool);
  bool (*StopUDP)();
  char* (*PollConnectionEvent)();
  bool (*ApproveConnection)(const char*, const char*);
  void (*SetDataPath)(const char*);
  void (*FreeCString)(char*);
};

Api api{};
using padwire::testutil::BindExport;

// Tests call StartAndPair themselves instead of having SetUp do it, so they can check for a needed
// service and prepare the desktop before a server exists.
class CapabilityServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BindExport(api.StartUDP, "StartUDP");
    BindExport(api.StopUDP, "StopUDP");
    BindExport(api.PollConnectionEvent, "PollConnectionEvent");
    BindExport(api.ApproveConnection, "ApproveConnection");
    BindExport(api.SetDataPath, "SetDataPath");
    BindExport(api.FreeCString, "FreeCString");
  }

  // Starts the service and pairs a new simulated phone by its match code.
  void StartAndPair() {
    dir_ = std::filesystem::temp_directory_path() /
           ("capability_service_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    api.SetDataPath(dir_.c_str());
    auto probe = padwire::transport::UdpSocket::Listen(0);
    ASSERT_TRUE(probe.ok());
    int port = (*probe)->LocalPort();
    (*probe)->Close();
    ASSERT_TRUE(api.StartUDP(port, 1.0, false));
    // Set only after a successful start, so TearDown does not stop a server that never ran.
    started_ = true;

    auto state = padwire::phonesim::NewPhoneState("", "Service Test Phone");
    ASSERT_TRUE(state.ok()) << state.error().message();
    // Copied now because the state is moved into the phone below, while the approval callback
    // still needs the id.
    std::string device_id = state->device_id;
    PhoneOptions opts;
    opts.host = *padwire::transport::UdpAddr::Parse("127.0.0.1:" + std::to_string(port));
    auto phone = Phone::Open(std::move(*state), opts);
    ASSERT_TRUE(phone.ok()) << phone.error().message();
    phone_ = std::move(*phone);
    // Pair hands the match code to the callback, which approves it through the library as the
    // desktop user would; Pair then goes on to finish the session.
    auto outcome = phone_->Pair(
        [&](const std::string& code, const std::string&) {
          EXPECT_TRUE(api.ApproveConnection(device_id.c_str(), code.c_str()));
        },
        Deadline::After(kWait));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    client_ = std::make_unique<CapabilityClient>(*phone_);
  }

  // The client was built on *phone_, so it goes first, then the phone, then the server. Remaining
  // events are drained and freed so that the next test starts with an empty queue.
  void TearDown() override {
    client_.reset();
    phone_.reset();
    if (started_) api.StopUDP();
    while (char* ev = api.PollConnectionEvent()) api.FreeCString(ev);
    // Empty when the test ended before StartAndPair, in which case there is nothing to delete.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Turns a missing answer into a result with code "no_result" and records a failure, so callers
  // can use the result directly. A refusal by the service, such as "permission_denied", is
  // returned as it is and does not fail here.
  CapabilityResult Call(const char* capability, const char* action, const OrderedJson& payload) {
    auto r = client_->Call(capability, action, payload, Deadline::After(kWait));
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return CapabilityResult{"", nullptr, "no_result", r.error().message()};
    return *r;
  }

  std::filesystem::path dir_;
  bool started_ = false;
  std::unique_ptr<Phone> phone_;
  std::unique_ptr<CapabilityClient> client_;
};

// Returns coordinates relative to the root window. XQueryPointer waits for the server's answer, so
// the position is current at each call.
std::pair<int, int> PointerAt(Display* d) {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

TEST_F(CapabilityServiceTest, PhoneMovesTheXPointer) {
  PADWIRE_REQUIRE_SERVICE("X");
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // With no source window and the root as destination, the pointer jumps to the absolute position
  // 300,200.
  XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 300, 200);
  // Forces the warp through before the library acts on its own connection; otherwise the relative
  // move could start from another position.
  XSync(d, False);
  StartAndPair();

  // At sensitivity 1 the offsets apply unscaled: 300 + 15 = 315 and 200 + 20 = 220.
  CapabilityResult moved =
      Call("core.pointer", "move", {{"dx", 15}, {"dy", 20}, {"sensitivity", 1}});
  EXPECT_TRUE(moved.ok()) << moved.ErrorText();
  // The move goes through the library's own connection; wait until the server shows it.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (PointerAt(d) != std::make_pair(315, 220) && std::chrono::steady_clock::now() < end) {
    poll(nullptr, 0, 10);
  }
  // The loop also ends on timeout, so the position is checked again, and a failure prints where
  // the pointer stopped.
  EXPECT_EQ(PointerAt(d), std::make_pair(315, 220));
  XCloseDisplay(d);
}

TEST_F(CapabilityServiceTest, PhoneMayNotPressShortcuts) {
  StartAndPair();
  // Shortcuts are for plugins: the eight permissions of an approved phone leave them out.
  CapabilityResult pressed = Call("core.keyboard", "hotkey", {{"combo", "Cmd+Shift+K"}});
  EXPECT_EQ(pressed.code, "permission_denied");
  // The message names the permission that is missing, made up of capability and action.
  EXPECT_EQ(pressed.message, "core.keyboard.hotkey");
}

// The same routes in a server of this process, whose gateway a test can reach to grant
// a phone what approval does not.
class InProcessHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT inside Start returns only from Start; this wrapper ends SetUp as well, before the
    // members below are read.
    ASSERT_NO_FATAL_FAILURE(host_.Start("capability_inprocess_test", "Service Test Phone", kWait));
    srv_ = host_.srv;
    device_id_ = host_.device_id;
    client_ = host_.client.get();
  }
  void TearDown() override { host_.Stop(); }

  padwire::testutil::InProcessHost host_;
  std::shared_ptr<padwire::server::Server> srv_;
  std::string device_id_;
  // Borrowed from host_, which keeps ownership.
  CapabilityClient* client_ = nullptr;
};

TEST_F(InProcessHostTest, HotkeyArrivesAsSuperShiftKAtAWindow) {
  PADWIRE_REQUIRE_SERVICE("X");
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // Opened and focused before the call, since X delivers key events to the window that has the
  // focus at that time.
  Window w = padwire::testing::OpenFocusedKeyWindow(d);
  ASSERT_NE(w, None);
  XEvent ev;
  auto granted = padwire::clientauth::DedicatedPermissions();
  // Grant is given the usual phone permissions plus the shortcut one, under the name "phone:" and
  // the device id.
  granted.push_back("core.keyboard.hotkey");
  ASSERT_FALSE(srv_->Capabilities()->Grant("phone:" + device_id_, granted));

  auto pressed =
      client_->Call("core.keyboard", "hotkey", {{"combo", "Cmd+Shift+K"}}, Deadline::After(kWait));
  ASSERT_TRUE(pressed.ok()) << pressed.error().message();
  EXPECT_TRUE(pressed->ok()) << pressed->ErrorText();
  // Compares key codes because holding Shift changes the symbol, but not the code of the physical
  // key.
  KeyCode k = XKeysymToKeycode(d, XK_k);
  bool seen = false;
  while (!seen && padwire::testing::WaitXEvent(d, w, KeyPress, &ev)) {
    // Super and Shift send KeyPress events of their own before K, and those are skipped.
    if (ev.xkey.keycode != k) continue;
    seen = true;
    // The state of an X key event holds the modifiers that were down just before it, so Shift and
    // Super must precede K. "Cmd" has to arrive as Super (Mod4), not as Control.
    EXPECT_TRUE(ev.xkey.state & ShiftMask);
    EXPECT_TRUE(ev.xkey.state & Mod4Mask) << "Super is not held";
    EXPECT_FALSE(ev.xkey.state & ControlMask);
  }
  EXPECT_TRUE(seen);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

TEST_F(CapabilityServiceTest, VolumeSetReadsBackAndIsFollowed) {
  PADWIRE_REQUIRE_SERVICE("PULSE");
  StartAndPair();
  // Sets a known level, so the first state of the subscription can be told from the later 0.4.
  ASSERT_TRUE(Call("core.media", "setVolume", {{"level", 0.25}}).ok());

  // A subscription first delivers the current state, then follows the change.
  auto sub = client_->Subscribe("core.media", "volume", "vol", Deadline::After(kWait));
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  ASSERT_TRUE(sub->ok()) << sub->ErrorText();
  auto first = client_->NextState("vol", Deadline::After(kWait));
  ASSERT_TRUE(first.ok()) << first.error().message();
  // PulseAudio keeps volumes as integers, so the level read back can differ slightly from the one
  // set.
  EXPECT_NEAR(first->value()["level"].get<double>(), 0.25, 0.01);

  CapabilityResult set = Call("core.media", "setVolume", {{"level", 0.4}});
  ASSERT_TRUE(set.ok()) << set.ErrorText();
  CapabilityResult read = Call("core.media", "getVolume", OrderedJson::object());
  ASSERT_TRUE(read.ok()) << read.ErrorText();
  EXPECT_NEAR(read.value["level"].get<double>(), 0.4, 0.01);
  EXPECT_EQ(read.value["available"], true);

  std::optional<double> followed;
  // States that still carry an older level may come before the new one, so up to five are read,
  // stopping at the first within 0.01 of 0.4.
  for (int i = 0; i < 5 && !(followed && std::abs(*followed - 0.4) < 0.01); ++i) {
    auto next = client_->NextState("vol", Deadline::After(kWait));
    ASSERT_TRUE(next.ok()) << next.error().message();
    followed = next->value()["level"].get<double>();
  }
  ASSERT_TRUE(followed.has_value());
  // The loop can also run out after five states without a match, so the last level is checked once
  // more.
  EXPECT_NEAR(*followed, 0.4, 0.01);

  auto gone = client_->Unsubscribe("vol", Deadline::After(kWait));
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  EXPECT_TRUE(gone->ok());
}

}  // namespace
