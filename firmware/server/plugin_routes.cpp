// The phone's plugin commands, the plugin catalog push, and the plugin processes that
// the server loads, watches, reloads and stops.
#include <set>
#include <utility>

#include "firmware/logging/logging.h"
#include "firmware/plugin/loader/loader.h"
#include "firmware/server/body.h"
#include "firmware/server/server.h"

namespace padwire::server {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Upper limit handed to Route in OnPluginRoute. That call runs on the receive task, so raising
// this value also lengthens the time one slow plugin can hold up the phone.
constexpr auto kCommandDeadline = std::chrono::seconds(3);
// How often an exit monitor looks up from its wait to see whether the server stops.
constexpr auto kMonitorCheck = std::chrono::milliseconds(250);

// An empty plugin_id or action is not a parse error; OnPluginRoute checks for it so that the phone
// still gets a result naming the problem.
struct PluginCommandBody {
  std::string plugin_id;
  std::string action;
  std::string request_id;
  std::string payload;  // raw JSON; empty when absent
  // False means the phone wants no result for a routed command. A command without plugin_id or
  // action is answered before this flag is looked at.
  bool ack = true;
};

Result<PluginCommandBody> ReadPluginCommand(std::string_view body) {
  Result<Json> doc = ReadBody(body, "plugin command");
  if (!doc.ok()) return doc.error();
  PluginCommandBody cmd;
  for (auto [key, out] : {std::pair{"plugin_id", &cmd.plugin_id}, std::pair{"action", &cmd.action},
                          std::pair{"request_id", &cmd.request_id}}) {
    if (Error err = ReadField(*doc, key, out)) return err;
  }
  // dump() writes the value back as JSON text, so a string payload keeps its quotes and an
  // explicit null becomes the text null, not an empty string.
  if (auto it = doc->find("payload"); it != doc->end()) cmd.payload = it->dump();
  if (Error err = ReadField(*doc, "ack", &cmd.ack)) return err;
  return cmd;
}

// Empty fields are left out, while ok is present in every result. A success for plugin "clock",
// action "start" and no request id gives plugin_id, action, ok, in that order, because
// ordered_json keeps insertion order.
OrderedJson CommandResult(const PluginCommandBody& cmd, bool ok, const std::string& error) {
  OrderedJson body = {{"plugin_id", cmd.plugin_id}};
  if (!cmd.action.empty()) body["action"] = cmd.action;
  if (!cmd.request_id.empty()) body["request_id"] = cmd.request_id;
  body["ok"] = ok;
  if (!error.empty()) body["error"] = error;
  return body;
}

std::string PollJobName(const std::string& plugin_id) { return "plugin:" + plugin_id; }
// Same text as PollJobName, but this one names the plugin towards capabilities_, not the poller.
std::string Caller(const std::string& plugin_id) { return "plugin:" + plugin_id; }

}  // namespace

Error Server::OnPluginRoute(const transport::UdpAddr& addr, bool via_dtls,
                            const protocol::Envelope& env) {
  if (!via_dtls) return Error("plugin route requires DTLS");
  if (Error err = AuthorizeSession(addr, env)) return err;
  // The result goes only to the channel the command came on, never to a later phone's.
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (!dtls_conn_) return Error("dtls not ready");
    gen = dtls_gen_;
  }
  auto cmd = ReadPluginCommand(env.body);
  if (!cmd.ok()) return cmd.error();
  if (cmd->plugin_id.empty() || cmd->action.empty()) {
    return PushOnChannel(gen, addr, "plugin.command.result", env.device_id,
                         CommandResult(*cmd, false, "plugin_id and action are required"));
  }

  std::shared_ptr<plugin::Host> host;
  {
    // Copying the pointer keeps the host alive while mu_ is free again, so a Route call of up to
    // three seconds does not block everything else that needs the lock.
    std::lock_guard lock(mu_);
    host = plugins_;
  }
  plugin::Invoke message{plugin::kTypePluginCommand,
                         cmd->plugin_id,
                         cmd->action,
                         cmd->request_id,
                         env.body,
                         cmd->payload};
  // Runs on the receive task: the phone's next message waits for this plugin.
  Error routed = host ? host->Route(Deadline::After(kCommandDeadline), message)
                      : Error::Format("unknown plugin: %s", cmd->plugin_id.c_str());
  // Returning here drops a routing error as well as a success, and also skips the RunNow below.
  if (!cmd->ack) return Error();
  if (routed) {
    return PushOnChannel(gen, addr, "plugin.command.result", env.device_id,
                         CommandResult(*cmd, false, routed.message()));
  }
  // The plugin's state may have changed; its poll job refreshes what subscribers see.
  poller_->RunNow(PollJobName(cmd->plugin_id));
  return PushOnChannel(gen, addr, "plugin.command.result", env.device_id,
                       CommandResult(*cmd, true, ""));
}

