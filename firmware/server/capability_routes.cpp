// The phone's capability calls and subscriptions, routed to the capability gateway as
// caller "phone:<device id>", and the demand handler that keeps the poll jobs running
// while somebody follows a capability that needs polling.
#include <map>
#include <set>
#include <utility>

#include "firmware/server/body.h"
#include "firmware/logging/logging.h"
#include "firmware/server/server.h"

namespace padwire::server {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr auto kCapabilityDeadline = std::chrono::seconds(3);
constexpr char kMediaCapability[] = "core.media";
constexpr char kMediaJob[] = "core:media";

// The body of "capability.call", "capability.subscribe" and "capability.unsubscribe".
struct CapabilityRequest {
  std::string capability;
  std::string action;
  std::string topic;
  std::string request_id;
  Json payload = Json::object();  // the payload as read; {} when absent
  bool ack = true;
};

Result<CapabilityRequest> ReadCapabilityRequest(std::string_view body) {
  Result<Json> doc = ReadBody(body, "capability");
  if (!doc.ok()) return doc.error();
  CapabilityRequest req;
  for (auto [key, out] :
       {std::pair{"capability", &req.capability}, std::pair{"action", &req.action},
        std::pair{"topic", &req.topic}, std::pair{"request_id", &req.request_id}}) {
    if (Error err = ReadField(*doc, key, out)) return err;
  }
  if (auto it = doc->find("payload"); it != doc->end() && !it->is_null()) {
    req.payload = std::move(*it);
  }
  if (Error err = ReadField(*doc, "ack", &req.ack)) return err;
  return req;
}

// {"request_id", "value", "error"} with the encoded value spliced in as it stands rather
// than parsed and written again; "value" and "error" only when there is one.
std::string ResultBody(const std::string& request_id, const std::string& value,
                       const std::optional<capability::CapabilityError>& failure) {
  std::string body = "{\"request_id\":";
  body += protocol::MustBodyJSON(OrderedJson(request_id));
  if (!value.empty()) body.append(",\"value\":").append(value);
  if (failure) body.append(",\"error\":").append(protocol::MustBodyJSON(failure->ToJson()));
  body.push_back('}');
  return body;
}

// The text for the debug line as a JSON string: in double quotes, with JSON's escapes.
std::string Quote(const std::string& s) { return Json(s).dump(); }

}  // namespace

Error Server::OnCapability(const transport::UdpAddr& addr, bool via_dtls,
                           const protocol::Envelope& env) {
  if (!via_dtls) {
    return capability::CapabilityError::Make(capability::kPermissionDenied, "DTLS required")
        .ToError();
  }
  if (Error err = AuthorizeSession(addr, env)) return err;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (!dtls_conn_) return Error("dtls not ready");
    gen = dtls_gen_;
  }
  auto req = ReadCapabilityRequest(env.body);
  if (!req.ok()) return req.error();
  // Pointer and keyboard calls are answered at once; others may wait on a plugin or a
  // system service.
  if (req->capability != "core.pointer" && req->capability != "core.keyboard" &&
      MovesOffReadingTask()) {
    return Error();
  }

  const std::string caller = "phone:" + env.device_id;
  Deadline deadline = Deadline::After(kCapabilityDeadline);
  std::string value;  // the gateway's encoded result: compact, valid, an object
  std::optional<capability::CapabilityError> failure;

  if (env.type == "capability.call") {
    auto result =
        capabilities_->CallParsed(deadline, caller, req->capability, req->action, req->payload);
    if (result.ok()) {
      value = std::move(result).value();
    } else {
      failure = result.error();
    }
  } else if (env.type == "capability.subscribe") {
    const std::string key = caller + "/" + req->request_id;
    auto sub = capabilities_->Subscribe(caller, req->capability, req->topic);
    if (!sub.ok()) {
      failure = sub.error();
    } else {
      std::lock_guard subs(cap_subs_mu_);
      bool current;
      {
        std::lock_guard lock(mu_);
        current = dtls_gen_ == gen && dtls_conn_ != nullptr;
      }
      // The channel this request came on closed while the gateway subscribed: its
      // clearing has already run, so keeping the subscription would outlive the channel.
      if (!current) {
        sub->cancel();
        return Error("dtls channel closed");
      }
      if (auto it = cap_subs_.find(key); it != cap_subs_.end()) it->second();
      cap_subs_[key] = sub->cancel;
      // The forwarder starts before the result goes out, so the current state may reach
      // the phone ahead of the subscribe's result.
      auto queue = sub->queue;
      auto cancel = sub->cancel;
      bool started =
          cap_forwarders_.Start([this, queue, cancel, gen, addr, caller, device_id = env.device_id,
                              capability = req->capability, topic = req->topic,
                              request_id = req->request_id](std::stop_token stop) {
            std::stop_callback on_stop(stop, cancel);
            while (auto state = queue->Pop()) {
              // Still entitled to it (permission, capability) and still on the same channel.
              if (!capabilities_->Snapshot(caller, capability, topic).ok()) break;
              OrderedJson body = {{"request_id", request_id}, {"state", state->ToJson()}};
              if (PushOnChannel(gen, addr, "capability.state", device_id, body)) {
                std::lock_guard lock(mu_);
                if (dtls_gen_ != gen) break;
              }
            }
            cancel();
          });
      if (!started) {
        cap_subs_.erase(key);
        cancel();
        return Error("server stopping");
      }
    }
  } else {  // "capability.unsubscribe"
    const std::string key = caller + "/" + req->request_id;
    std::lock_guard subs(cap_subs_mu_);
    if (auto it = cap_subs_.find(key); it != cap_subs_.end()) {
      it->second();
      cap_subs_.erase(it);
    }
  }

  if (cfg_.debug && req->capability == "core.pointer") {
    logging::Printf("[server] pointer action=%s result=%s", Quote(req->action).c_str(),
                    failure ? failure->AsCapability().Text().c_str() : "<nil>");
  }
  if (!req->ack) return Error();
  // Only on the channel the request came on: it may have closed, or passed to the next
  // phone, while the provider ran.
  return PushTextOnChannel(gen, addr, "capability.result", env.device_id,
                           ResultBody(req->request_id, value, failure));
}

