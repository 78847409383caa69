#include "firmware/core/native/portal/remote_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace padwire::core::native::portal {
namespace {

constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";
constexpr char kSessionInterface[] = "org.freedesktop.portal.Session";
constexpr uint64_t kCallTimeoutUsec = 5'000'000;
// Input waits at most this long for the session's thread; a portal that hangs must not
// hold a phone's request for ever.
constexpr auto kInputWait = std::chrono::seconds(5);
constexpr size_t kMaxTokenBytes = 4096;
// Responses of a portal Request: 0 success, 1 cancelled by the user, 2 other.
constexpr uint32_t kResponseCancelled = 1;
// SelectDevices persist_mode: keep the permission until the user revokes it.
constexpr uint32_t kPersistUntilRevoked = 2;

using Results = std::map<std::string, std::string>;

class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e_); }
  sd_bus_error* get() { return &e_; }
  std::string Text(int r) const {
    if (e_.message != nullptr) return e_.message;
    if (e_.name != nullptr) return e_.name;
    return std::strerror(r < 0 ? -r : r);
  }

 private:
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

struct MessageRef {
  sd_bus_message* m = nullptr;
  MessageRef() = default;
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
  ~MessageRef() { sd_bus_message_unref(m); }
};

// Reads an a{sv} of portal results; text, object path and unsigned values are kept (the
// last as decimal), anything else is skipped.
int ReadResults(sd_bus_message* m, Results* out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    const char* contents = nullptr;
    if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
    std::string type = contents != nullptr ? contents : "";
    if (type == "s" || type == "o") {
      const char* v = nullptr;
      if ((r = sd_bus_message_read(m, "v", type.c_str(), &v)) < 0) return r;
      (*out)[key] = v;
    } else if (type == "u") {
      uint32_t v = 0;
      if ((r = sd_bus_message_read(m, "v", "u", &v)) < 0) return r;
      (*out)[key] = std::to_string(v);
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// The object path of a portal Request made with `token` by the connection `unique`
// (":1.42" becomes "1_42").
std::string RequestPath(const char* unique, const std::string& token) {
  std::string sender = unique != nullptr && unique[0] == ':' ? unique + 1 : "";
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

std::string ReadToken(const std::string& path) {
  if (path.empty()) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string token(kMaxTokenBytes, '\0');
  ssize_t n = ::read(fd, token.data(), token.size());
  ::close(fd);
  token.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  return token;
}

// Written beside the target and renamed over it, so that a crash leaves the old token.
void WriteToken(const std::string& path, const std::string& token) {
  if (path.empty()) return;
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

uint64_t NowUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

}  // namespace

std::string ReasonFor(State state) {
  switch (state) {
    case State::kIdle:
      return "remote interaction has not been allowed yet: open Kavora PC and allow it";
    case State::kAsking:
      return "waiting for the desktop's consent to remote interaction";
    case State::kActive:
      return {};
    case State::kRefused:
      return "remote interaction was refused on the desktop";
    case State::kEnded:
      return "the desktop ended remote interaction";
    case State::kUnavailable:
      return "this desktop offers no remote desktop portal (org.freedesktop.portal.RemoteDesktop)";
  }
  return {};
}

class RemoteDesktop::Impl {
 public:
  explicit Impl(std::string address) : address_(std::move(address)) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~Impl() {
    if (thread_.joinable()) {
      thread_.request_stop();
      Wake();
      thread_.join();
    }
    // The thread is gone: its state is ours now. The slots hold the bus too.
    EndSession(State::kIdle, {});
    DropBus();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  SessionStatus GetStatus() const {
    std::lock_guard lock(mu_);
    return status_;
  }

  void SetTokenFile(std::string path) {
    std::lock_guard lock(mu_);
    token_file_ = std::move(path);
  }

  uint64_t AddListener(std::function<void(const SessionStatus&)> listener) {
    std::lock_guard lock(mu_);
    listeners_[++next_listener_] = std::move(listener);
    return next_listener_;
  }

  void RemoveListener(uint64_t id) {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  }

  bool WaitFor(const std::function<bool(const SessionStatus&)>& done,
               std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(status_); });
  }

  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
      }
    }
    Wake();
  }

  // Sends one input event on the session's thread and waits for the portal's answer.
  std::string Notify(std::function<int(sd_bus_message*, const char* session)> args,
                     const char* member) {
    SessionStatus now = GetStatus();
    if (now.state != State::kActive) return now.reason;
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = answer->get_future();
    Post([this, answer, args = std::move(args), member] {
      answer->set_value(NotifyOnThread(args, member));
    });
    if (result.wait_for(kInputWait) != std::future_status::ready) {
      return "the desktop portal did not answer in time";
    }
    return result.get();
  }

  void Begin(bool restore_only) {
    State state = GetStatus().state;
    if (state == State::kAsking || state == State::kActive) return;
    if (!Connect()) return;
    BusError err;
    uint32_t version = 0;
    int r = sd_bus_get_property_trivial(bus_, kPortalService, kPortalPath, kRemoteDesktopInterface,
                                        "version", err.get(), 'u', &version);
    if (r < 0) {
      SetState(State::kUnavailable, ReasonFor(State::kUnavailable));
      return;
    }
    std::string token_file;
    {
      std::lock_guard lock(mu_);
      status_.version = version;
      token_file = token_file_;
    }
    persist_ = version >= 2 && !token_file.empty();
    restore_token_ = persist_ ? ReadToken(token_file) : std::string();
    if (restore_only && restore_token_.empty()) return;
    SetState(State::kAsking, ReasonFor(State::kAsking));
    CreateSession();
  }

  void Close() { EndSession(State::kIdle, ReasonFor(State::kIdle)); }

 private:
  using Next = std::function<void(uint32_t response, const Results& results)>;

  void Wake() {
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  void SetState(State state, std::string reason) {
    std::map<uint64_t, std::function<void(const SessionStatus&)>> listeners;
    SessionStatus now;
    {
      std::lock_guard lock(mu_);
      status_.state = state;
      status_.reason = std::move(reason);
      now = status_;
      listeners = listeners_;
    }
    cv_.notify_all();
    for (const auto& [id, listener] : listeners) listener(now);
  }

  bool Connect() {
    if (bus_ != nullptr) return true;
    int r = 0;
    if (address_.empty()) {
      r = sd_bus_open_user(&bus_);
    } else if ((r = sd_bus_new(&bus_)) >= 0) {
      if ((r = sd_bus_set_address(bus_, address_.c_str())) >= 0 &&
          (r = sd_bus_set_bus_client(bus_, 1)) >= 0) {
        r = sd_bus_start(bus_);
      }
    }
    if (r < 0) {
      bus_ = sd_bus_unref(bus_);
      SetState(State::kUnavailable,
               std::string("no D-Bus session bus for the desktop portal: ") + std::strerror(-r));
      return false;
    }
    // The portal going away ends any session it held.
    sd_bus_match_signal(bus_, &owner_slot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameOwnerChanged", &Impl::OnOwnerChanged, this);
    return true;
  }

  void DropBus() {
    request_slot_ = sd_bus_slot_unref(request_slot_);
    session_slot_ = sd_bus_slot_unref(session_slot_);
    owner_slot_ = sd_bus_slot_unref(owner_slot_);
    bus_ = sd_bus_flush_close_unref(bus_);
    session_.clear();
    request_path_.clear();
  }

  void EndSession(State state, std::string reason) {
    request_slot_ = sd_bus_slot_unref(request_slot_);
    session_slot_ = sd_bus_slot_unref(session_slot_);
    if (bus_ != nullptr && !request_path_.empty()) {
      // Withdraws a consent dialog still on screen.
      sd_bus_call_method(bus_, kPortalService, request_path_.c_str(), kRequestInterface, "Close",
                         nullptr, nullptr, "");
    }
    if (bus_ != nullptr && !session_.empty()) {
      sd_bus_call_method(bus_, kPortalService, session_.c_str(), kSessionInterface, "Close",
                         nullptr, nullptr, "");
    }
    session_.clear();
    request_path_.clear();
    SetState(state, std::move(reason));
  }

  // Calls a RemoteDesktop method whose outcome arrives as a Response signal on a Request
  // object. The match is made before the call so that no answer can be missed.
  void Ask(const char* method, const std::function<int(sd_bus_message*, const char*)>& append,
           Next next) {
    std::string token = "padwire" + std::to_string(++token_counter_);
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus_, &unique);
    std::string path = RequestPath(unique, token);
    request_slot_ = sd_bus_slot_unref(request_slot_);
    int r = sd_bus_match_signal(bus_, &request_slot_, nullptr, path.c_str(), kRequestInterface,
                                "Response", &Impl::OnResponse, this);
    MessageRef call;
    if (r >= 0) {
      r = sd_bus_message_new_method_call(bus_, &call.m, kPortalService, kPortalPath,
                                         kRemoteDesktopInterface, method);
    }
    if (r >= 0) r = append(call.m, token.c_str());
    BusError err;
    if (r >= 0) r = sd_bus_call(bus_, call.m, kCallTimeoutUsec, err.get(), nullptr);
    if (r < 0) {
      EndSession(State::kUnavailable,
                 std::string("the desktop portal refused ") + method + ": " + err.Text(r));
      return;
    }
    request_path_ = path;
    next_ = std::move(next);
  }

  static int OnResponse(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(self);
    uint32_t response = 2;
    Results results;
    if (sd_bus_message_read(m, "u", &response) < 0 || ReadResults(m, &results) < 0) response = 2;
    impl->request_slot_ = sd_bus_slot_unref(impl->request_slot_);
    impl->request_path_.clear();
    Next next = std::exchange(impl->next_, nullptr);
    if (next) impl->Post([next, response, results] { next(response, results); });
    return 0;
  }

  static int OnClosed(sd_bus_message*, void* self, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(self);
    impl->Post([impl] {
      // A refusal closes the session too; only a session in use (or being set up) ends.
      State s = impl->GetStatus().state;
      if (s != State::kActive && s != State::kAsking) return;
      impl->session_.clear();  // already closed: nothing to close
      impl->EndSession(State::kEnded, ReasonFor(State::kEnded));
    });
    return 0;
  }

  static int OnOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (std::strcmp(name, kPortalService) != 0 || old_owner[0] == '\0') return 0;
    auto* impl = static_cast<Impl*>(self);
    impl->Post([impl] {
      State s = impl->GetStatus().state;
      if (s != State::kActive && s != State::kAsking) return;
      impl->session_.clear();
      impl->request_path_.clear();
      impl->EndSession(State::kEnded, ReasonFor(State::kEnded));
    });
    return 0;
  }

  // Whether a Response ends the setting-up; it then records why.
  bool Failed(uint32_t response, const char* step) {
    if (response == 0) return false;
    if (response == kResponseCancelled) {
      EndSession(State::kRefused, ReasonFor(State::kRefused));
    } else {
      EndSession(State::kRefused, std::string("the desktop portal could not ") + step);
    }
    return true;
  }

  void CreateSession() {
    std::string session_token = "padwire_session" + std::to_string(token_counter_ + 1);
    Ask(
        "CreateSession",
        [&](sd_bus_message* m, const char* token) {
          return sd_bus_message_append(m, "a{sv}", 2u, "handle_token", "s", token,
                                       "session_handle_token", "s", session_token.c_str());
        },
        [this](uint32_t response, const Results& results) {
          if (Failed(response, "create a remote desktop session")) return;
          auto it = results.find("session_handle");
          if (it == results.end()) {
            EndSession(State::kRefused, "the desktop portal gave no session");
            return;
          }
          session_ = it->second;
          session_slot_ = sd_bus_slot_unref(session_slot_);
          sd_bus_match_signal(bus_, &session_slot_, nullptr, session_.c_str(), kSessionInterface,
                              "Closed", &Impl::OnClosed, this);
          SelectDevices();
        });
  }

  void SelectDevices() {
    Ask(
        "SelectDevices",
        [this](sd_bus_message* m, const char* token) {
          const uint32_t types = kDeviceKeyboard | kDevicePointer;
          if (!persist_) {
            return sd_bus_message_append(m, "oa{sv}", session_.c_str(), 2u, "handle_token", "s",
                                         token, "types", "u", types);
          }
          if (restore_token_.empty()) {
            return sd_bus_message_append(m, "oa{sv}", session_.c_str(), 3u, "handle_token", "s",
                                         token, "types", "u", types, "persist_mode", "u",
                                         kPersistUntilRevoked);
          }
          return sd_bus_message_append(m, "oa{sv}", session_.c_str(), 4u, "handle_token", "s",
                                       token, "types", "u", types, "persist_mode", "u",
                                       kPersistUntilRevoked, "restore_token", "s",
                                       restore_token_.c_str());
        },
        [this](uint32_t response, const Results&) {
          if (Failed(response, "select the keyboard and pointer")) return;
          Start();
        });
  }

  void Start() {
    Ask(
        "Start",
        [this](sd_bus_message* m, const char* token) {
          // No parent window: the app's window is not exported to the desktop.
          return sd_bus_message_append(m, "osa{sv}", session_.c_str(), "", 1u, "handle_token", "s",
                                       token);
        },
        [this](uint32_t response, const Results& results) {
          if (Failed(response, "start remote interaction")) return;
          auto token = results.find("restore_token");
          if (persist_ && token != results.end()) {
            std::string file;
            {
              std::lock_guard lock(mu_);
              file = token_file_;
            }
            WriteToken(file, token->second);
          }
          SetState(State::kActive, {});
        });
  }

  std::string NotifyOnThread(const std::function<int(sd_bus_message*, const char*)>& args,
                             const char* member) {
    if (GetStatus().state != State::kActive || bus_ == nullptr || session_.empty()) {
      SessionStatus now = GetStatus();
      return now.reason.empty() ? ReasonFor(State::kEnded) : now.reason;
    }
    MessageRef call;
    int r = sd_bus_message_new_method_call(bus_, &call.m, kPortalService, kPortalPath,
                                           kRemoteDesktopInterface, member);
    if (r >= 0) r = args(call.m, session_.c_str());
    BusError err;
    if (r >= 0) r = sd_bus_call(bus_, call.m, kCallTimeoutUsec, err.get(), nullptr);
    if (r < 0) return std::string("the desktop portal refused input: ") + err.Text(r);
    return {};
  }

  void RunTasks() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

  void Run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      RunTasks();
      if (bus_ != nullptr) {
        int r = 0;
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) {
          State s = GetStatus().state;
          DropBus();
          if (s == State::kActive || s == State::kAsking) {
            SetState(State::kEnded, "lost the session bus");
          }
        }
      }
      {
        std::lock_guard lock(mu_);
        if (!tasks_.empty()) continue;
      }
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
      nfds_t count = 1;
      int timeout_ms = -1;
      if (bus_ != nullptr) {
        fds[1] = {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
        count = 2;
        uint64_t until = 0;
        if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
          uint64_t now = NowUsec();
          timeout_ms = until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
        }
      }
      ::poll(fds, count, timeout_ms);
      if (fds[0].revents & POLLIN) {
        uint64_t drained = 0;
        (void)!::read(wake_fd_, &drained, sizeof drained);
      }
    }
  }

  const std::string address_;
  int wake_fd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  SessionStatus status_{State::kIdle, ReasonFor(State::kIdle), 0};
  std::string token_file_;
  std::map<uint64_t, std::function<void(const SessionStatus&)>> listeners_;
  uint64_t next_listener_ = 0;
  std::deque<std::function<void()>> tasks_;
  std::jthread thread_;

  // Owned by the session's thread.
  sd_bus* bus_ = nullptr;
  sd_bus_slot* owner_slot_ = nullptr;
  sd_bus_slot* request_slot_ = nullptr;
  sd_bus_slot* session_slot_ = nullptr;
  std::string request_path_;
  std::string session_;
  Next next_;
  uint64_t token_counter_ = 0;
  bool persist_ = false;
  std::string restore_token_;
};

