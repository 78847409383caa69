// The capability gateway: the broker between callers ("phone:<id>", "plugin:<id>") and
// capability providers (owner "core" or a plugin id). It checks every call and
// subscription against the caller's grants, validates requests, results and published
// states against the contracts, keeps the latest state of every topic and delivers it
// to subscribers newest-wins.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/base/bounded_queue.h"
#include "firmware/base/deadline.h"
#include "firmware/capability/capability_error.h"
#include "firmware/capability/contract.h"

namespace padwire::capability {

// A provider's result: any JSON object, or nothing (encoded as "{}").
using ResultValue = std::optional<nlohmann::ordered_json>;

class Provider {
 public:
  virtual ~Provider() = default;
  // `request` is the JSON text of the request, already validated by the gateway.
  // Providers honour `ctx` themselves; the gateway does not watch it during the call.
  virtual CapResult<ResultValue> Call(const Deadline& ctx, const std::string& method,
                                      const std::string& request) = 0;
  // The same call for a request the caller has parsed already; a provider that reads
  // the text gets it written out compactly.
  virtual CapResult<ResultValue> CallParsed(const Deadline& ctx, const std::string& method,
                                            const nlohmann::json& request) {
    return Call(ctx, method, request.dump());
  }
};

using ProviderFn =
    std::function<CapResult<ResultValue>(const Deadline&, const std::string&, const std::string&)>;

// A plain function as a provider.
class ProviderFunc : public Provider {
 public:
  explicit ProviderFunc(ProviderFn fn) : fn_(std::move(fn)) {}
  CapResult<ResultValue> Call(const Deadline& ctx, const std::string& method,
                              const std::string& request) override {
    return fn_(ctx, method, request);
  }

 private:
  ProviderFn fn_;
};

inline std::shared_ptr<Provider> MakeProvider(ProviderFn fn) {
  return std::make_shared<ProviderFunc>(std::move(fn));
}

// A provider for code inside the library: `Remote` serves the gateway (JSON request),
// `Local` serves in-process callers with a typed request record held in a std::any.
class InProcessProvider : public Provider {
 public:
  using RemoteFn = ProviderFn;
  using LocalFn =
      std::function<CapResult<std::any>(const Deadline&, const std::string&, const std::any&)>;
  // The gateway's entry for a parsed request; without it the request is written out
  // for `Remote`.
  using ParsedFn = std::function<CapResult<ResultValue>(const Deadline&, const std::string&,
                                                        const nlohmann::json&)>;

  InProcessProvider(RemoteFn remote, LocalFn local, ParsedFn parsed = nullptr)
      : remote_(std::move(remote)), local_(std::move(local)), parsed_(std::move(parsed)) {}

  CapResult<ResultValue> Call(const Deadline& ctx, const std::string& method,
                              const std::string& request) override {
    return remote_(ctx, method, request);
  }
  CapResult<ResultValue> CallParsed(const Deadline& ctx, const std::string& method,
                                    const nlohmann::json& request) override {
    if (!parsed_) return Provider::CallParsed(ctx, method, request);
    return parsed_(ctx, method, request);
  }
  CapResult<std::any> CallTyped(const Deadline& ctx, const std::string& method,
                                const std::any& request) {
    return local_(ctx, method, request);
  }

 private:
  RemoteFn remote_;
  LocalFn local_;
  ParsedFn parsed_;
};

// The latest published value of one topic.
struct State {
  std::string capability;
  std::string topic;
  std::string value;  // compact JSON text of the state object
  uint64_t revision = 0;
  int64_t captured_at_ms = 0;

  // {"capability", "topic", "value", "revision", "captured_at_ms"}, value as JSON.
  nlohmann::ordered_json ToJson() const;
  bool operator==(const State&) const = default;
};

// A subscription's delivery queue holds at most one state: the newest. It is closed
// when the subscription ends (cancelled, permission lost, caller revoked, capability
// unregistered); read it until Pop()/PopFor() reports it closed and drained.
using StateQueue = BoundedQueue<State>;

struct Subscription {
  std::shared_ptr<StateQueue> queue;
  // Ends the subscription; idempotent and safe after the gateway is gone.
  std::function<void()> cancel;
};

// Called with (capability id, number of open subscriptions to it), under the gateway's
// lock: it must only post work (start or stop a poll job) and never call the gateway,
// run a poll job or wait for one.
using DemandHandler = std::function<void(const std::string& capability, int count)>;

class Gateway {
 public:
  struct Options {
    // Wall-clock milliseconds since the Unix epoch for captured_at_ms.
    std::function<int64_t()> now_ms;
  };

  Gateway();
  explicit Gateway(Options options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Owner "core" may register any valid id; any other owner only ids starting with
  // "<owner>." and never "core.". `provider` may be null (attached later).
  Status Register(const std::string& owner, std::shared_ptr<Provider> provider,
                  const Contract& contract);
  Status Attach(const std::string& owner, const std::string& capability,
                std::shared_ptr<Provider> provider);
  // Removes every capability of `owner`, closing their subscriptions (demand 0 each)
  // and forgetting their states.
  void Unregister(const std::string& owner);
  std::vector<Contract> Contracts() const;

  // Permission and group names to permissions, first occurrence order kept.
  CapResult<std::vector<std::string>> Expand(const std::vector<std::string>& names) const;
  // Replaces the caller's grants; closes its subscriptions that lost permission.
  Status Grant(const std::string& caller, const std::vector<std::string>& names);
  // Removes the caller's grants and closes all of its subscriptions.
  void Revoke(const std::string& caller);
  // Permissions currently granted to `caller` (sorted); empty when none.
  std::vector<std::string> Granted(const std::string& caller) const;

  // Returns the encoded result (a JSON object text). An empty request counts as "{}".
  CapResult<std::string> Call(const Deadline& ctx, const std::string& caller,
                              const std::string& capability, const std::string& method,
                              const std::string& request);
  // Call for a caller that holds only the parsed request (an empty object for none): a
  // provider that reads text gets it written out once, compactly.
  CapResult<std::string> CallParsed(const Deadline& ctx, const std::string& caller,
                                    const std::string& capability, const std::string& method,
                                    const nlohmann::json& parsed);
  // At most 128 open subscriptions per caller. A stored state is queued at once.
  CapResult<Subscription> Subscribe(const std::string& caller, const std::string& capability,
                                    const std::string& topic);
  CapResult<State> Snapshot(const std::string& caller, const std::string& capability,
                            const std::string& topic);
  // The value must encode to an object valid against the topic's type. A value whose
  // bytes equal the stored ones changes nothing and delivers nothing.
  Status Publish(const std::string& owner, const std::string& capability,
                 const std::string& topic, const nlohmann::ordered_json& value);
  // Replaces the handler and calls it at once for every registered capability.
  void SetDemandHandler(DemandHandler handler);

  static constexpr int kMaxSubscriptionsPerCaller = 128;

 private:
  CapResult<std::string> CallChecked(const Deadline& ctx, const std::string& caller,
                                     const std::string& capability, const std::string& method,
                                     const std::string* request, const nlohmann::json* parsed);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace padwire::capability
