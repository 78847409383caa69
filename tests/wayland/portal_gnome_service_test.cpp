// A phone drives a native Wayland window on a headless GNOME session (mutter,
// xdg-desktop-portal, xdg-desktop-portal-gnome from scripts/test-services) through the
// RemoteDesktop portal: the consent dialog is answered as a user would (AT-SPI), then
// the phone moves, clicks, scrolls and types. Also: a refused consent, and a session the
// desktop ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware/base/test_services.h"
#include "firmware/clientauth/clientauth.h"
#include "firmware/core/native/portal/remote_desktop.h"
#include "tests/integration/in_process_host.h"

extern char** environ;

namespace {

using padwire::Deadline;
using padwire::core::native::portal::RemoteDesktop;
using padwire::core::native::portal::SessionStatus;
using padwire::core::native::portal::State;
using padwire::phonesim::CapabilityResult;
using OrderedJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(20);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// This process joins the test's GNOME session, as an app started in it would.
void JoinSession() {
  setenv("WAYLAND_DISPLAY", Env("PADWIRE_WAYLAND_DISPLAY").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", Env("PADWIRE_WAYLAND_RUNTIME_DIR").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", Env("PADWIRE_WAYLAND_SESSION_BUS").c_str(), 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  unsetenv("DISPLAY");
}

// A child with its standard output on a pipe, read line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, std::vector<std::string> extra_env = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (std::string& e : extra_env) env.push_back(std::move(e));
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool started() const { return pid_ > 0; }

  // The next line that `match` accepts, skipping others; nullopt at the limit or EOF.
  template <typename Match>
  std::optional<std::string> WaitLine(Match match, std::chrono::seconds limit = kWait) {
    auto end = Clock::now() + limit;
    while (true) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        seen_ += line + "\n";
        if (match(line)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::optional<std::string> WaitLineIs(const std::string& exact) {
    return WaitLine([&](const std::string& l) { return l == exact; });
  }
  // Waits for the exit; its code, or -1.
  int Finish(std::chrono::seconds limit = kWait) {
    auto end = Clock::now() + limit;
    while (WaitLine([](const std::string&) { return false; }, std::chrono::seconds(1)) ||
           Clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        WaitLine([](const std::string&) { return false; }, std::chrono::seconds(0));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
  std::string buffer_;
  std::string seen_;
};

bool Reached(State state) {
  return RemoteDesktop::Process().WaitFor(
      [state](const SessionStatus& s) { return s.state == state; }, kWait);
}

// The process that owns a name on the session's bus; 0 when none does.
pid_t OwnerOf(const char* name) {
  uint32_t pid = 0;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 0;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetConnectionUnixProcessID", nullptr, &reply, "s",
                         name) >= 0) {
    sd_bus_message_read(reply, "u", &pid);
    sd_bus_message_unref(reply);
  }
  sd_bus_flush_close_unref(bus);
  return static_cast<pid_t>(pid);
}

// A process stopped (SIGSTOP) for the guard's life, as a hung portal is.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) {
    if (pid_ > 0 && kill(pid_, SIGSTOP) != 0) pid_ = 0;
  }
  ~Stopped() { Resume(); }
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

class PortalGnomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PADWIRE_REQUIRE_SERVICE("WAYLAND");
    JoinSession();
    ASSERT_NO_FATAL_FAILURE(host_.Start("portal_gnome_service_test", "Wayland Test Phone", kWait));
    // The hotkey plugin's shortcuts need the hotkey permission, as a user grants it.
    auto granted = padwire::clientauth::DedicatedPermissions();
    granted.push_back("core.keyboard.hotkey");
    ASSERT_FALSE(host_.srv->Capabilities()->Grant("phone:" + host_.device_id, granted));
  }

  void TearDown() override {
    const bool started = host_.srv != nullptr;
    host_.Stop();  // ends the portal session: the next test asks again
    if (started) {
      EXPECT_TRUE(Reached(State::kIdle));
    }
  }