RemoteDesktop::RemoteDesktop(std::string bus_address)
    : impl_(std::make_unique<Impl>(std::move(bus_address))) {}

RemoteDesktop::~RemoteDesktop() = default;

RemoteDesktop& RemoteDesktop::Process() {
  // Never destroyed: input may still arrive from threads that outlive static destruction.
  static RemoteDesktop* const instance = new RemoteDesktop();
  return *instance;
}

SessionStatus RemoteDesktop::GetStatus() const { return impl_->GetStatus(); }

void RemoteDesktop::SetTokenFile(std::string path) { impl_->SetTokenFile(std::move(path)); }

void RemoteDesktop::Request() {
  impl_->Post([impl = impl_.get()] { impl->Begin(false); });
}

void RemoteDesktop::Restore() {
  impl_->Post([impl = impl_.get()] { impl->Begin(true); });
}

void RemoteDesktop::Close() {
  impl_->Post([impl = impl_.get()] { impl->Close(); });
}

uint64_t RemoteDesktop::AddListener(std::function<void(const SessionStatus&)> listener) {
  return impl_->AddListener(std::move(listener));
}

void RemoteDesktop::RemoveListener(uint64_t id) { impl_->RemoveListener(id); }

bool RemoteDesktop::WaitFor(const std::function<bool(const SessionStatus&)>& done,
                            std::chrono::milliseconds limit) {
  return impl_->WaitFor(done, limit);
}

