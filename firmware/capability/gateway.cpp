/*
 * Routes calls, subscriptions and published states between callers and capability providers,
 * checking permissions and JSON types on the way. An owner registers a contract with its provider,
 * Grant gives a caller a set of permissions, and Call, Subscribe and Snapshot then look up the
 * entry and test that set. Publish validates an owner's value, keeps it as the latest state of its
 * topic and pushes it to the subscribers' queues. One mutex in Impl guards the shared maps; Call
 * lets go of it before running the provider, while the demand handler runs with it held.
 */
#include "firmware/capability/gateway.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "firmware/base/json.h"

namespace padwire::capability {
namespace {

using ojson = nlohmann::ordered_json;

CapabilityError Err(const char* code, std::string message) {
  return CapabilityError::Make(code, std::move(message));
}

// nlohmann writes NaN and infinities as null; the wire has no such numbers, so refuse
// them the way a strict encoder does.
std::optional<std::string> NonFinite(const ojson& j) {
  // Walks the tree depth first and returns the complaint for the first non-finite number, so [1,
  // [NaN]] is caught at its inner element.
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isnan(d)) return "json: unsupported value: NaN";
    if (std::isinf(d)) return d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
    return std::nullopt;
  }
  if (j.is_structured()) {
    for (const auto& e : j) {
      if (auto bad = NonFinite(e)) return bad;
    }
  }
  return std::nullopt;
}

// Compact JSON text, or the encoder's complaint. Invalid UTF-8 in a text (a desktop
// entry's name, a track title) becomes U+FFFD as in a standard JSON encoder, rather than
// failing the whole result or state.
CapResult<std::string> Encode(const ojson& j) {
  if (auto bad = NonFinite(j)) return CapabilityError::Plain(*bad);
  try {
    // Indent -1 gives compact text on one line, and false leaves non-ASCII characters as UTF-8
    // instead of escaping them. Publish compares these texts to detect a change, so altering the
    // format affects more than looks.
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return CapabilityError::Plain(std::string("json: ") + e.what());
  }
}

// A null set means that the caller has no grants, and it fails on the first needed name. An empty
// needed list would pass for anybody, but ValidateContract refuses operations without permissions,
// so registered contracts do not bring one here.
bool HoldsAll(const std::set<std::string>* granted, const std::vector<std::string>& needed) {
  for (const auto& p : needed) {
    if (granted == nullptr || !granted->contains(p)) return false;
  }
  return true;
}

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

nlohmann::ordered_json State::ToJson() const {
  ojson v = ParseJsonOrDiscarded<ojson>(value);
  if (v.is_discarded()) v = ojson::object();
  return ojson{{"capability", capability},
               {"topic", topic},
               {"value", std::move(v)},
               {"revision", revision},
               {"captured_at_ms", captured_at_ms}};
}

struct Gateway::Impl {
  struct Entry {
    std::string owner;
    // Shared so that a call checks its request and result without copying the types.
    std::shared_ptr<const Contract> contract;
    // Null while no provider is attached: Call and Subscribe then answer kCapabilityUnavailable,
    // though the contract stays listed and its permissions can be granted.
    std::shared_ptr<Provider> provider;
  };
  struct Sub {
    std::string caller;
    std::string capability;
    std::string topic;
    std::shared_ptr<StateQueue> queue;
  };
  using StateKey = std::pair<std::string, std::string>;  // capability, topic

  mutable std::mutex mu;
  std::map<std::string, Entry> entries;
  std::map<std::string, std::set<std::string>> grants;
  std::map<StateKey, State> states;
  std::map<uint64_t, Sub> subs;
  // Counts up and is not reused, so a late cancel cannot hit a newer subscription.
  uint64_t next_sub = 1;
  // Runs with mu held, so a handler must not call back into the gateway: the mutex is not
  // recursive.
  DemandHandler demand;
  std::function<int64_t()> now_ms;