  CapabilityResult Call(const char* capability, const char* action, const OrderedJson& payload) {
    auto r = host_.client->Call(capability, action, payload, Deadline::After(kWait));
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return CapabilityResult{"", nullptr, "no_result", r.error().message()};
    return *r;
  }

  // Asks for consent and answers the desktop's dialog with `button`; returns its texts.
  std::string AskAndAnswer(const char* button) {
    RemoteDesktop::Process().Request();
    Child answer({"/usr/bin/python3", PADWIRE_ANSWER_CONSENT, button, "40"});
    EXPECT_EQ(answer.Finish(std::chrono::seconds(60)), 0) << answer.seen();
    return answer.seen();
  }

  // The input window, opened after the consent (a full-screen window over the desktop's
  // dialog keeps GNOME's dialog from taking the answer), with the pointer brought into it
  // by small moves (the first only enters it) and the keyboard focus given by one key that
  // is not typed. `last_move` is the last motion line the window reported.
  std::unique_ptr<Child> OpenWindow(std::string* last_move) {
    auto window = std::make_unique<Child>(std::vector<std::string>{PADWIRE_INPUT_PROBE},
                                          std::vector<std::string>{"QT_QPA_PLATFORM=wayland"});
    EXPECT_TRUE(window->started());
    EXPECT_TRUE(window->WaitLineIs("ready")) << window->seen();
    auto is_move = [](const std::string& l) { return l.rfind("move ", 0) == 0; };
    std::optional<std::string> last;
    for (int i = 0; i < 20 && !last; ++i) {
      EXPECT_TRUE(Call("core.pointer", "move", {{"dx", 1}, {"dy", 1}, {"sensitivity", 1}}).ok());
      last = window->WaitLine(is_move, std::chrono::seconds(1));
    }
    EXPECT_TRUE(last) << window->seen();
    while (auto later = window->WaitLine(is_move, std::chrono::seconds(1))) last = later;
    if (last_move != nullptr && last) *last_move = *last;
    EXPECT_TRUE(Call("core.keyboard", "hotkey", {{"combo", "escape"}}).ok());
    window->WaitLine([](const std::string& l) { return l.rfind("key ", 0) == 0; },
                     std::chrono::seconds(5));
    return window;
  }

  padwire::testutil::InProcessHost host_;
};

