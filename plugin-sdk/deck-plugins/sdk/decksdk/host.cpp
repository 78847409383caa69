#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <semaphore>
#include <thread>
#include <vector>

#include "plugin-sdk/deck-plugins/sdk/decksdk/decksdk.h"
#include "plugin-sdk/deck-plugins/sdk/decksdk/line_reader.h"

namespace decksdk {

using nlohmann::json;
using nlohmann::ordered_json;

// Held by the host's shared state, so not in an unnamed namespace.
namespace internal {

// One subscription's newest undelivered state and the task that hands it on.
struct Subscription {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> value;
  bool closed = false;
  std::function<void(const std::string&)> callback;
  std::jthread forwarder;

  void Put(std::string v) {
    {
      std::lock_guard lock(mu);
      value = std::move(v);  // newest wins
    }
    cv.notify_one();
  }

  void Forward() {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return closed || value.has_value(); });
      if (closed) return;
      std::string v = std::move(*value);
      value.reset();
      lock.unlock();
      callback(v);
    }
  }

  // Ends the forwarder; from inside the callback it cannot be joined, so it is let go.
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
    if (!forwarder.joinable()) return;
    if (forwarder.get_id() == std::this_thread::get_id()) {
      forwarder.detach();
    } else {
      forwarder.join();
    }
  }
};

}  // namespace internal

using internal::Subscription;

struct Host::Shared : std::enable_shared_from_this<Host::Shared> {
  HostOptions options;
  int out_fd = -1;
  std::mutex write_mu;

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<std::optional<Request>>> pending;
  std::map<std::string, std::shared_ptr<Subscription>> subscriptions;
  std::map<std::string, Provider> providers;
  bool done = false;
  std::atomic<uint64_t> seq{0};

  std::string NextId() { return "plugin-" + std::to_string(seq.fetch_add(1) + 1); }

  Status Send(const ordered_json& value) {
    std::string line = EncodeLine(value);
    std::lock_guard lock(write_mu);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(out_fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return CapabilityError::Plain(std::string("write: ") + std::strerror(errno));
      p += n;
      left -= static_cast<size_t>(n);
    }
    return std::nullopt;
  }

  CapResult<Request> Exchange(const Deadline& ctx, Request req) {
    Deadline limited = ctx.Within(options.exchange_limit);
    if (req.ipc_id.empty()) req.ipc_id = NextId();
    const std::string id = req.ipc_id;
    auto slot = std::make_shared<std::optional<Request>>();
    {
      std::lock_guard lock(mu);
      pending[id] = slot;
    }
    if (Status err = Send(RequestJSON(req))) {
      std::lock_guard lock(mu);
      pending.erase(id);
      return *err;
    }
    // A cancelled deadline wakes the wait below; the wake takes the lock, so it cannot
    // fall between the wait's check and its sleep.
    Deadline::CancelWatch watch = limited.OnCancel([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu);
        self->cv.notify_all();
      }
    });
    std::unique_lock lock(mu);
    std::optional<CapResult<Request>> result;
    bool timed_out = false;
    while (!result && !timed_out) {
      if (slot->has_value()) {
        Request& reply = **slot;
        if (reply.error.empty()) {
          result.emplace(std::move(reply));
        } else {
          result.emplace(CapabilityError::FromWire(reply.code, reply.error));
        }
      } else if (done) {
        result.emplace(CapabilityError::Make("provider_failed", "host disconnected"));
      } else if (limited.Done()) {
        timed_out = true;
      } else {
        if (limited.HasDeadline()) {
          cv.wait_until(lock, limited.When());
        } else {
          cv.wait(lock);
        }
      }
    }
    pending.erase(id);
    lock.unlock();
    if (timed_out) {
      Request cancel;
      cancel.op = "capability.cancel";
      cancel.action = id;
      (void)Send(RequestJSON(cancel));
      return CapabilityError::Make("timeout", limited.Err().message());
    }
    return std::move(*result);
  }

  void DeliverResult(Request line) {
    std::lock_guard lock(mu);
    auto it = pending.find(line.ipc_id);
    if (it == pending.end() || it->second->has_value()) return;
    *it->second = std::move(line);
    cv.notify_all();
  }

  void DeliverState(const Request& line) {
    std::shared_ptr<Subscription> sub;
    {
      std::lock_guard lock(mu);
      auto it = subscriptions.find(line.ipc_id);
      if (it == subscriptions.end()) return;
      sub = it->second;
    }
    // The line's value is the topic state record; the subscriber gets its inner value.
    if (!line.value.has_value() || !line.value->is_object()) return;
    auto inner = line.value->find("value");
    sub->Put(inner == line.value->end() ? "null" : inner->dump());
  }

  void RaiseDone() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }

  std::shared_ptr<Subscription> TakeSubscription(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = subscriptions.find(id);
    if (it == subscriptions.end()) return nullptr;
    auto sub = it->second;
    subscriptions.erase(it);
    return sub;
  }

  void Unsubscribe(const std::string& id) {
    auto sub = TakeSubscription(id);
    if (!sub) return;
    // The host's answer is not awaited: a cancel must not block its caller.
    Request req;
    req.ipc_id = NextId();
    req.op = "capability.unsubscribe";
    req.action = id;
    (void)Send(RequestJSON(req));
    sub->Close();
  }
};