  // Everything below runs with `mu` held.

  int CountLocked(const std::string& capability) const {
    int n = 0;
    for (const auto& [id, s] : subs) n += s.capability == capability ? 1 : 0;
    return n;
  }

  void DemandLocked(const std::string& capability, int count) const {
    if (demand) demand(capability, count);
  }

  static void CloseQueue(const Sub& s) {
    // Takes out the unread state first, so that it is not left behind in a queue whose subscriber
    // may just have lost the permission.
    s.queue->TryPop();
    s.queue->Close();
  }

  // Closes the subscription; false when it was already gone.
  bool CloseSubLocked(uint64_t id, bool report_demand) {
    auto it = subs.find(id);
    if (it == subs.end()) return false;
    // Moved out and erased before counting, so the reported number leaves this subscription out:
    // closing one of three reports 2.
    Sub s = std::move(it->second);
    subs.erase(it);
    CloseQueue(s);
    if (report_demand) DemandLocked(s.capability, CountLocked(s.capability));
    return true;
  }

  const std::set<std::string>* GrantsLocked(const std::string& caller) const {
    auto it = grants.find(caller);
    return it == grants.end() ? nullptr : &it->second;
  }

  // Turns permission and group names into single permissions, checked against those of all
  // registered contracts. Order of first appearance is kept and repeats are dropped: with a group
  // G of read and write, the input {write, G} gives {write, read}. One unknown name fails the
  // whole list.
  CapResult<std::vector<std::string>> ExpandLocked(const std::vector<std::string>& names) const {
    std::set<std::string> declared;
    std::map<std::string, const std::vector<std::string>*> groups;
    for (const auto& [id, e] : entries) {
      for (const auto& [p, desc] : e.contract->permissions) declared.insert(p);
      for (const auto& [g, members] : e.contract->groups) groups.emplace(g, &members);
    }
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto add = [&](const std::string& p) -> Status {
      if (!declared.contains(p)) return Err(kPermissionDenied, "unknown permission: " + p);
      if (seen.insert(p).second) out.push_back(p);
      return std::nullopt;
    };
    for (const auto& name : names) {
      auto g = groups.find(name);
      if (g != groups.end()) {
        for (const auto& member : *g->second) {
          if (auto err = add(member)) return *err;
        }
      } else if (auto err = add(name)) {
        return *err;
      }
    }
    return out;
  }

  // Unlike the helpers above it takes mu itself, because it is entered from a subscription's
  // cancel function. A second cancel finds no entry and does nothing.
  void CancelSub(uint64_t id) {
    std::lock_guard lock(mu);
    CloseSubLocked(id, true);
  }
};

Gateway::Gateway() : Gateway(Options{}) {}

Gateway::Gateway(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->now_ms = options.now_ms ? std::move(options.now_ms) : WallClockMs;
}

Gateway::~Gateway() {
  // Consumers still reading a queue learn that it ended rather than wait forever.
  std::lock_guard lock(impl_->mu);
  for (auto& [id, s] : impl_->subs) Impl::CloseQueue(s);
  impl_->subs.clear();
  // A cancel running on another thread can keep Impl alive a little longer; it then finds neither
  // its subscription nor a handler to call.
  impl_->demand = nullptr;
}

Status Gateway::Register(const std::string& owner, std::shared_ptr<Provider> provider,
                         const Contract& contract) {
  // Later code leans on this check: Call and Publish look up the types named by methods and topics
  // with at(), which would throw if one were missing.
  if (auto err = ValidateContract(contract)) return err;
  // The added dot lets owner "demo" register "demo.cap" but not "demos.cap". Ids under "core." are
  // kept for the owner "core", which is itself exempt from the prefix rule.
  if (owner != "core" &&
      (!contract.id.starts_with(owner + ".") || contract.id.starts_with("core."))) {
    return Err(kPermissionDenied, "provider namespace mismatch");
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->entries.contains(contract.id)) return Err(kInvalidArguments, "duplicate provider");
  impl_->entries.emplace(contract.id, Impl::Entry{owner, std::make_shared<Contract>(contract),
                                                  std::move(provider)});
  return std::nullopt;
}