bool Starts(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

std::pair<double, double> Position(const std::string& move_line) {
  std::istringstream in(move_line.substr(5));
  double x = 0, y = 0;
  in >> x >> y;
  return {x, y};
}

TEST_F(PortalGnomeTest, ConsentThenThePhoneDrivesANativeWaylandWindow) {
  // Before consent the phone's input is refused with the reason.
  CapabilityResult early = Call("core.pointer", "move", {{"dx", 1}, {"dy", 1}, {"sensitivity", 1}});
  EXPECT_EQ(early.code, "capability_unavailable");

  const std::string dialog = AskAndAnswer("Share");
  EXPECT_NE(dialog.find("dialog: Remote desktop"), std::string::npos) << dialog;
  EXPECT_NE(dialog.find("Allow remote interaction"), std::string::npos) << dialog;
  ASSERT_TRUE(Reached(State::kActive)) << RemoteDesktop::Process().GetStatus().reason;

  // (+15, +20) must arrive as exactly that motion.
  std::string last;
  std::unique_ptr<Child> opened = OpenWindow(&last);
  ASSERT_FALSE(last.empty());
  Child& window = *opened;
  auto [x0, y0] = Position(last);
  ASSERT_TRUE(Call("core.pointer", "move", {{"dx", 15}, {"dy", 20}, {"sensitivity", 1}}).ok());
  auto moved = window.WaitLine([](const std::string& l) { return Starts(l, "move "); });
  ASSERT_TRUE(moved) << window.seen();
  auto [x1, y1] = Position(*moved);
  EXPECT_DOUBLE_EQ(x1 - x0, 15) << window.seen();
  EXPECT_DOUBLE_EQ(y1 - y0, 20) << window.seen();

  CapabilityResult clicked =
      Call("core.pointer", "click", {{"button", "left"}, {"double_click", false}});
  ASSERT_TRUE(clicked.ok()) << clicked.ErrorText();
  EXPECT_TRUE(window.WaitLineIs("press 1")) << window.seen();
  EXPECT_TRUE(window.WaitLineIs("release 1")) << window.seen();

  // A drag down of 200 (one notch) scrolls down: Qt's delta is negative for that.
  ASSERT_TRUE(Call("core.pointer", "scroll", {{"dx", 0}, {"dy", 200}, {"sensitivity", 1}}).ok());
  // Qt also reports the scroll's start and end as deltas of 0.
  auto wheel =
      window.WaitLine([](const std::string& l) { return Starts(l, "wheel ") && l != "wheel 0 0"; });
  ASSERT_TRUE(wheel) << window.seen();
  std::istringstream wheel_in(wheel->substr(6));
  int wdx = 0, wdy = 0;
  wheel_in >> wdx >> wdy;
  EXPECT_LT(wdy, 0) << *wheel;

  for (const char* key : {"h", "i"}) {
    ASSERT_TRUE(Call("core.keyboard", "hotkey", {{"combo", key}}).ok());
    EXPECT_TRUE(window.WaitLineIs(std::string("key ") + key + " press 0")) << window.seen();
  }
  // The hotkey plugin's Shift+Up.
  CapabilityResult shift_up = Call("core.keyboard", "hotkey", {{"combo", "shift+up"}});
  EXPECT_TRUE(shift_up.ok()) << shift_up.ErrorText();
  EXPECT_TRUE(window.WaitLineIs("key up press 1")) << window.seen();
  EXPECT_TRUE(window.WaitLineIs("key up release 1")) << window.seen();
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
  std::string last;
  std::unique_ptr<Child> window = OpenWindow(&last);
  EXPECT_FALSE(last.empty()) << window->seen();
}

// The portal hangs (SIGSTOP) during a click and during a shortcut: the phone is answered
// at once, the late call ends the session, and once the portal runs again the desktop
// holds nothing down (the press it gets late is followed by its release).
TEST_F(PortalGnomeTest, AStalledPortalLeavesNothingHeld) {
  struct Case {
    const char* capability;
    const char* action;
    OrderedJson payload;
    const char* first_line;  // the press the desktop gets once the portal runs again
  } cases[] = {
      {"core.pointer", "click", {{"button", "left"}, {"double_click", false}}, "press 1"},
      {"core.keyboard", "hotkey", {{"combo", "ctrl+c"}}, "key control press 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    AskAndAnswer("Share");
    ASSERT_TRUE(Reached(State::kActive)) << RemoteDesktop::Process().GetStatus().reason;
    std::unique_ptr<Child> window = OpenWindow(nullptr);
    {
      Stopped portal(OwnerOf("org.freedesktop.portal.Desktop"));
      auto start = Clock::now();
      CapabilityResult pressed = Call(c.capability, c.action, c.payload);
      EXPECT_TRUE(pressed.ok()) << pressed.ErrorText();
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
      ASSERT_TRUE(Reached(State::kEnded));
      CapabilityResult after =
          Call("core.pointer", "move", {{"dx", 1}, {"dy", 1}, {"sensitivity", 1}});
      EXPECT_EQ(after.code, "capability_unavailable");
      EXPECT_NE(after.message.find("the desktop portal failed an input call"), std::string::npos)
          << after.message;
    }
    EXPECT_TRUE(window->WaitLineIs(c.first_line)) << window->seen();
    // Whatever else arrives within a moment, nothing stays pressed.
    window->WaitLine([](const std::string&) { return false; }, std::chrono::seconds(2));
    EXPECT_TRUE(HeldIn(window->seen()).empty()) << window->seen();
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

    const pid_t owner = OwnerOf(c.bus_name);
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
    for (int i = 0; i < 100 && OwnerOf(c.bus_name) <= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    RemoteDesktop::Process().Close();
    ASSERT_TRUE(Reached(State::kIdle));
  }
}

}  // namespace