Host::Host(int in_fd, int out_fd, HostOptions options)
    : shared_(std::make_shared<Shared>()), in_fd_(in_fd) {
  shared_->options = options;
  shared_->out_fd = out_fd;
}

Host::~Host() {
  std::map<std::string, std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(shared_->mu);
    subs.swap(shared_->subscriptions);
  }
  for (auto& [id, sub] : subs) sub->Close();
}

CapResult<json> Host::Call(const Deadline& ctx, const std::string& capability,
                           const std::string& method, const ordered_json& request) {
  Request req;
  req.op = "capability.call";
  req.capability = capability;
  req.action = method;
  req.payload = json(request);
  auto reply = shared_->Exchange(ctx.Within(shared_->options.call_limit), std::move(req));
  if (!reply.ok()) return reply.error();
  return reply->value.value_or(json());
}

CapResult<std::function<void()>> Host::Subscribe(
    const Deadline& ctx, const std::string& capability, const std::string& topic,
    std::function<void(const std::string& value)> on_state) {
  auto sub = std::make_shared<Subscription>();
  sub->callback = std::move(on_state);
  const std::string id = shared_->NextId();
  // The slot is in place before the request leaves, so a state that overtakes the
  // answer is kept.
  {
    std::lock_guard lock(shared_->mu);
    shared_->subscriptions[id] = sub;
  }
  sub->forwarder = std::jthread([sub] { sub->Forward(); });
  Request req;
  req.ipc_id = id;
  req.op = "capability.subscribe";
  req.capability = capability;
  req.topic = topic;
  auto reply = shared_->Exchange(ctx.Within(shared_->options.call_limit), std::move(req));
  if (!reply.ok()) {
    if (auto taken = shared_->TakeSubscription(id)) taken->Close();
    return reply.error();
  }
  std::weak_ptr<Shared> weak = shared_;
  return std::function<void()>([weak, id] {
    if (auto s = weak.lock()) s->Unsubscribe(id);
  });
}

void Host::RegisterProvider(const std::string& capability, Provider provider) {
  std::lock_guard lock(shared_->mu);
  shared_->providers[capability] = std::move(provider);
}

namespace {

// "ack": false asks for no reply; a catalog is always answered.
bool WantsReply(const Request& req) { return req.op == "catalog" || req.ack != false; }

Status ErrorOf(const std::exception& e) { return CapabilityError::Plain(e.what()); }

void HandleRequest(Plugin* plugin, Host::Shared& s, const Request& req) {
  Response resp;
  resp.op = "ok";
  resp.ipc_id = req.ipc_id;
  Status err;
  try {
    if (req.op == "poll") {
      if (auto* poller = dynamic_cast<Poller*>(plugin)) err = poller->Poll();
    } else if (req.op == "invoke") {
      err = plugin->Invoke(req.type, req.action, RawText(req.body), RawText(req.payload));
    } else if (req.op == "catalog") {
      resp.buttons = plugin->Catalog();
    } else if (req.op == "capability.invoke") {
      Provider provider;
      {
        std::lock_guard lock(s.mu);
        auto it = s.providers.find(req.capability);
        if (it != s.providers.end()) provider = it->second;
      }
      if (provider) {
        // A fresh limit: nothing the host sent bounds a provider's run.
        auto value =
            provider(Deadline::After(s.options.call_limit), req.action, RawText(req.payload));
        if (value.ok()) {
          resp.value = std::move(*value);
        } else {
          err = value.error();
        }
      } else {
        err = CapabilityError::Make("capability_unavailable", req.capability);
      }
    } else {
      err = CapabilityError::Make("invalid_arguments", "unknown op");
    }
  } catch (const std::exception& e) {
    err = ErrorOf(e);
  } catch (...) {
    // Anything else thrown would end the whole process from this worker.
    err = CapabilityError::Plain("unknown exception");
  }
  if (err) {
    resp.op = "error";
    resp.error = err->Text();
    resp.code = err->IsCapability() ? err->code : "provider_failed";
  }
  if (WantsReply(req)) (void)s.Send(ResponseJSON(resp));
}

// The host's requests are read and handled by one pool of threads, one of which at a
// time reads the input. The reader of a request handles it itself and hands the reading
// to another free thread, so a request reaches its handler without a thread hand-over.
// One thread always stays free to read: answers to the plugin's own calls keep arriving
// while every handler waits for them.
class RequestLoop {
 public:
  RequestLoop(Plugin* plugin, Host::Shared& shared, int in_fd)
      : plugin_(plugin),
        shared_(shared),
        reader_(in_fd),
        handlers_(std::max(shared.options.workers, 1)),
        backlog_limit_(std::max<size_t>(shared.options.queue, 1)) {}

  // Requests wait in the backlog until the plugin's Init has returned.
  void SetReady() {
    std::lock_guard lock(mu_);
    ready_ = true;
    WakeAllLocked();
  }

  // The number of threads that run Serve: one more than may handle requests at once.
  int Threads() const { return handlers_ + 1; }