// Swaps the provider under an existing contract; grants, subscriptions and states stay. A null
// provider detaches the capability, and calls already under way keep the old one alive through
// their own shared_ptr.
Status Gateway::Attach(const std::string& owner, const std::string& capability,
                       std::shared_ptr<Provider> provider) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->entries.find(capability);
  if (it == impl_->entries.end() || it->second.owner != owner) {
    return Err(kPermissionDenied, "provider ownership mismatch");
  }
  it->second.provider = std::move(provider);
  return std::nullopt;
}

void Gateway::Unregister(const std::string& owner) {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->entries.begin(); it != impl_->entries.end();) {
    if (it->second.owner != owner) {
      ++it;
      continue;
    }
    // A reference to the map key, so the entry must be erased last, after its queues, demand and
    // states are dealt with.
    const std::string& capability = it->first;
    for (auto s = impl_->subs.begin(); s != impl_->subs.end();) {
      if (s->second.capability == capability) {
        Impl::CloseQueue(s->second);
        s = impl_->subs.erase(s);
      } else {
        ++s;
      }
    }
    impl_->DemandLocked(capability, 0);
    for (auto st = impl_->states.begin(); st != impl_->states.end();) {
      st = st->first.first == capability ? impl_->states.erase(st) : std::next(st);
    }
    it = impl_->entries.erase(it);
  }
}

std::vector<Contract> Gateway::Contracts() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Contract> out;
  out.reserve(impl_->entries.size());
  for (const auto& [id, e] : impl_->entries) out.push_back(*e.contract);
  return out;
}

CapResult<std::vector<std::string>> Gateway::Expand(const std::vector<std::string>& names) const {
  std::lock_guard lock(impl_->mu);
  return impl_->ExpandLocked(names);
}

// Replaces the caller's permissions rather than adding to them. The names are expanded first, so
// an unknown one returns an error and leaves the old grants as they were. Subscriptions that the
// new set no longer covers are closed at once.
Status Gateway::Grant(const std::string& caller, const std::vector<std::string>& names) {
  std::lock_guard lock(impl_->mu);
  auto expanded = impl_->ExpandLocked(names);
  if (!expanded.ok()) return expanded.error();
  auto& granted = impl_->grants[caller];
  granted = std::set<std::string>(expanded->begin(), expanded->end());
  // Collected first and closed after the loop, since CloseSubLocked erases from the map being
  // walked.
  std::vector<uint64_t> lost;
  for (const auto& [id, s] : impl_->subs) {
    if (s.caller != caller) continue;
    auto e = impl_->entries.find(s.capability);
    if (e == impl_->entries.end()) {
      lost.push_back(id);
      continue;
    }
    const auto& topics = e->second.contract->topics;
    auto topic = topics.find(s.topic);
    if (topic == topics.end() || !HoldsAll(&granted, topic->second.permissions)) {
      lost.push_back(id);
    }
  }
  for (uint64_t id : lost) impl_->CloseSubLocked(id, true);
  return std::nullopt;
}

void Gateway::Revoke(const std::string& caller) {
  std::lock_guard lock(impl_->mu);
  impl_->grants.erase(caller);
  std::vector<uint64_t> ids;
  for (const auto& [id, s] : impl_->subs) {
    if (s.caller == caller) ids.push_back(id);
  }
  for (uint64_t id : ids) impl_->CloseSubLocked(id, true);
}

std::vector<std::string> Gateway::Granted(const std::string& caller) const {
  std::lock_guard lock(impl_->mu);
  const auto* g = impl_->GrantsLocked(caller);
  return g == nullptr ? std::vector<std::string>{} : std::vector<std::string>(g->begin(), g->end());
}

