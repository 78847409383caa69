// The plugin SDK: a plugin program hands Run one value that implements Plugin, and the
// SDK serves the host's requests on standard input and output until the input closes.
// The plugin reaches the host's capabilities through Host, which is also the Transport
// of the typed capability clients.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/base/deadline.h"
#include "firmware/capability/capability_error.h"
#include "plugin-sdk/capabilities/generated/transport.h"
#include "plugin-sdk/deck-plugins/sdk/decksdk/messages.h"

namespace decksdk {

using padwire::Deadline;
using CapabilityError = padwire::capability::CapabilityError;
using Status = padwire::capability::Status;
template <typename T>
using CapResult = padwire::capability::CapResult<T>;

class Host;

// Every plugin. Invoke gets "body" and "payload" as raw JSON text, empty when absent.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::vector<Button> Catalog() = 0;
  virtual Status Invoke(const std::string& type, const std::string& action,
                        const std::string& body, const std::string& payload) = 0;
};

// Optional: runs once before any request is handled; may call the host.
class Initializer {
 public:
  virtual ~Initializer() = default;
  virtual void Init(Host& host) = 0;
};

// Optional: answers the host's "poll".
class Poller {
 public:
  virtual ~Poller() = default;
  virtual Status Poll() = 0;
};

// Serves one capability that the plugin provides: (deadline, method, raw JSON payload).
using Provider = std::function<CapResult<nlohmann::json>(
    const Deadline& ctx, const std::string& method, const std::string& payload)>;

struct HostOptions {
  // Limit of one Call and of a provider's run.
  std::chrono::milliseconds call_limit{3000};
  // Limit of any request the plugin sends and waits for.
  std::chrono::milliseconds exchange_limit{4000};
  // Host requests are handled by this many workers; a burst beyond the queue is refused
  // with an error reply instead of starting unbounded tasks.
  int workers = 32;
  size_t queue = 256;
};

class Host : public padwire::capabilities::Transport {
 public:
  // Reads requests from `in_fd` and writes replies to `out_fd`; owns neither.
  Host(int in_fd, int out_fd, HostOptions options = {});
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // "capability.call": the request record goes out as "payload"; the reply's "value"
  // comes back.
  CapResult<nlohmann::json> Call(const Deadline& ctx, const std::string& capability,
                                 const std::string& method,
                                 const nlohmann::ordered_json& request) override;
  // "capability.subscribe"; each delivered state's inner value reaches `on_state` on a
  // task of this subscription, newest first when the callback is slow. The returned
  // function unsubscribes.
  CapResult<std::function<void()>> Subscribe(
      const Deadline& ctx, const std::string& capability, const std::string& topic,
      std::function<void(const std::string& value)> on_state) override;

  // Serves "capability.invoke" for `capability` (replaces an earlier provider).
  void RegisterProvider(const std::string& capability, Provider provider);

  struct Shared;

 private:
  friend void RunWithHost(Plugin* plugin, Host& host);
  std::shared_ptr<Shared> shared_;
  int in_fd_;
};

// Serves the plugin over standard input and output until the input ends.
int Run(Plugin* plugin);
// The same over the host's streams. A null plugin ends the program with "nil plugin".
void RunWithHost(Plugin* plugin, Host& host);

}  // namespace decksdk
