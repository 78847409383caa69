#include "firmware/core/native/portal/remote_desktop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace padwire::core::native::portal {
namespace {

constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";
constexpr char kSessionInterface[] = "org.freedesktop.portal.Session";
constexpr char kBackendPrefix[] = "org.freedesktop.impl.portal.desktop.";
constexpr uint64_t kCallTimeoutUsec = 5'000'000;
// An input call not answered within the phone's capability deadline is late: the portal
// has stalled, and what it holds down must be released rather than left to chance.
constexpr auto kDefaultInputReply = std::chrono::seconds(3);
// The desktop's dialog is the user's to answer; one left open this long is given up, and
// the user can ask again.
constexpr auto kDefaultAskLimit = std::chrono::minutes(2);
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

// A message sent without waiting for (or wanting) its reply; for calls made while a
// session ends, which nothing may wait on.
void SendNoReply(sd_bus* bus, sd_bus_message* m) {
  if (m == nullptr) return;
  sd_bus_message_set_expect_reply(m, 0);
  sd_bus_send(bus, m, nullptr);
}

// The backend that serves RemoteDesktop among those on the bus ("gnome" for
// org.freedesktop.impl.portal.desktop.gnome): the one the desktop names in
// XDG_CURRENT_DESKTOP, else the first that is not the GTK backend (which has no
// RemoteDesktop).
std::string ChooseDesktop(const std::vector<std::string>& backends, const char* current) {
  std::string wanted;
  for (const char* c = current; c != nullptr && *c != '\0'; ++c) {
    wanted.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
  }
  std::string first;
  for (const std::string& b : backends) {
    if (!wanted.empty() && wanted.find(b) != std::string::npos) return b;
    if (first.empty() && b != "gtk") first = b;
  }
  return first;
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

  void SetParentWindow(std::string parent) {
    std::lock_guard lock(mu_);
    parent_window_ = std::move(parent);
  }

  void SetLimits(std::chrono::milliseconds ask, std::chrono::milliseconds input_reply) {
    {
      std::lock_guard lock(mu_);
      ask_limit_ = ask;
      input_reply_ = input_reply;
    }
    Wake();  // an ask under way follows the new limit at once
  }

  void SetAnswerHook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    answer_hook_ = std::move(hook);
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

  // Queues the events for the session's thread; never waits for the bus.
  std::string Send(const std::vector<InputEvent>& events) {
    {
      std::lock_guard lock(mu_);
      if (status_.state != State::kActive) return status_.reason;
      if (!MakeRoom(events.size())) {
        // Motion that finds no room is dropped; buttons and keys are refused together, so
        // that no press goes without its release.
        if (std::all_of(events.begin(), events.end(), IsMotion)) return {};
        return "too much input is waiting for the desktop portal";
      }
      for (const InputEvent& e : events) Queue(e);
    }
    Wake();
    return {};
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
    asked_at_usec_ = NowUsec();
    SetState(State::kAsking, ReasonFor(State::kAsking));
    CreateSession();
  }

  void Close() { EndSession(State::kIdle, ReasonFor(State::kIdle)); }

 private:
  using Next = std::function<void(uint32_t response, const Results& results)>;

  // How a desktop's portal backend reads NotifyPointerAxis, as factors from our convention
  // (positive scrolls the content down and right) to the values it expects. Measured with a
  // portal session of our own on each desktop: GNOME (mutter 43, xdg-desktop-portal-gnome)
  // reads dy = +10 as a scroll down, as the portal documents; KDE Plasma 5.27
  // (xdg-desktop-portal-kde) reads it as a scroll up, since its backend negates the vertical
  // value on its way to KWin's fake input. That backend passes the horizontal value through:
  // dx = +10 scrolls right on both desktops (measured), so only the vertical sign differs.
  // Other backends are taken to follow the documented convention.
  struct AxisConvention {
    double x = 1;
    double y = 1;
    const char* why = "";
  };

  static AxisConvention AxisConventionOf(std::string_view desktop) {
    if (desktop == "kde") return {1, -1, "the vertical sign turned, as KDE's backend reads it"};
    return {1, 1, "the portal's documented signs"};
  }

  static bool IsMotion(const InputEvent& e) {
    return e.kind == InputEvent::Kind::kMotion || e.kind == InputEvent::Kind::kAxis;
  }

  // With mu_ held: whether `count` more events fit, dropping waiting motion (oldest
  // first) to make room.
  bool MakeRoom(size_t count) {
    while (input_.size() + count > kMaxQueuedInput) {
      auto motion = std::find_if(input_.begin(), input_.end(), IsMotion);
      if (motion == input_.end()) return false;
      input_.erase(motion);
    }
    return true;
  }

  // With mu_ held: queues one event, summing it into a motion or scroll waiting right
  // before it (the portal then gets one call for what piled up during the last one).
  void Queue(const InputEvent& e) {
    if (IsMotion(e) && !input_.empty() && input_.back().kind == e.kind) {
      input_.back().dx += e.dx;
      input_.back().dy += e.dy;
      return;
    }
    input_.push_back(e);
  }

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
      status_.desktop = desktop_;
      // Input queued for a session that is no longer active is not sent.
      if (state != State::kActive) input_.clear();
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
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
    // The portal, or the backend that holds the desktop's side of the session, leaving the
    // bus ends the session; xdg-desktop-portal 1.16 sends no Closed when its backend goes.
    // Only those names wake this thread.
    sd_bus_add_match(bus_, &owner_slot_,
                     "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                     "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                     "arg0='org.freedesktop.portal.Desktop'",
                     &Impl::OnOwnerChanged, this);
    sd_bus_add_match(bus_, &backend_owner_slot_,
                     "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                     "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                     "arg0namespace='org.freedesktop.impl.portal.desktop'",
                     &Impl::OnOwnerChanged, this);
    return true;
  }