CapResult<std::string> Gateway::Call(const Deadline& ctx, const std::string& caller,
                                     const std::string& capability, const std::string& method,
                                     const std::string& request) {
  return CallChecked(ctx, caller, capability, method, &request, nullptr);
}

CapResult<std::string> Gateway::CallParsed(const Deadline& ctx, const std::string& caller,
                                           const std::string& capability, const std::string& method,
                                           const nlohmann::json& parsed) {
  return CallChecked(ctx, caller, capability, method, nullptr, &parsed);
}

// Exactly one of `request` (the text) and `parsed` is given; the provider gets the
// request in the form the caller had it.
CapResult<std::string> Gateway::CallChecked(const Deadline& ctx, const std::string& caller,
                                            const std::string& capability,
                                            const std::string& method, const std::string* request,
                                            const nlohmann::json* parsed) {
  // Copies taken under the lock keep provider and contract alive after it is released, even if the
  // owner unregisters meanwhile. The two type pointers point into that contract.
  std::shared_ptr<Provider> provider;
  std::shared_ptr<const Contract> contract;
  const ObjectType* request_type = nullptr;
  const ObjectType* result_type = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->entries.find(capability);
    if (it == impl_->entries.end() || !it->second.provider) {
      return Err(kCapabilityUnavailable, capability);
    }
    contract = it->second.contract;
    auto m = contract->methods.find(method);
    if (m == contract->methods.end()) return Err(kInvalidArguments, "unknown method");
    if (!HoldsAll(impl_->GrantsLocked(caller), m->second.permissions)) {
      return Err(kPermissionDenied, capability + "." + method);
    }
    provider = it->second.provider;
    request_type = &contract->types.at(m->second.request);
    result_type = &contract->types.at(m->second.result);
  }
  // From here on mu is free, so a slow provider does not hold up other callers and may itself
  // publish during the call.
  const TypeTable& types = contract->types;

  static const std::string kEmptyRequest = "{}";
  // An empty request text counts as "{}", so a method whose request type requires nothing can be
  // called without a body. The static string gives the reference something that outlives this
  // statement.
  const std::string& body = request == nullptr || request->empty() ? kEmptyRequest : *request;
  if (auto err = parsed ? ValidateParsedValue(*request_type, *parsed, types)
                        : ValidateValue(*request_type, body, types)) {
    return *err;
  }
  // Checked after validation, so a bad request is reported as such even when the deadline has
  // passed.
  if (ctx.Done()) return Err(kTimeout, ctx.Err().message());

  CapResult<ResultValue> result = request != nullptr ? provider->Call(ctx, method, body)
                                                     : provider->CallParsed(ctx, method, *parsed);
  if (!result.ok()) return result.error().AsCapability();

  // A provider that returns no value is treated as if it had returned an empty object, which still
  // has to fit the result type.
  std::string encoded = "{}";
  if (result->has_value()) {
    auto enc = Encode(**result);
    if (!enc.ok()) return Err(kProviderFailed, enc.error().message);
    encoded = std::move(enc).value();
  }
  // A result that breaks the contract is the provider's fault, so the code changes: a missing
  // field dx becomes kProviderFailed with "invalid result: invalid_arguments: missing dx".
  if (auto err = ValidateValue(*result_type, encoded, types)) {
    return Err(kProviderFailed, "invalid result: " + err->Text());
  }
  return encoded;
}