// Without a host the phone still gets a catalog, with an empty plugins array. The lock covers only
// the pointer copy, not the catalog building or the push.
Error Server::PushCatalog(const transport::UdpAddr& addr, const std::string& device_id) {
  std::shared_ptr<plugin::Host> host;
  {
    std::lock_guard lock(mu_);
    host = plugins_;
  }
  OrderedJson plugins = OrderedJson::array();
  if (host) {
    for (const auto& entry : host->Catalog()) plugins.push_back(entry.ToJson());
  }
  // Only ever over the authenticated channel: the catalog describes the desktop.
  return PushEnv(addr, "plugin.catalog", device_id, "", /*via_dtls=*/true,
                 {{"plugins", std::move(plugins)}});
}

Error Server::ReloadPlugins() {
  Error scan;
  {
    // Held for the whole stop and load, then released before PushCatalog, which takes mu_ itself.
    std::lock_guard lock(mu_);
    if (!running_) return Error("server not running");
    scan = LoadSidecarsLocked();
  }
  // The phone learns that the plugins went away even when the scan failed.
  session::Endpoint client = session_->ClientEndpoint();
  if (!client.found) return scan;
  {
    // Before the channel proof the phone gets the catalog from the accept task.
    std::lock_guard lock(mu_);
    if (!dtls_conn_) return scan;
  }
  if (Error err = PushCatalog(client.addr, client.device_id)) {
    // A scan error outranks a push error: if both happen, the caller sees only the scan's.
    return scan ? scan : Error::Wrap("push plugin catalog", err);
  }
  return scan;
}

// Cuts a plugin off from polling, routing and capabilities, but neither stops it nor takes it out
// of sidecars_; callers do both. For id "clock", Revoke gets "plugin:clock" while Unregister gets
// the bare "clock".
void Server::DetachSidecarLocked(const std::shared_ptr<plugin::Sidecar>& sidecar) {
  const std::string& id = sidecar->ID();
  poller_->Unregister(PollJobName(id));
  if (plugins_) plugins_->Unregister(id);
  capabilities_->Revoke(Caller(id));
  capabilities_->Unregister(id);
}

