// For tests: a private D-Bus daemon (no service activation, so no real portal can be
// started by accident) and, on it, a recording stand-in for xdg-desktop-portal's
// RemoteDesktop interface that answers the way the real one does: a Request object per
// call, its Response signal, Session.Closed when the desktop ends the session. It plays
// either desktop's backend (its bus name, and how it reads the scroll axis), either
// interface version, a portal that stalls or answers late, and one that fails a call.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace padwire::core::native::portal::fakes {

// A dbus-daemon of its own, ended with the object. Its folder is made in the test's
// temporary folder (TMPDIR) and removed with it.
class PrivateBus {
 public:
  PrivateBus() {
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "padwire-portal-bus.XXXXXX").string();
    if (mkdtemp(dir_template.data()) == nullptr) return;
    dir_ = dir_template;
    // A socket path must fit a sockaddr_un; a deep temporary folder gets a socket in the
    // abstract namespace instead, which leaves no file behind either.
    std::string socket = dir_ + "/bus";
    listen_ = socket.size() < sizeof(sockaddr_un{}.sun_path)
                  ? "unix:path=" + socket
                  : "unix:abstract=padwire-portal-bus-" + dir_.substr(dir_.size() - 6) + "-" +
                        std::to_string(getpid());
    WriteConfig(false);
    const std::string program = FindProgram("dbus-daemon");
    int address_pipe[2];
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (program.empty() || quiet < 0 || pipe2(address_pipe, O_CLOEXEC) != 0) {
      if (quiet >= 0) ::close(quiet);
      return;
    }
    std::string config = "--config-file=" + dir_ + "/bus.conf";
    const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--nopidfile",
                          "--print-address=3", nullptr};
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // It ends with the test, also when the test is killed or aborts, and holds none of
      // the test's output open. Its complaints (it cannot raise the file limit when not
      // privileged) are noise here.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(quiet, 1);
      dup2(quiet, 2);
      dup2(address_pipe[1], 3);
      execv(program.c_str(), const_cast<char**>(argv));
      _exit(127);
    }
    ::close(quiet);
    ::close(address_pipe[1]);
    if (pid_ < 0) {
      pid_ = 0;
      ::close(address_pipe[0]);
      return;
    }
    // It prints its address once it listens; a loaded machine (a sanitizer build beside
    // other tests) can take seconds to get there.
    std::string printed;
    pollfd p{address_pipe[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until &&
           ::poll(&p, 1, 1000) >= 0) {
      char chunk[256];
      if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
      ssize_t n = ::read(address_pipe[0], chunk, sizeof chunk);
      if (n <= 0) break;
      printed.append(chunk, static_cast<size_t>(n));
    }
    ::close(address_pipe[0]);
    if (printed.find('\n') != std::string::npos) address_ = printed.substr(0, printed.find('\n'));
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

  // Where PATH finds `name`; empty when nowhere.
  static std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = std::min(dirs.find(':', start), dirs.size());
      std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return {};
  }

  // The bus refuses (or again answers) org.freedesktop.DBus.ListNames, by which a session
  // finds its desktop's backend; true once the daemon runs with that configuration.
  bool RefuseListNames(bool refuse) {
    WriteConfig(refuse);
    sd_bus* bus = nullptr;
    bool reloaded = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
                    sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                    sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "ReloadConfig", nullptr, nullptr,
                                       "") >= 0;
    sd_bus_flush_close_unref(bus);
    return reloaded;
  }

 private:
  void WriteConfig(bool refuse_list_names) {
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << listen_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/>"
        << (refuse_list_names
                ? "<deny send_destination=\"org.freedesktop.DBus\" "
                  "send_interface=\"org.freedesktop.DBus\" send_member=\"ListNames\"/>"
                : "")
        << "</policy></busconfig>\n";
  }

  std::string dir_;
  std::string listen_;
  std::string address_;
  pid_t pid_ = 0;
};

class FakePortal {
 public:
  // A Start response that never comes: the dialog stays unanswered.
  static constexpr uint32_t kNoAnswer = 99;

  struct Options {
    uint32_t version = 1;
    uint32_t start_response = 0;    // 0 allowed, 1 cancelled by the user, or kNoAnswer
    std::string restore_token_out;  // given by Start on a version 2 portal
    // The backend's bus name is org.freedesktop.impl.portal.desktop.<backend>. KDE's
    // (Plasma 5.27) reads a positive vertical axis value as a scroll up, GNOME's as down.
    std::string backend = "gnome";
    // Request objects at a path other than the one the caller can predict, as portals
    // before 0.9 made them; the Response then follows a little later.
    bool unpredictable_requests = false;
  };