CapResult<Subscription> Gateway::Subscribe(const std::string& caller,
                                           const std::string& capability,
                                           const std::string& topic) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->entries.find(capability);
  if (it == impl_->entries.end() || !it->second.provider) {
    return Err(kCapabilityUnavailable, capability);
  }
  auto t = it->second.contract->topics.find(topic);
  if (t == it->second.contract->topics.end()) return Err(kInvalidArguments, "unknown topic");
  if (!HoldsAll(impl_->GrantsLocked(caller), t->second.permissions)) {
    return Err(kPermissionDenied, topic);
  }
  int held = 0;
  for (const auto& [id, s] : impl_->subs) held += s.caller == caller ? 1 : 0;
  if (held >= kMaxSubscriptionsPerCaller) {
    return Err(kInvalidArguments, "subscription limit reached");
  }

  // Has room for one state, the latest. A state published earlier goes in at once, and as mu is
  // held no publication can slip in between this and the entry in subs.
  auto queue = std::make_shared<StateQueue>(1);
  auto st = impl_->states.find({capability, topic});
  if (st != impl_->states.end()) queue->TryPush(st->second);
  uint64_t id = impl_->next_sub++;
  impl_->subs.emplace(id, Impl::Sub{caller, capability, topic, queue});
  impl_->DemandLocked(capability, impl_->CountLocked(capability));

  // A strong pointer here would keep Impl alive as long as somebody holds the subscription; with a
  // weak one, cancel does nothing after the gateway is destroyed.
  std::weak_ptr<Impl> weak = impl_;
  Subscription sub;
  sub.queue = std::move(queue);
  sub.cancel = [weak, id] {
    if (auto impl = weak.lock()) impl->CancelSub(id);
  };
  return sub;
}

// Needs the same permissions as Subscribe but no attached provider, so the last published state
// stays readable after a detach.
CapResult<State> Gateway::Snapshot(const std::string& caller, const std::string& capability,
                                   const std::string& topic) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->entries.find(capability);
  if (it == impl_->entries.end()) return Err(kCapabilityUnavailable, capability);
  auto t = it->second.contract->topics.find(topic);
  if (t == it->second.contract->topics.end()) return Err(kInvalidArguments, "unknown topic");
  if (!HoldsAll(impl_->GrantsLocked(caller), t->second.permissions)) {
    return Err(kPermissionDenied, topic);
  }
  auto st = impl_->states.find({capability, topic});
  if (st == impl_->states.end()) {
    return Err(kCapabilityUnavailable, capability + "/" + topic + " has no snapshot");
  }
  return st->second;
}

Status Gateway::Publish(const std::string& owner, const std::string& capability,
                        const std::string& topic, const nlohmann::ordered_json& value) {
  auto encoded = Encode(value);
  if (!encoded.ok()) return encoded.error();

  std::lock_guard lock(impl_->mu);
  auto it = impl_->entries.find(capability);
  if (it == impl_->entries.end() || it->second.owner != owner) {
    return Err(kPermissionDenied, "not capability owner");
  }
  const Contract& contract = *it->second.contract;
  auto t = contract.topics.find(topic);
  if (t == contract.topics.end()) return Err(kInvalidArguments, "unknown topic");
  if (auto err = ValidateValue(contract.types.at(t->second.type), *encoded, contract.types)) {
    return err;
  }

  auto& slot = impl_->states[{capability, topic}];
  // The same text again is no change: no new revision, time stamp or push. The comparison is on
  // text, so 1 and 1.0, or the same keys in another order, count as different.
  if (slot.revision != 0 && slot.value == *encoded) return std::nullopt;
  slot = State{capability, topic, std::move(encoded).value(), slot.revision + 1,
               impl_->now_ms()};
  // A slow subscriber skips states: if revisions 1 to 3 come before it reads, it gets 3 alone.
  for (const auto& [id, s] : impl_->subs) {
    if (s.capability != capability || s.topic != topic) continue;
    // Only holders of the lock put, so after the discard there is always room.
    s.queue->TryPop();
    s.queue->TryPush(slot);
  }
  return std::nullopt;
}

void Gateway::SetDemandHandler(DemandHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->demand = std::move(handler);
  // Tells the new handler the current count of each registered capability, zeros included, so it
  // need not have seen earlier changes.
  for (const auto& [id, e] : impl_->entries) {
    impl_->DemandLocked(id, impl_->CountLocked(id));
  }
}

}  // namespace padwire::capability