  // One thread's share of the work; returns once the input has ended and every request
  // read before the end is handled.
  void Serve() {
    Waiter me;
    std::unique_lock lock(mu_);
    for (;;) {
      if (ready_ && !backlog_.empty() && handling_ < handlers_ && (reading_ || closed_)) {
        Request req = std::move(backlog_.front());
        backlog_.pop_front();
        // After the input's end, the threads waiting for the backlog to drain may go.
        if (closed_ && backlog_.empty()) WakeAllLocked();
        Handle(lock, req);
      } else if (!reading_ && !closed_) {
        reading_ = true;
        if (ready_ && !backlog_.empty() && handling_ < handlers_) WakeOneLocked();
        Read(lock);
      } else if (closed_ && backlog_.empty()) {
        return;
      } else {
        idle_.push_back(&me);
        lock.unlock();
        me.wake.acquire();
        lock.lock();
      }
    }
  }

 private:
  // Reads lines while holding the reading turn, until it hands the turn on to handle a
  // request or the input ends. Called and returns with the lock held.
  void Read(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      lock.unlock();
      std::optional<std::string> line = reader_.Next();
      std::optional<Request> req;
      if (line) req = DecodeRequest(*line);
      if (req && req->op == "capability.result") {
        shared_.DeliverResult(std::move(*req));
        req.reset();
      } else if (req && req->op == "capability.state") {
        shared_.DeliverState(*req);
        req.reset();
      }
      lock.lock();
      if (!line) {
        reading_ = false;
        closed_ = true;
        WakeAllLocked();
        lock.unlock();
        shared_.RaiseDone();
        lock.lock();
        return;
      }
      if (!req) continue;
      if (ready_ && backlog_.empty() && handling_ < handlers_) {
        // Another thread is free (there are handlers_ + 1): it takes the turn.
        reading_ = false;
        Handle(lock, *req, TakeIdleLocked());
        return;
      }
      if (backlog_.size() < backlog_limit_) {
        backlog_.push_back(std::move(*req));
        if (ready_ && handling_ < handlers_) WakeOneLocked();
        continue;
      }
      // The reader never waits for a handler: it must stay free to deliver the answers
      // those handlers may be waiting for.
      if (!WantsReply(*req)) continue;
      lock.unlock();
      Response busy;
      busy.op = "error";
      busy.ipc_id = req->ipc_id;
      busy.code = "provider_failed";
      busy.error = "provider_failed: plugin request queue full";
      (void)shared_.Send(ResponseJSON(busy));
      lock.lock();
    }
  }

  struct Waiter {
    std::binary_semaphore wake{0};
  };

  // Each taken waiter is released exactly once; it stays alive until it has acquired.
  Waiter* TakeIdleLocked() {
    if (idle_.empty()) return nullptr;
    Waiter* w = idle_.back();
    idle_.pop_back();
    return w;
  }
  void WakeOneLocked() {
    if (Waiter* w = TakeIdleLocked()) w->wake.release();
  }
  void WakeAllLocked() {
    for (Waiter* w : idle_) w->wake.release();
    idle_.clear();
  }

  // `next`, if any, is woken once the lock is let go, so that it does not wait for the
  // lock at once.
  void Handle(std::unique_lock<std::mutex>& lock, const Request& req, Waiter* next = nullptr) {
    ++handling_;
    lock.unlock();
    if (next != nullptr) next->wake.release();
    HandleRequest(plugin_, shared_, req);
    lock.lock();
    --handling_;
  }

  Plugin* const plugin_;
  Host::Shared& shared_;
  LineReader reader_;  // used only by the thread holding the reading turn
  const int handlers_;
  const size_t backlog_limit_;

  std::mutex mu_;
  // Threads with nothing to do, the one that waited least on top: the thread woken next
  // is the one whose stack and processor are still warm.
  std::vector<Waiter*> idle_;
  std::deque<Request> backlog_;
  int handling_ = 0;
  bool reading_ = false;
  bool ready_ = false;
  bool closed_ = false;
};

}  // namespace

void RunWithHost(Plugin* plugin, Host& host) {
  if (plugin == nullptr) {
    std::fputs("nil plugin\n", stderr);
    std::exit(1);
  }
  Host::Shared& s = *host.shared_;
  RequestLoop loop(plugin, s, host.in_fd_);

  std::jthread init_task([&] {
    if (auto* init = dynamic_cast<Initializer*>(plugin)) {
      try {
        init->Init(host);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "init: %s\n", e.what());
      } catch (...) {
        std::fputs("init: unknown exception\n", stderr);
      }
    }
    loop.SetReady();
  });
  std::vector<std::jthread> threads;
  for (int i = 1; i < loop.Threads(); ++i) threads.emplace_back([&] { loop.Serve(); });
  loop.Serve();
  for (auto& t : threads) t.join();
  init_task.join();
}

int Run(Plugin* plugin) {
  std::signal(SIGPIPE, SIG_IGN);
  Host host(STDIN_FILENO, STDOUT_FILENO);
  RunWithHost(plugin, host);
  return 0;
}

}  // namespace decksdk