  FakePortal(const std::string& address, Options options) : options_(std::move(options)) {
    if (!Open(address, &bus_)) return;
    sd_bus_add_object(bus_, nullptr, "/org/freedesktop/portal/desktop", &FakePortal::OnDesktop,
                      this);
    sd_bus_add_fallback(bus_, nullptr, "/org/freedesktop/portal/desktop/session",
                        &FakePortal::OnSession, this);
    sd_bus_add_fallback(bus_, nullptr, "/org/freedesktop/portal/desktop/request",
                        &FakePortal::OnRequest, this);
    if (sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0) return;
    const std::string backend_name = "org.freedesktop.impl.portal.desktop." + options_.backend;
    if (!Open(address, &backend_bus_) ||
        sd_bus_request_name(backend_bus_, backend_name.c_str(), 0) < 0) {
      return;
    }
    ready_ = true;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        Locked([&] {
          if (stalled_) return;
          while (sd_bus_process(bus_, nullptr) > 0) {
          }
          RunDue();
        });
        sd_bus_wait(bus_, 5'000);
      }
    });
  }
  ~FakePortal() {
    thread_ = {};
    // What was put off goes out now: the messages it holds are freed with it.
    for (auto& [when, task] : later_) task();
    later_.clear();
    sd_bus_flush_close_unref(backend_bus_);
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }

  // Buttons and keys the desktop holds down now (pressed and not released), in order.
  std::vector<std::string> Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  // The scrolls as the desktop reads them: "down 12.4", "left 1", ...
  std::vector<std::string> Scrolls() {
    std::lock_guard lock(mu_);
    return scrolls_;
  }
  // The portal stops answering anything (as under SIGSTOP) until resumed.
  void Stall(bool stalled) {
    std::lock_guard lock(bus_mu_);
    stalled_ = stalled;
  }
  // Input calls are carried out at once but answered this much later.
  void SetReplyDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(bus_mu_);
    reply_delay_ = delay;
  }
  // The input call `n` calls from now (1: the next) fails with an error reply and is not
  // carried out.
  void FailInputCall(int n) {
    std::lock_guard lock(bus_mu_);
    fail_in_ = n;
  }
  // The desktop's backend leaves the bus (it crashed); as xdg-desktop-portal 1.16 does, the
  // portal sends no Closed and keeps answering input calls as if nothing had happened.
  void StopBackend() {
    std::lock_guard lock(bus_mu_);
    backend_bus_ = sd_bus_flush_close_unref(backend_bus_);
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until `count` calls were recorded (or a generous minute has passed).
  std::vector<std::string> WaitForCalls(size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Calls().size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Calls();
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  void SetStartResponse(uint32_t response) {
    std::lock_guard lock(mu_);
    options_.start_response = response;
  }
  // The restore token the next Starts give (version 2; empty: none).
  void SetRestoreTokenOut(std::string token) {
    std::lock_guard lock(mu_);
    options_.restore_token_out = std::move(token);
  }
  // The desktop ends the session (the user revoked it).
  void EndSession() {
    Locked([&] {
      sd_bus_emit_signal(bus_, session_.c_str(), "org.freedesktop.portal.Session", "Closed",
                         "a{sv}", 0u);
      sd_bus_flush(bus_);
    });
  }

 private:
  template <typename F>
  void Locked(F&& f) {
    std::lock_guard lock(bus_mu_);
    f();
  }

  static bool Open(const std::string& address, sd_bus** bus) {
    if (sd_bus_new(bus) < 0) return false;
    sd_bus_set_address(*bus, address.c_str());
    sd_bus_set_bus_client(*bus, 1);
    return sd_bus_start(*bus) >= 0;
  }

  // With bus_mu_ held: runs what is due of the answers put off.
  void RunDue() {
    auto now = std::chrono::steady_clock::now();
    while (!later_.empty() && later_.begin()->first <= now) {
      auto task = std::move(later_.begin()->second);
      later_.erase(later_.begin());
      task();
    }
    sd_bus_flush(bus_);
  }

  // With bus_mu_ held (on the bus thread): runs `task` after `delay`.
  void Later(std::chrono::milliseconds delay, std::function<void()> task) {
    later_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }

  // Answers an input call now, or after the reply delay.
  int Reply(sd_bus_message* m) {
    if (reply_delay_.count() == 0) return sd_bus_reply_method_return(m, "");
    sd_bus_message_ref(m);
    Later(reply_delay_, [m] {
      sd_bus_reply_method_return(m, "");
      sd_bus_message_unref(m);
    });
    return 1;
  }

  // Keeps what the desktop holds down and how it reads a scroll.
  void Apply(const std::string& member, int32_t code, uint32_t state, double dx, double dy) {
    std::lock_guard lock(mu_);
    if (member == "NotifyPointerAxis") {
      char text[64];
      // KDE's backend flips the vertical value on its way to KWin.
      double down = options_.backend == "kde" ? -dy : dy;
      if (down != 0) {
        std::snprintf(text, sizeof text, "%s %g", down > 0 ? "down" : "up", std::abs(down));
        scrolls_.push_back(text);
      }
      if (dx != 0) {
        std::snprintf(text, sizeof text, "%s %g", dx > 0 ? "right" : "left", std::abs(dx));
        scrolls_.push_back(text);
      }
      return;
    }
    if (member != "NotifyPointerButton" && member != "NotifyKeyboardKeysym") return;
    char key[64];
    std::snprintf(key, sizeof key, "%s 0x%x", member == "NotifyPointerButton" ? "button" : "key",
                  static_cast<unsigned>(code));
    auto it = std::find(held_.begin(), held_.end(), key);
    if (state != 0 && it == held_.end()) held_.push_back(key);
    if (state == 0 && it != held_.end()) held_.erase(it);
  }

  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  // Reads an a{sv}, keeping text, unsigned and boolean values as text.
  static std::map<std::string, std::string> ReadOptions(sd_bus_message* m) {
    std::map<std::string, std::string> out;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      const char* type = nullptr;
      sd_bus_message_read(m, "s", &key);
      sd_bus_message_peek_type(m, nullptr, &type);
      if (type != nullptr && std::strcmp(type, "s") == 0) {
        const char* v = nullptr;
        sd_bus_message_read(m, "v", "s", &v);
        out[key] = v;
      } else if (type != nullptr && std::strcmp(type, "u") == 0) {
        uint32_t v = 0;
        sd_bus_message_read(m, "v", "u", &v);
        out[key] = std::to_string(v);
      } else if (type != nullptr && std::strcmp(type, "b") == 0) {
        int v = 0;
        sd_bus_message_read(m, "v", "b", &v);
        out[key] = v ? "true" : "false";
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return out;
  }

  static std::string SenderPart(sd_bus_message* m) {
    std::string s = sd_bus_message_get_sender(m) + 1;
    for (char& c : s) {
      if (c == '.') c = '_';
    }
    return s;
  }

  // Answers with the Request object and then its Response, as the portal does.
  int Respond(sd_bus_message* m, const std::map<std::string, std::string>& options,
              uint32_t response, const std::map<std::string, std::string>& results) {
    std::string request = "/org/freedesktop/portal/desktop/request/" +
                          (options_.unpredictable_requests ? std::string("other") : SenderPart(m)) +
                          "/" + options.at("handle_token");
    sd_bus_reply_method_return(m, "o", request.c_str());
    if (response == kNoAnswer) return 1;
    if (options_.unpredictable_requests) {
      Later(std::chrono::milliseconds(100),
            [this, request, response, results] { SendResponse(request, response, results); });
      return 1;
    }
    SendResponse(request, response, results);
    return 1;
  }

  void SendResponse(const std::string& request, uint32_t response,
                    const std::map<std::string, std::string>& results) {
    sd_bus_message* signal = nullptr;
    sd_bus_message_new_signal(bus_, &signal, request.c_str(), "org.freedesktop.portal.Request",
                              "Response");
    sd_bus_message_append(signal, "u", response);
    sd_bus_message_open_container(signal, 'a', "{sv}");
    for (const auto& [key, value] : results) {
      if (key == "devices") {
        sd_bus_message_append(signal, "{sv}", key.c_str(), "u",
                              static_cast<uint32_t>(std::stoul(value)));
      } else {
        sd_bus_message_append(signal, "{sv}", key.c_str(), "s", value.c_str());
      }
    }
    sd_bus_message_close_container(signal);
    sd_bus_send(bus_, signal, nullptr);
    sd_bus_message_unref(signal);
  }

  static int OnDesktop(sd_bus_message* m, void* data, sd_bus_error* error) {
    auto* self = static_cast<FakePortal*>(data);
    const std::string iface =
        sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    if (iface == "org.freedesktop.DBus.Properties" && member == "Get") {
      const char *in = nullptr, *name = nullptr;
      sd_bus_message_read(m, "ss", &in, &name);
      if (std::strcmp(in, "org.freedesktop.portal.RemoteDesktop") == 0 &&
          std::strcmp(name, "version") == 0) {
        return sd_bus_reply_method_return(m, "v", "u", self->options_.version);
      }
      return sd_bus_error_set(error, "org.freedesktop.DBus.Error.UnknownProperty", name);
    }
    if (iface != "org.freedesktop.portal.RemoteDesktop") return 0;
    if (member == "CreateSession") {
      auto options = ReadOptions(m);
      self->session_ = "/org/freedesktop/portal/desktop/session/" + SenderPart(m) + "/" +
                       options["session_handle_token"];
      self->Record("CreateSession");
      return self->Respond(m, options, 0, {{"session_handle", self->session_}});
    }
    const char* session = nullptr;
    sd_bus_message_read(m, "o", &session);
    if (session == nullptr || self->session_ != session) {
      return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "bad session");
    }
    if (member == "SelectDevices") {
      auto options = ReadOptions(m);
      std::string call = "SelectDevices types=" + options["types"];
      if (options.count("persist_mode")) call += " persist=" + options["persist_mode"];
      if (options.count("restore_token")) call += " token=" + options["restore_token"];
      self->Record(call);
      return self->Respond(m, options, 0, {});
    }
    if (member == "Start") {
      const char* parent = nullptr;
      sd_bus_message_read(m, "s", &parent);
      auto options = ReadOptions(m);
      self->Record("Start");
      uint32_t response = 0;
      {
        std::lock_guard lock(self->mu_);
        response = self->options_.start_response;
      }
      std::map<std::string, std::string> results = {{"devices", "3"}};
      {
        std::lock_guard lock(self->mu_);
        if (self->options_.version >= 2 && !self->options_.restore_token_out.empty()) {
          results["restore_token"] = self->options_.restore_token_out;
        }
      }
      int r = self->Respond(m, options, response, response == 0 ? results : decltype(results){});
      // GNOME closes the session of a refused consent right after its Response.
      if (response != 0 && response != kNoAnswer) {
        sd_bus_emit_signal(self->bus_, self->session_.c_str(), "org.freedesktop.portal.Session",
                           "Closed", "a{sv}", 0u);
      }
      return r;
    }
    auto options = ReadOptions(m);
    char text[160];
    double dx = 0, dy = 0;
    int32_t code = 0;
    uint32_t state = 0;
    if (member == "NotifyPointerMotion" || member == "NotifyPointerAxis") {
      sd_bus_message_read(m, "dd", &dx, &dy);
      std::snprintf(text, sizeof text, "%s %g %g%s", member.c_str(), dx, dy,
                    options["finish"] == "true" ? " finish" : "");
    } else if (member == "NotifyPointerButton" || member == "NotifyKeyboardKeysym") {
      sd_bus_message_read(m, "iu", &code, &state);
      std::snprintf(text, sizeof text, "%s 0x%x %u", member.c_str(), static_cast<unsigned>(code),
                    state);
    } else {
      return 0;
    }
    if (self->fail_in_ > 0 && --self->fail_in_ == 0) {
      self->Record(std::string("failed ") + text);
      return sd_bus_error_set(error, "org.freedesktop.DBus.Error.Failed", "input failed");
    }
    self->Record(text);
    self->Apply(member, code, state, dx, dy);
    return self->Reply(m);
  }

  static int OnSession(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<FakePortal*>(data);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.portal.Session", "Close")) return 0;
    self->Record("Session.Close");
    return sd_bus_reply_method_return(m, "");
  }

  static int OnRequest(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<FakePortal*>(data);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.portal.Request", "Close")) return 0;
    self->Record("Request.Close");
    return sd_bus_reply_method_return(m, "");
  }

  Options options_;
  sd_bus* bus_ = nullptr;
  sd_bus* backend_bus_ = nullptr;
  bool ready_ = false;
  std::mutex bus_mu_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> held_;
  std::vector<std::string> scrolls_;
  // Touched on the bus thread and under bus_mu_.
  std::string session_;
  bool stalled_ = false;
  int fail_in_ = 0;
  std::chrono::milliseconds reply_delay_{0};
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> later_;
  std::jthread thread_;
};

}  // namespace padwire::core::native::portal::fakes