  void DropBus() {
    request_slot_ = sd_bus_slot_unref(request_slot_);
    ask_call_slot_ = sd_bus_slot_unref(ask_call_slot_);
    session_slot_ = sd_bus_slot_unref(session_slot_);
    input_slot_ = sd_bus_slot_unref(input_slot_);
    owner_slot_ = sd_bus_slot_unref(owner_slot_);
    backend_owner_slot_ = sd_bus_slot_unref(backend_owner_slot_);
    bus_ = sd_bus_flush_close_unref(bus_);
    session_.clear();
    request_path_.clear();
    held_.clear();
    releasing_.reset();
  }

  // Closes a Request or Session object of the portal without waiting for the reply.
  void CloseObject(const std::string& path, const char* interface) {
    if (bus_ == nullptr || path.empty()) return;
    MessageRef call;
    if (sd_bus_message_new_method_call(bus_, &call.m, kPortalService, path.c_str(), interface,
                                       "Close") >= 0) {
      SendNoReply(bus_, call.m);
    }
  }

  // Ends the session without waiting on the portal: what it holds down is released
  // (latest first), a dialog still on screen withdrawn and the session closed, each sent
  // without waiting for a reply.
  void EndSession(State state, std::string reason) {
    request_slot_ = sd_bus_slot_unref(request_slot_);
    ask_call_slot_ = sd_bus_slot_unref(ask_call_slot_);
    session_slot_ = sd_bus_slot_unref(session_slot_);
    input_slot_ = sd_bus_slot_unref(input_slot_);
    next_ = nullptr;
    // An answer already read, whose step waits among the tasks, now belongs to no session.
    ++generation_;
    SetState(state, std::move(reason));
    if (bus_ != nullptr) {
      if (!session_.empty()) {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
          InputEvent release = *it;
          release.pressed = false;
          MessageRef call;
          if (NewInputCall(release, &call.m) >= 0) SendNoReply(bus_, call.m);
        }
      }
      CloseObject(request_path_, kRequestInterface);
      CloseObject(session_, kSessionInterface);
      sd_bus_flush(bus_);
    }
    held_.clear();
    releasing_.reset();
    session_.clear();
    request_path_.clear();
    desktop_.clear();
  }

  // Subscribes to the Response of the Request object at `path`.
  int MatchResponse(const std::string& path) {
    request_slot_ = sd_bus_slot_unref(request_slot_);
    request_path_ = path;
    return sd_bus_match_signal(bus_, &request_slot_, kPortalService, path.c_str(),
                               kRequestInterface, "Response", &Impl::OnResponse, this);
  }

  // Calls a RemoteDesktop method whose outcome arrives as a Response signal on a Request
  // object. The match on the expected object is made before the call so that no answer
  // can be missed; the call's reply names the object, which is followed where it differs
  // (portals before 0.9). Nothing waits: the reply and the Response come to callbacks.
  // False when the call could not be made (the session has then ended).
  bool Ask(const char* method, const std::function<int(sd_bus_message*, const char*)>& append,
           Next next) {
    std::string token = "padwire" + std::to_string(++token_counter_);
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus_, &unique);
    ask_call_slot_ = sd_bus_slot_unref(ask_call_slot_);
    int r = MatchResponse(RequestPath(unique, token));
    MessageRef call;
    if (r >= 0) {
      r = sd_bus_message_new_method_call(bus_, &call.m, kPortalService, kPortalPath,
                                         kRemoteDesktopInterface, method);
    }
    if (r >= 0) r = append(call.m, token.c_str());
    if (r >= 0) {
      r = sd_bus_call_async(bus_, &ask_call_slot_, call.m, &Impl::OnAskReply, this,
                            kCallTimeoutUsec);
    }
    if (r < 0) {
      EndSession(State::kUnavailable,
                 std::string("the desktop portal refused ") + method + ": " + std::strerror(-r));
      return false;
    }
    asked_ = method;
    next_ = std::move(next);
    return true;
  }

  static int OnAskReply(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(self);
    impl->ask_call_slot_ = sd_bus_slot_unref(impl->ask_call_slot_);
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      impl->EndSession(State::kUnavailable, std::string("the desktop portal refused ") +
                                                impl->asked_ + ": " +
                                                (e->message != nullptr ? e->message : e->name));
      return 0;
    }
    const char* handle = nullptr;
    if (sd_bus_message_read(m, "o", &handle) >= 0 && handle != nullptr &&
        impl->request_path_ != handle) {
      impl->MatchResponse(handle);
    }
    return 0;
  }

  static int OnResponse(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(self);
    const char* path = sd_bus_message_get_path(m);
    if (path == nullptr || impl->request_path_ != path) return 0;
    uint32_t response = 2;
    Results results;
    if (sd_bus_message_read(m, "u", &response) < 0 || ReadResults(m, &results) < 0) response = 2;
    impl->request_slot_ = sd_bus_slot_unref(impl->request_slot_);
    impl->request_path_.clear();
    Next next = std::exchange(impl->next_, nullptr);
    if (!next) return 0;
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(impl->mu_);
      hook = impl->answer_hook_;
    }
    if (hook) hook(impl->asked_);
    // The step runs as a task, after any Close() or end of the session queued before it:
    // the answer counts only for the session it was read in.
    impl->Post([impl, next, response, results, generation = impl->generation_] {
      if (generation == impl->generation_) {
        next(response, results);
      } else {
        impl->DropStaleAnswer(response, results);
      }
    });
    return 0;
  }

  // The answer to a step of a session that has ended since (the user's Close, the ask
  // limit, the desktop): it starts nothing. A session object it names is closed on the
  // portal, and a new restore token is kept, being the desktop's consent all the same.
  void DropStaleAnswer(uint32_t response, const Results& results) {
    if (response != 0 || bus_ == nullptr) return;
    if (auto it = results.find("session_handle"); it != results.end()) {
      CloseObject(it->second, kSessionInterface);
      sd_bus_flush(bus_);
    }
    KeepToken(results);
  }

  static int OnClosed(sd_bus_message*, void* self, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(self);
    impl->Post([impl] {
      // A refusal closes the session too; only a session in use (or being set up) ends.
      State s = impl->GetStatus().state;
      if (s != State::kActive && s != State::kAsking) return;
      impl->session_.clear();  // already closed: nothing to close or release
      impl->EndSession(State::kEnded, ReasonFor(State::kEnded));
    });
    return 0;
  }

  static int OnOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (old_owner == nullptr || old_owner[0] == '\0') return 0;
    auto* impl = static_cast<Impl*>(self);
    impl->Post([impl, name = std::string(name)] {
      State s = impl->GetStatus().state;
      if (s != State::kActive && s != State::kAsking) return;
      const bool portal = name == kPortalService;
      if (!portal && (impl->desktop_.empty() || name != kBackendPrefix + impl->desktop_)) return;
      if (portal) {
        impl->session_.clear();
        impl->request_path_.clear();
      }
      impl->EndSession(State::kEnded, ReasonFor(State::kEnded) + " (" + name + " left the bus)");
    });
    return 0;
  }

  // Whether a Response ends the setting-up; it then records why.
  bool Failed(uint32_t response, const char* step) {
    if (response == 0) return false;
    if (response == kResponseCancelled) {
      // A refusal also ends a kept consent.
      if (persist_) ForgetToken();
      EndSession(State::kRefused, ReasonFor(State::kRefused));
    } else {
      EndSession(State::kRefused, std::string("the desktop portal could not ") + step);
    }
    return true;
  }

  // The backend now serving the session, chosen afresh for each session: it decides the
  // axis convention and whose leaving the bus ends the session. A backend that cannot be
  // found leaves the documented convention, never the one of an earlier session.
  void FindDesktop() {
    desktop_ = FindBackend();
    axis_ = AxisConventionOf(desktop_);
  }

  // The backend's short name ("gnome"), or empty after logging why none is known.
  std::string FindBackend() {
    MessageRef reply;
    BusError err;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListNames", err.get(), &reply.m, "");
    std::vector<std::string> backends;
    if (r >= 0 && (r = sd_bus_message_enter_container(reply.m, 'a', "s")) >= 0) {
      const char* name = nullptr;
      const size_t prefix = std::strlen(kBackendPrefix);
      while ((r = sd_bus_message_read(reply.m, "s", &name)) > 0) {
        if (std::strncmp(name, kBackendPrefix, prefix) == 0) backends.emplace_back(name + prefix);
      }
    }
    std::string desktop;
    if (r < 0) {
      std::fprintf(stderr,
                   "padwire portal: the names on the bus cannot be listed (%s): the session's "
                   "backend is not known; scrolling uses %s\n",
                   err.Text(r).c_str(), AxisConventionOf({}).why);
    } else if ((desktop = ChooseDesktop(backends, std::getenv("XDG_CURRENT_DESKTOP"))).empty()) {
      std::fprintf(stderr,
                   "padwire portal: no %s* backend is on the bus: scrolling uses %s\n",
                   kBackendPrefix, AxisConventionOf({}).why);
    } else {
      std::fprintf(stderr, "padwire portal: the session's backend is %s%s: scrolling uses %s\n",
                   kBackendPrefix, desktop.c_str(), AxisConventionOf(desktop).why);
    }
    return desktop;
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
          sd_bus_match_signal(bus_, &session_slot_, kPortalService, session_.c_str(),
                              kSessionInterface, "Closed", &Impl::OnClosed, this);
          FindDesktop();
          SelectDevices();
        });
  }

  void SelectDevices() {
    const bool spends_token = persist_ && !restore_token_.empty();
    const bool asked = Ask(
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
    // A restore token serves one restore: once sent it is spent, whether or not Start
    // gives a new one, and sent again it would make the next start ask the user.
    if (asked && spends_token) ForgetToken();
  }

  void Start() {
    std::string parent;
    {
      std::lock_guard lock(mu_);
      parent = parent_window_;
    }
    Ask(
        "Start",
        [this, &parent](sd_bus_message* m, const char* token) {
          return sd_bus_message_append(m, "osa{sv}", session_.c_str(), parent.c_str(), 1u,
                                       "handle_token", "s", token);
        },
        [this](uint32_t response, const Results& results) {
          if (Failed(response, "start remote interaction")) return;
          KeepToken(results);
          SetState(State::kActive, {});
        });
  }

  std::string TokenFile() const {
    std::lock_guard lock(mu_);
    return token_file_;
  }

  // Keeps the restore token a Start answer carries (version 2 and later).
  void KeepToken(const Results& results) {
    auto token = results.find("restore_token");
    if (persist_ && token != results.end()) WriteToken(TokenFile(), token->second);
  }

  void ForgetToken() {
    restore_token_.clear();
    const std::string file = TokenFile();
    if (!file.empty()) ::unlink(file.c_str());
  }

  // A Notify call of the session for one event, in the backend's axis convention.
  int NewInputCall(const InputEvent& e, sd_bus_message** out) {
    using Kind = InputEvent::Kind;
    static constexpr const char* kMembers[] = {"NotifyPointerMotion", "NotifyPointerButton",
                                               "NotifyPointerAxis", "NotifyKeyboardKeysym"};
    int r = sd_bus_message_new_method_call(bus_, out, kPortalService, kPortalPath,
                                           kRemoteDesktopInterface,
                                           kMembers[static_cast<size_t>(e.kind)]);
    if (r < 0) return r;
    const char* session = session_.c_str();
    switch (e.kind) {
      case Kind::kMotion:
        return sd_bus_message_append(*out, "oa{sv}dd", session, 0u, e.dx, e.dy);
      case Kind::kAxis:
        // Ended by the finish flag, so that no kinetic scrolling runs on.
        return sd_bus_message_append(*out, "oa{sv}dd", session, 1u, "finish", "b", 1,
                                     e.dx * axis_.x, e.dy * axis_.y);
      case Kind::kButton:
      case Kind::kKeysym:
        return sd_bus_message_append(*out, "oa{sv}iu", session, 0u, e.code, e.pressed ? 1u : 0u);
    }
    return -EINVAL;
  }

  // Keeps what is held down: a button or key counts as pressed once its press is sent (a
  // press whose call fails may still have reached the desktop), and as let go only once
  // the portal took its release. What a failed call leaves counted is released when the
  // session ends.
  void Track(const InputEvent& e) {
    auto same = [&](const InputEvent& h) { return h.kind == e.kind && h.code == e.code; };
    auto it = std::find_if(held_.begin(), held_.end(), same);
    if (e.pressed && it == held_.end()) held_.push_back(e);
    if (!e.pressed && it != held_.end()) held_.erase(it);
  }

  // Sends the next queued event unless a call is in flight; its reply sends the one after.
  void PumpInput() {
    while (input_slot_ == nullptr && bus_ != nullptr && !session_.empty()) {
      InputEvent e;
      std::chrono::milliseconds reply_limit;
      {
        std::lock_guard lock(mu_);
        if (input_.empty() || status_.state != State::kActive) return;
        e = input_.front();
        input_.pop_front();
        reply_limit = input_reply_;
      }
      if (IsMotion(e) && e.dx == 0 && e.dy == 0) continue;
      MessageRef call;
      int r = NewInputCall(e, &call.m);
      if (r >= 0) {
        r = sd_bus_call_async(bus_, &input_slot_, call.m, &Impl::OnInputReply, this,
                              static_cast<uint64_t>(reply_limit.count()) * 1000);
      }
      if (r < 0) {
        FailInput(std::strerror(-r));
        return;
      }
      if (IsMotion(e)) continue;
      if (e.pressed) {
        Track(e);
      } else {
        releasing_ = e;
      }
    }
  }

  static int OnInputReply(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(self);
    impl->input_slot_ = sd_bus_slot_unref(impl->input_slot_);
    std::optional<InputEvent> release = std::exchange(impl->releasing_, std::nullopt);
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      impl->FailInput(e->message != nullptr ? e->message : e->name);
    } else {
      if (release) impl->Track(*release);
      impl->PumpInput();
    }
    return 0;
  }

  // An input call that failed or came too late: the desktop is taken to have ended the
  // session, and what it holds down is released.
  void FailInput(const std::string& why) {
    std::fprintf(stderr, "padwire portal: an input call failed (%s); remote interaction ends\n",
                 why.c_str());
    EndSession(State::kEnded, ReasonFor(State::kEnded) + " (the desktop portal failed an input " +
                                  "call: " + why + ")");
  }

  // An unanswered dialog is given up: the state from which the user can ask again.
  void CheckAskLimit() {
    if (GetStatus().state != State::kAsking || NowUsec() < AskDeadlineUsec()) return;
    EndSession(State::kIdle, kReasonUnanswered);
  }

  // When the ask started last gives up, by the limit now in force.
  uint64_t AskDeadlineUsec() const {
    std::lock_guard lock(mu_);
    return asked_at_usec_ + static_cast<uint64_t>(ask_limit_.count()) * 1000;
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
      CheckAskLimit();
      PumpInput();
      {
        std::lock_guard lock(mu_);
        if (!tasks_.empty()) continue;
      }
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
      nfds_t count = 1;
      uint64_t until = UINT64_MAX;
      if (GetStatus().state == State::kAsking) until = AskDeadlineUsec();
      if (bus_ != nullptr) {
        fds[1] = {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
        count = 2;
        uint64_t bus_until = UINT64_MAX;
        if (sd_bus_get_timeout(bus_, &bus_until) >= 0) until = std::min(until, bus_until);
      }
      int timeout_ms = -1;
      if (until != UINT64_MAX) {
        uint64_t now = NowUsec();
        timeout_ms = until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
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
  SessionStatus status_{State::kIdle, ReasonFor(State::kIdle), 0, {}};
  std::string token_file_;
  std::string parent_window_;
  std::chrono::milliseconds ask_limit_ = kDefaultAskLimit;
  std::chrono::milliseconds input_reply_ = kDefaultInputReply;
  std::map<uint64_t, std::function<void(const SessionStatus&)>> listeners_;
  uint64_t next_listener_ = 0;
  std::deque<std::function<void()>> tasks_;
  std::deque<InputEvent> input_;
  std::function<void(const std::string&)> answer_hook_;
  std::jthread thread_;

  // Owned by the session's thread.
  sd_bus* bus_ = nullptr;
  sd_bus_slot* owner_slot_ = nullptr;
  sd_bus_slot* backend_owner_slot_ = nullptr;
  sd_bus_slot* request_slot_ = nullptr;
  sd_bus_slot* ask_call_slot_ = nullptr;
  sd_bus_slot* session_slot_ = nullptr;
  sd_bus_slot* input_slot_ = nullptr;  // the input call in flight
  std::string request_path_;
  std::string session_;
  std::string desktop_;
  AxisConvention axis_;
  std::vector<InputEvent> held_;  // buttons and keys pressed and not let go, in order
  std::optional<InputEvent> releasing_;  // a release whose call is in flight
  uint64_t generation_ = 0;              // advanced each time a session ends
  const char* asked_ = "";
  uint64_t asked_at_usec_ = 0;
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

void RemoteDesktop::SetParentWindow(std::string parent) {
  impl_->SetParentWindow(std::move(parent));
}

void RemoteDesktop::SetLimits(std::chrono::milliseconds ask,
                              std::chrono::milliseconds input_reply) {
  impl_->SetLimits(ask, input_reply);
}

void RemoteDesktop::SetAnswerHook(std::function<void(const std::string&)> hook) {
  impl_->SetAnswerHook(std::move(hook));
}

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

std::string RemoteDesktop::Send(const std::vector<InputEvent>& events) {
  return impl_->Send(events);
}

}  // namespace padwire::core::native::portal