namespace {

// One Notify call: the session, then the values of `types` after "o".
template <typename... Args>
std::function<int(sd_bus_message*, const char*)> Arguments(const char* types, Args... args) {
  return [types, args...](sd_bus_message* m, const char* session) {
    return sd_bus_message_append(m, types, session, args...);
  };
}

}  // namespace

std::string RemoteDesktop::PointerMotion(double dx, double dy) {
  return impl_->Notify(Arguments("oa{sv}dd", 0u, dx, dy), "NotifyPointerMotion");
}

std::string RemoteDesktop::PointerButton(int32_t button, bool pressed) {
  return impl_->Notify(Arguments("oa{sv}iu", 0u, button, pressed ? 1u : 0u), "NotifyPointerButton");
}

std::string RemoteDesktop::PointerAxis(double dx, double dy) {
  return impl_->Notify(Arguments("oa{sv}dd", 1u, "finish", "b", 1, dx, dy), "NotifyPointerAxis");
}

std::string RemoteDesktop::PointerAxisDiscrete(uint32_t axis, int32_t steps) {
  return impl_->Notify(Arguments("oa{sv}ui", 0u, axis, steps), "NotifyPointerAxisDiscrete");
}

std::string RemoteDesktop::KeyboardKeysym(uint32_t keysym, bool pressed) {
  return impl_->Notify(Arguments("oa{sv}iu", 0u, static_cast<int32_t>(keysym), pressed ? 1u : 0u),
                       "NotifyKeyboardKeysym");
}

std::string RemoteDesktop::KeyboardKeycode(int32_t keycode, bool pressed) {
  return impl_->Notify(Arguments("oa{sv}iu", 0u, keycode, pressed ? 1u : 0u),
                       "NotifyKeyboardKeycode");
}

}  // namespace padwire::core::native::portal
