// For tests: a private D-Bus daemon (no service activation, so no real portal can be
// started by accident) and, on it, a recording stand-in for xdg-desktop-portal's
// RemoteDesktop interface that answers the way the real one does: a Request object per
// call, its Response signal, Session.Closed when the desktop ends the session.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace padwire::core::native::portal::fakes {

// A dbus-daemon of its own, ended with the object.
class PrivateBus {
 public:
  PrivateBus() {
    char dir_template[] = "/tmp/padwire-portal-bus.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return;
    dir_ = dir_template;
    std::string socket = dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    std::string config = "--config-file=" + dir_ + "/bus.conf";
    const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--nopidfile", nullptr};
    // Its complaints (it cannot raise the file limit when not privileged) are noise here.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    int spawned =
        posix_spawnp(&pid_, "dbus-daemon", &quiet, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      pid_ = 0;
      return;
    }
    address_ = "unix:path=" + socket;
    for (int i = 0; i < 100; ++i) {
      if (std::filesystem::exists(socket)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = 0;
};

class FakePortal {
 public:
  struct Options {
    uint32_t version = 1;
    uint32_t start_response = 0;    // 0 allowed, 1 cancelled by the user
    std::string restore_token_out;  // given by Start on a version 2 portal
  };

  FakePortal(const std::string& address, Options options) : options_(std::move(options)) {
    if (sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_add_object(bus_, nullptr, "/org/freedesktop/portal/desktop", &FakePortal::OnDesktop,
                      this);
    sd_bus_add_fallback(bus_, nullptr, "/org/freedesktop/portal/desktop/session",
                        &FakePortal::OnSession, this);
    if (sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0) return;
    ready_ = true;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        Locked([&] {
          while (sd_bus_process(bus_, nullptr) > 0) {
          }
        });
        sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakePortal() {
    thread_ = {};
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until `count` calls were recorded.
  std::vector<std::string> WaitForCalls(size_t count) {
    for (int i = 0; i < 250 && Calls().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
    std::string request = "/org/freedesktop/portal/desktop/request/" + SenderPart(m) + "/" +
                          options.at("handle_token");
    sd_bus_reply_method_return(m, "o", request.c_str());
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
    return 1;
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
      if (self->options_.version >= 2 && !self->options_.restore_token_out.empty()) {
        results["restore_token"] = self->options_.restore_token_out;
      }
      int r = self->Respond(m, options, response, response == 0 ? results : decltype(results){});
      // GNOME closes the session of a refused consent right after its Response.
      if (response != 0) {
        sd_bus_emit_signal(self->bus_, self->session_.c_str(), "org.freedesktop.portal.Session",
                           "Closed", "a{sv}", 0u);
      }
      return r;
    }
    auto options = ReadOptions(m);
    char text[160];
    if (member == "NotifyPointerMotion" || member == "NotifyPointerAxis") {
      double dx = 0, dy = 0;
      sd_bus_message_read(m, "dd", &dx, &dy);
      std::snprintf(text, sizeof text, "%s %g %g%s", member.c_str(), dx, dy,
                    options["finish"] == "true" ? " finish" : "");
    } else if (member == "NotifyPointerAxisDiscrete") {
      uint32_t axis = 0;
      int32_t steps = 0;
      sd_bus_message_read(m, "ui", &axis, &steps);
      std::snprintf(text, sizeof text, "%s %u %d", member.c_str(), axis, steps);
    } else if (member == "NotifyPointerButton" || member == "NotifyKeyboardKeysym" ||
               member == "NotifyKeyboardKeycode") {
      int32_t code = 0;
      uint32_t state = 0;
      sd_bus_message_read(m, "iu", &code, &state);
      std::snprintf(text, sizeof text, "%s 0x%x %u", member.c_str(), static_cast<unsigned>(code),
                    state);
    } else {
      return 0;
    }
    self->Record(text);
    return sd_bus_reply_method_return(m, "");
  }

  static int OnSession(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<FakePortal*>(data);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.portal.Session", "Close")) return 0;
    self->Record("Session.Close");
    return sd_bus_reply_method_return(m, "");
  }

  Options options_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::mutex bus_mu_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string session_;  // touched on the bus thread and under bus_mu_
  std::jthread thread_;
};

}  // namespace padwire::core::native::portal::fakes