// Needs mu_ held. The old plugins are stopped before the scan, so a failed scan leaves none
// loaded, and polling is then configured with an empty job list.
Error Server::LoadSidecarsLocked() {
  StopPluginsLocked();
  Error scan;
  if (!plugins_) plugins_ = std::make_shared<plugin::Host>(cfg_.debug);

  if (!cfg_.plugins_path.empty()) {
    // These checks only feed the log; a failed one does not keep the scan below from running.
    for (const auto& check : plugin::loader::CheckInstalled(cfg_.plugins_path)) {
      if (check.ok) {
        logging::Printf("[server] plugin check ok: %s (%s)", check.id.c_str(),
                        check.resolved.c_str());
      } else {
        logging::Printf("[server] plugin check failed: %s: %s", check.id.c_str(),
                        check.error.c_str());
      }
    }
    auto started =
        plugin::loader::ScanAndLoadAuthorized(cfg_.plugins_path, cfg_.debug, capabilities_);
    if (!started.ok()) {
      scan = Error::Wrap("plugin scan", started.error());
      logging::Printf("[server] %s", scan.message().c_str());
    } else {
      for (const auto& sidecar : *started) {
        // A refused sidecar is not yet in sidecars_, so no later cleanup would find it. Its
        // capabilities are withdrawn and it is stopped right here, and the loop goes on with the
        // others.
        if (Error err = plugins_->Register(sidecar)) {
          logging::Printf("[server] register %s: %s", sidecar->ID().c_str(), err.message().c_str());
          capabilities_->Revoke(Caller(sidecar->ID()));
          capabilities_->Unregister(sidecar->ID());
          sidecar->Stop();
          continue;
        }
        sidecars_.push_back(sidecar);
        // The monitor holds the server weakly, so a waiting task does not keep it alive, but holds
        // the sidecar strongly, so the object it waits on cannot vanish.
        std::weak_ptr<Server> weak = weak_from_this();
        plugin_tasks_->Start([weak, sidecar](std::stop_token stop) {
          while (!sidecar->WaitDoneFor(kMonitorCheck)) {
            if (stop.stop_requested()) return;
          }
          if (auto self = weak.lock()) self->OnSidecarExit(sidecar);
        });
        logging::Printf("[server] loaded plugin %s from %s", sidecar->ID().c_str(),
                        cfg_.plugins_path.c_str());
      }
    }
  }

  std::vector<PluginPollJob> jobs;
  for (const auto& sidecar : sidecars_) {
    PluginPollJob job;
    job.plugin_id = sidecar->ID();
    job.tier = sidecar->manifest().poll_tier;
    for (const auto& contract : sidecar->manifest().capabilities) {
      job.capabilities.push_back(contract.id);
    }
    // Weak, so that a leftover poll job does not prolong the sidecar's life; once it is gone the
    // job reports an error.
    std::weak_ptr<plugin::Sidecar> weak = sidecar;
    job.job = [weak](const Deadline& ctx) -> Error {
      auto s = weak.lock();
      if (!s) return Error("plugin stopped");
      return s->Poll(ctx);
    };
    jobs.push_back(std::move(job));
  }
  ConfigureCapabilityPolling(std::move(jobs));
  return scan;
}

// Runs on the monitor task. The sidecars are detached under mu_ but stopped after its release, so
// a slow Stop does not hold the lock.
void Server::OnSidecarExit(const std::shared_ptr<plugin::Sidecar>& sidecar) {
  if (cfg_.debug) logging::Printf("[server] plugin exited: %s", sidecar->ID().c_str());
  std::vector<std::shared_ptr<plugin::Sidecar>> removed;
  {
    std::lock_guard lock(mu_);
    removed = RemoveSidecarTreeLocked(sidecar);
  }
  for (const auto& s : removed) s->Stop();
}

// Detaches the ended plugin and everything that depends on it, directly or through others, and
// returns them for the caller to stop.
std::vector<std::shared_ptr<plugin::Sidecar>> Server::RemoveSidecarTreeLocked(
    const std::shared_ptr<plugin::Sidecar>& ended) {
  bool listed = false;
  for (const auto& s : sidecars_) {
    // Compares pointers, not ids: after a reload a new sidecar may carry the same id, and the old
    // one's late exit must not remove it. An unlisted sidecar was already handled, so nothing
    // happens.
    if (s == ended) listed = true;
  }
  if (!listed) return {};

  std::set<std::string> removed_ids = {ended->ID()};
  // Repeats until a pass adds nothing, since a dependent may be listed before its dependency. With
  // c needing b, b needing a, and list order c, b, a, the end of a adds b in the first pass and c
  // in the second; the third changes nothing.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& s : sidecars_) {
      if (removed_ids.count(s->ID())) continue;
      for (const auto& dep : s->manifest().dependencies) {
        if (removed_ids.count(dep.id)) {
          removed_ids.insert(s->ID());
          grew = true;
          break;
        }
      }
    }
  }

  std::vector<std::shared_ptr<plugin::Sidecar>> removed;
  std::vector<std::shared_ptr<plugin::Sidecar>> kept;
  for (const auto& s : sidecars_) {
    if (removed_ids.count(s->ID())) {
      DetachSidecarLocked(s);
      removed.push_back(s);
    } else {
      kept.push_back(s);
    }
  }
  sidecars_ = std::move(kept);
  return removed;
}

// Stops the sidecars with mu_ held. A monitor that notices such an exit waits for the lock in
// OnSidecarExit and then finds its sidecar no longer listed.
void Server::StopPluginsLocked() {
  for (const auto& sidecar : sidecars_) {
    DetachSidecarLocked(sidecar);
    sidecar->Stop();
  }
  sidecars_.clear();
}

}  // namespace padwire::server
