// What the headless desktop tests share: joining a desktop session of
// scripts/test-services, a child process whose output is read line by line (the input
// probe, the consent answerer), and a fixture whose phone is paired with a server of the
// test's own process and drives the probe's window.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "firmware/base/test_services.h"
#include "firmware/clientauth/clientauth.h"
#include "firmware/core/native/portal/remote_desktop.h"
#include "tests/integration/in_process_host.h"

extern char** environ;

namespace padwire::testutil {

using DesktopClock = std::chrono::steady_clock;

inline constexpr auto kDesktopWait = std::chrono::seconds(20);

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The variables of a desktop session of the test services, and its desktop's name.
struct DesktopSession {
  const char* display;
  const char* runtime_dir;
  const char* session_bus;
  const char* desktop;  // XDG_CURRENT_DESKTOP
};
inline constexpr DesktopSession kGnomeSession{"PADWIRE_WAYLAND_DISPLAY",
                                              "PADWIRE_WAYLAND_RUNTIME_DIR",
                                              "PADWIRE_WAYLAND_SESSION_BUS", "GNOME"};
inline constexpr DesktopSession kKdeSession{
    "PADWIRE_KDE_WAYLAND_DISPLAY", "PADWIRE_KDE_RUNTIME_DIR", "PADWIRE_KDE_SESSION_BUS", "KDE"};

// This process joins a desktop session of the test services, as an app started in it
// would.
inline void JoinDesktopSession(const DesktopSession& session) {
  setenv("WAYLAND_DISPLAY", Env(session.display).c_str(), 1);
  setenv("XDG_RUNTIME_DIR", Env(session.runtime_dir).c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", Env(session.session_bus).c_str(), 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("XDG_CURRENT_DESKTOP", session.desktop, 1);
  unsetenv("DISPLAY");
}

// Waits until the process's portal session is in `state`.
inline bool Reached(core::native::portal::State state) {
  return core::native::portal::RemoteDesktop::Process().WaitFor(
      [state](const core::native::portal::SessionStatus& s) { return s.state == state; },
      kDesktopWait);
}

// The process that owns `name` on this process's session bus, or 0.
inline pid_t BusNameOwnerPid(const char* name) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 0;
  uint32_t pid = 0;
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

// A child with its standard output on a pipe, read line by line. `extra_env` entries
// come after this process's environment, so they must not name a variable it has.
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
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line that `match` accepts, skipping others; nullopt at the limit or EOF.
  template <typename Match>
  std::optional<std::string> WaitLine(Match match, std::chrono::seconds limit = kDesktopWait) {
    auto end = DesktopClock::now() + limit;
    while (true) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        seen_ += line + "\n";
        if (match(line)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - DesktopClock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::optional<std::string> WaitLineIs(const std::string& exact) {
    return WaitLine([&](const std::string& l) { return l == exact; });
  }
  // Waits for the exit; its code, or -1.
  int Finish(std::chrono::seconds limit = kDesktopWait) {
    auto end = DesktopClock::now() + limit;
    while (WaitLine([](const std::string&) { return false; }, std::chrono::seconds(1)) ||
           DesktopClock::now() < end) {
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

inline bool Starts(const std::string& line, const char* prefix) {
  return line.rfind(prefix, 0) == 0;
}

// The two numbers after the first word of a probe line ("move 12 34", "wheel 0 -120").
inline std::pair<double, double> Numbers(const std::string& line) {
  std::istringstream in(line.substr(line.find(' ') + 1));
  double x = 0, y = 0;
  in >> x >> y;
  return {x, y};
}

// A phone paired with a server of the test's own process, in a desktop session of the
// test services. Derived fixtures check their service, then call StartHost.
class DesktopPortalTest : public ::testing::Test {
 protected:
  using Result = phonesim::CapabilityResult;
  using Payload = nlohmann::ordered_json;

  void StartHost(const DesktopSession& session, const std::string& name) {
    JoinDesktopSession(session);
    ASSERT_NO_FATAL_FAILURE(host_.Start(name, "Wayland Test Phone", kDesktopWait));
    // The hotkey plugin's shortcuts need the hotkey permission, as a user grants it.
    auto granted = clientauth::DedicatedPermissions();
    granted.push_back("core.keyboard.hotkey");
    ASSERT_FALSE(host_.srv->Capabilities()->Grant("phone:" + host_.device_id, granted));
  }

  void TearDown() override {
    const bool started = host_.srv != nullptr;
    host_.Stop();  // ends the portal session: the next test asks again
    if (started) {
      EXPECT_TRUE(Reached(core::native::portal::State::kIdle));
    }
  }

  Result Call(const char* capability, const char* action, const Payload& payload) {
    auto r = host_.client->Call(capability, action, payload, Deadline::After(kDesktopWait));
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return Result{"", nullptr, "no_result", r.error().message()};
    return *r;
  }

  // The input probe (PADWIRE_INPUT_PROBE, which each desktop test's build names) with
  // `env` added, once its window is shown; nullptr when it is not.
  static std::unique_ptr<Child> OpenProbe(std::vector<std::string> env) {
    auto window =
        std::make_unique<Child>(std::vector<std::string>{PADWIRE_INPUT_PROBE}, std::move(env));
    if (!window->started() || !window->WaitLineIs("ready")) {
      ADD_FAILURE() << "the input probe did not show its window: " << window->seen();
      return nullptr;
    }
    return window;
  }

  // Small moves bring the pointer into a new probe window (the first only enters it); the
  // last motion line it reported once they settled, or nullopt.
  std::optional<std::string> BringPointerIn(Child& window) {
    auto is_move = [](const std::string& l) { return Starts(l, "move "); };
    std::optional<std::string> last;
    for (int i = 0; i < 20 && !last; ++i) {
      if (!Call("core.pointer", "move", {{"dx", 1}, {"dy", 1}, {"sensitivity", 1}}).ok()) break;
      last = window.WaitLine(is_move, std::chrono::seconds(1));
    }
    if (!last) return std::nullopt;
    while (auto later = window.WaitLine(is_move, std::chrono::seconds(1))) last = later;
    return last;
  }

  // A Wayland window gets the keyboard focus with the first key; that key is not typed.
  // A busy compositor may also focus a new window late, so Escape is pressed until the
  // window reports a key, and the keys that follow are not typed into nothing.
  void FocusKeyboard(Child& window) {
    auto is_key = [](const std::string& l) { return Starts(l, "key "); };
    bool focused = false;
    for (int i = 0; i < 10 && !focused; ++i) {
      EXPECT_TRUE(Call("core.keyboard", "hotkey", {{"combo", "escape"}}).ok());
      focused = window.WaitLine(is_key, std::chrono::seconds(1)).has_value();
    }
    EXPECT_TRUE(focused) << "the probe window never got the keyboard: " << window.seen();
    // The rest of the Escape presses, so that the next key line is the caller's.
    while (window.WaitLine(is_key, std::chrono::seconds(1))) {
    }
  }

  // With the pointer brought into a new probe window, (+15, +20) must arrive as exactly
  // that motion.
  void ExpectExactMove(Child& window) {
    auto last = BringPointerIn(window);
    ASSERT_TRUE(last) << window.seen();
    auto [x0, y0] = Numbers(*last);
    ASSERT_TRUE(Call("core.pointer", "move", {{"dx", 15}, {"dy", 20}, {"sensitivity", 1}}).ok());
    auto moved = window.WaitLine([](const std::string& l) { return Starts(l, "move "); });
    ASSERT_TRUE(moved) << window.seen();
    auto [x1, y1] = Numbers(*moved);
    EXPECT_DOUBLE_EQ(x1 - x0, 15) << window.seen();
    EXPECT_DOUBLE_EQ(y1 - y0, 20) << window.seen();
  }

  // A left click, then keys: "h", "i" and the hotkey plugin's Shift+Up.
  void ExpectClickAndKeys(Child& window) {
    Result clicked = Call("core.pointer", "click", {{"button", "left"}, {"double_click", false}});
    ASSERT_TRUE(clicked.ok()) << clicked.ErrorText();
    EXPECT_TRUE(window.WaitLineIs("press 1")) << window.seen();
    EXPECT_TRUE(window.WaitLineIs("release 1")) << window.seen();

    FocusKeyboard(window);
    for (const char* key : {"h", "i"}) {
      ASSERT_TRUE(Call("core.keyboard", "hotkey", {{"combo", key}}).ok());
      EXPECT_TRUE(window.WaitLineIs(std::string("key ") + key + " press 0")) << window.seen();
    }
    Result shift_up = Call("core.keyboard", "hotkey", {{"combo", "shift+up"}});
    EXPECT_TRUE(shift_up.ok()) << shift_up.ErrorText();
    EXPECT_TRUE(window.WaitLineIs("key up press 1")) << window.seen();
    EXPECT_TRUE(window.WaitLineIs("key up release 1")) << window.seen();
  }

  // The phone scrolls by (dx, dy); the probe's next non-zero wheel delta (Qt's sign:
  // positive scrolls up and left), or nullopt.
  std::optional<std::pair<double, double>> Scroll(Child& window, int dx, int dy) {
    Result r = Call("core.pointer", "scroll", {{"dx", dx}, {"dy", dy}, {"sensitivity", 1}});
    EXPECT_TRUE(r.ok()) << r.ErrorText();
    // Qt also reports a scroll's start and end as deltas of 0.
    auto wheel = window.WaitLine(
        [](const std::string& l) { return Starts(l, "wheel ") && l != "wheel 0 0"; });
    if (!wheel) return std::nullopt;
    // The rest of this scroll, so that the next one starts afresh.
    window.WaitLine([](const std::string&) { return false; }, std::chrono::seconds(1));
    return Numbers(*wheel);
  }

  InProcessHost host_;
};

}  // namespace padwire::testutil