void Server::ClearCapabilitySubscriptions() {
  std::lock_guard lock(cap_subs_mu_);
  for (auto& [key, cancel] : cap_subs_) cancel();
  cap_subs_.clear();
}

capability::DemandHandler NewDemandHandler(std::shared_ptr<poll::Scheduler> poller,
                                           core::Services core,
                                           std::vector<PluginPollJob> plugins) {
  struct DemandState {
    std::vector<PluginPollJob> plugins;
    std::map<std::string, size_t> owner;  // capability id -> index in plugins
    std::map<std::string, int> demand;    // capability id -> subscriber count
    std::set<std::string> active;         // "core.media" and "plugin:<id>"
  };
  auto state = std::make_shared<DemandState>();
  for (size_t i = 0; i < plugins.size(); ++i) {
    for (const auto& cap : plugins[i].capabilities) state->owner[cap] = i;  // later wins
  }
  state->plugins = std::move(plugins);

  return [state, poller, core](const std::string& capability, int count) {
    if (capability == kMediaCapability) {
      bool active = state->active.count(kMediaCapability) > 0;
      if (count > 0 && !active) {
        poller->RegisterResult(kMediaJob, "normal", /*run_now=*/true,
                               [core](const Deadline& ctx) -> Error {
                                 if (auto err = core.Refresh(ctx)) return err->ToError();
                                 return Error();
                               });
        state->active.insert(kMediaCapability);
      } else if (count == 0 && active) {
        poller->Unregister(kMediaJob);
        state->active.erase(kMediaCapability);
      }
      return;
    }
    auto owner = state->owner.find(capability);
    if (owner == state->owner.end()) return;
    const PluginPollJob& plugin = state->plugins[owner->second];
    state->demand[capability] = count;
    int sum = 0;
    for (const auto& [cap, index] : state->owner) {
      if (index == owner->second) sum += state->demand[cap];
    }
    const std::string name = "plugin:" + plugin.plugin_id;
    bool active = state->active.count(name) > 0;
    if (sum > 0 && !active) {
      if (plugin.tier != "low" && plugin.tier != "normal" && plugin.tier != "high") return;
      if (!plugin.job) return;
      poller->RegisterResult(name, plugin.tier, /*run_now=*/true, plugin.job);
      state->active.insert(name);
    } else if (sum == 0 && active) {
      poller->Unregister(name);
      state->active.erase(name);
    }
  };
}

void Server::ConfigureCapabilityPolling(std::vector<PluginPollJob> plugins) {
  capabilities_->SetDemandHandler(NewDemandHandler(poller_, core_, std::move(plugins)));
}

}  // namespace padwire::server
