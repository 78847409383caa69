// The dispatch table and the handlers of the server's own messages: ping, host settings,
// diagnostics, the resent channel proof and the answer to unknown types.
#include <unordered_map>

#include "firmware/server/body.h"
#include "firmware/server/server.h"

namespace padwire::server {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Requests answered at once, without waiting on plugins, files or other tasks (a
// capability call is decided by its capability).
bool AnsweredAtOnce(const std::string& type) {
  // Types listed here run on whichever task read the record. For the others, Dispatch may decline
  // on the socket's reading task, and the channel's read task then handles them.
  return type == "ping" || type == "capability.call" || type == "host.diagnostics" ||
         type == "host.settings.request" || type == "session.channel.proof";
}

}  // namespace

// Uses the same keys that FromJson reads. A mouse_sensitivity of 0 counts as not set and is left
// out.
OrderedJson HostSettings::ToJson() const {
  OrderedJson out = {{"mode", mode},
                     {"preset", preset},
                     {"high_ms", high_ms},
                     {"normal_ms", normal_ms},
                     {"low_ms", low_ms}};
  if (mouse_sensitivity != 0) out["mouse_sensitivity"] = mouse_sensitivity;
  return out;
}

Result<HostSettings> HostSettings::FromJson(std::string_view body) {
  auto doc = ReadBody(body, "host settings");
  if (!doc.ok()) return doc.error();
  HostSettings s;
  // The braced list is built before the loop starts, so all six reads run and the first error in
  // this order is returned. A partly filled HostSettings never leaves this function.
  for (Error err : {ReadField(*doc, "mode", &s.mode), ReadField(*doc, "preset", &s.preset),
                    ReadField(*doc, "high_ms", &s.high_ms),
                    ReadField(*doc, "normal_ms", &s.normal_ms),
                    ReadField(*doc, "low_ms", &s.low_ms),
                    ReadField(*doc, "mouse_sensitivity", &s.mouse_sensitivity)}) {
    if (err) return err;
  }
  return s;
}

// Intervals are in the order high, normal, low. A name other than "fast" or "power_saver", an
// empty one included, gets 250, 1000 and 15000 ms.
poll::Policy PresetPolicy(const std::string& preset) {
  if (preset == "fast") return {125, 500, 5000};
  if (preset == "power_saver") return {500, 2000, 30000};
  return {250, 1000, 15000};
}

Error Server::Dispatch(const transport::UdpAddr& addr, bool via_dtls,
                       const protocol::Envelope& env) {
  using Handler = Error (*)(Server&, const transport::UdpAddr&, bool, const protocol::Envelope&);
  // Built once, on the first call. The lambdas capture nothing, so they convert to plain function
  // pointers and bring handlers with different parameters to one signature.
  static const std::unordered_map<std::string, Handler> kTable = {
      {"ping", [](Server& s, const transport::UdpAddr& a, bool d, const protocol::Envelope& e) {
         return s.OnPing(a, d, e);
       }},
      {"connect", [](Server& s, const transport::UdpAddr& a, bool d,
                     const protocol::Envelope& e) { return s.OnConnect(a, d, e); }},
      {"disconnect", [](Server& s, const transport::UdpAddr& a, bool d,
                        const protocol::Envelope& e) { return s.OnDisconnect(a, d, e); }},
      {"session.ack", [](Server& s, const transport::UdpAddr& a, bool,
                         const protocol::Envelope& e) { return s.OnSessionAck(a, e); }},
      {"session.proof",
       [](Server& s, const transport::UdpAddr& a, bool d, const protocol::Envelope& e) {
         // OnProof answers a challenge that was sent in plaintext, and its success starts a new
         // handshake, so a proof has no place on an existing channel.
         if (d) return Error("proof must be plaintext");
         return s.OnProof(a, e);
       }},
      {"plugin.command", [](Server& s, const transport::UdpAddr& a, bool d,
                            const protocol::Envelope& e) { return s.OnPluginRoute(a, d, e); }},
      {"capability.call", [](Server& s, const transport::UdpAddr& a, bool d,
                             const protocol::Envelope& e) { return s.OnCapability(a, d, e); }},
      {"capability.subscribe",
       [](Server& s, const transport::UdpAddr& a, bool d, const protocol::Envelope& e) {
         // Call, subscribe and unsubscribe share one handler, which gets the whole envelope and so
         // can still see the type.
         return s.OnCapability(a, d, e);
       }},
      {"capability.unsubscribe",
       [](Server& s, const transport::UdpAddr& a, bool d, const protocol::Envelope& e) {
         return s.OnCapability(a, d, e);
       }},
      {"host.diagnostics", [](Server& s, const transport::UdpAddr& a, bool,
                              const protocol::Envelope& e) { return s.OnHostDiagnostics(a, e); }},
      {"host.settings.update",
       [](Server& s, const transport::UdpAddr& a, bool, const protocol::Envelope& e) {
         return s.OnHostSettingsUpdate(a, e);
       }},
      {"host.settings.request",
       [](Server& s, const transport::UdpAddr& a, bool, const protocol::Envelope& e) {
         return s.OnHostSettingsRequest(a, e);
       }},
      {"session.channel.proof",
       [](Server& s, const transport::UdpAddr& a, bool d, const protocol::Envelope& e) {
         return s.OnChannelProof(a, d, e);
       }},
      {"client.identity.register",
       [](Server& s, const transport::UdpAddr& a, bool d, const protocol::Envelope& e) {
         // OnIdentityRegister is not told how the message arrived, so the transport has to be
         // checked here.
         if (!d) return Error("identity registration requires DTLS");
         return s.OnIdentityRegister(a, e);
       }},
  };
  auto it = kTable.find(env.type);
  if (it == kTable.end()) return ReplyUnknownType(addr, via_dtls, env);
  // The order of the two tests matters: MovesOffReadingTask marks the request as moved, so it must
  // not run for types answered at once. The empty Error is no result; the moved flag tells the
  // reading task to decline the record. No handler has run yet, so handling it again later does
  // not do the work twice.
  if (!AnsweredAtOnce(env.type) && MovesOffReadingTask()) return Error();
  return it->second(*this, addr, via_dtls, env);
}

Error Server::AuthorizeSession(const transport::UdpAddr& addr, const protocol::Envelope& env) {
  if (!session_->IsAuthorized(addr, env.device_id)) {
    // Only over an existing channel: a plaintext answer would tell any sender on the
    // network who is connected.
    PushEnv(addr, "error", env.device_id, "", /*via_dtls=*/true, {{"error", "unauthorized"}});
    return Error("unauthorized");
  }
  // A session can be authorized while its handshake or channel proof is still running. Until the
  // accept task has stored dtls_conn_, requests end here.
  std::lock_guard lock(mu_);
  if (!dtls_conn_) return Error("dtls not ready");
  return Error();
}

// Answers over the same transport the message came in on, with the unknown type named in the
// error.
Error Server::ReplyUnknownType(const transport::UdpAddr& addr, bool via_dtls,
                               const protocol::Envelope& env) {
  return PushEnv(addr, "error", env.device_id, env.device_name, via_dtls,
                 {{"error", "unknown type: " + env.type}});
}

// Both numbers go back unchanged, so the phone can match a pong to its ping and measure the round
// trip on its own clock.
Error Server::OnPing(const transport::UdpAddr& addr, bool via_dtls,
                     const protocol::Envelope& env) {
  if (!via_dtls) return Error("ping requires DTLS");
  if (Error err = AuthorizeSession(addr, env)) return err;
  auto doc = ReadBody(env.body, "ping");
  if (!doc.ok()) return doc.error();
  int64_t client_sent_ms = 0;
  int64_t seq = 0;
  if (Error err = ReadField(*doc, "client_sent_ms", &client_sent_ms)) return err;
  if (Error err = ReadField(*doc, "seq", &seq)) return err;
  return Push(addr, "pong", env.device_id, env.device_name,
              {{"client_sent_ms", client_sent_ms}, {"seq", seq}});
}

Error Server::OnHostDiagnostics(const transport::UdpAddr& addr, const protocol::Envelope& env) {
  if (Error err = AuthorizeSession(addr, env)) return err;
  // Starts as an explicit object so that an empty snapshot is sent as {} and not as null.
  OrderedJson polling = OrderedJson::object();
  for (const auto& [name, stats] : poller_->Snapshot()) {  // sorted by name
    polling[name] = {{"runs", stats.runs}, {"skipped", stats.skipped}, {"failures", stats.failures}};
  }
  return Push(addr, "host.diagnostics", env.device_id, "", {{"polling", polling}});
}

// The poller gets the new policy before anything is stored. If it refuses, the phone receives ok
// false with the reason and settings_ keeps its old value.
Error Server::OnHostSettingsUpdate(const transport::UdpAddr& addr,
                                   const protocol::Envelope& env) {
  if (Error err = AuthorizeSession(addr, env)) return err;
  auto body = HostSettings::FromJson(env.body);
  if (!body.ok()) return body.error();
  HostSettings next = *body;
  poll::Policy policy{next.high_ms, next.normal_ms, next.low_ms};
  // In basic mode the preset overrides the intervals that were sent: "power_saver" with a high_ms
  // of 100 still ends up as 500, 2000 and 30000.
  if (next.mode == "basic") policy = PresetPolicy(next.preset);
  if (Error err = SetPollingPolicy(policy)) {
    return Push(addr, "host.settings.update.result", env.device_id, "",
                {{"ok", false}, {"error", err.message()}});
  }
  // Copies back the intervals actually in use, so the stored settings and the state message agree
  // with the poller even when a preset replaced them.
  next.high_ms = policy.high_ms;
  next.normal_ms = policy.normal_ms;
  next.low_ms = policy.low_ms;
  {
    // Held only for the copy; both messages below go out without the lock.
    std::unique_lock lock(settings_mu_);
    settings_ = next;
  }
  Push(addr, "host.settings.state", env.device_id, "", next.ToJson());
  return Push(addr, "host.settings.update.result", env.device_id, "", {{"ok", true}});
}

Error Server::OnHostSettingsRequest(const transport::UdpAddr& addr,
                                    const protocol::Envelope& env) {
  if (Error err = AuthorizeSession(addr, env)) return err;
  return Push(addr, "host.settings.state", env.device_id, "", Settings().ToJson());
}

// The signature was already checked in AuthenticateDTLSClient, before dtls_conn_ was stored, and
// AuthorizeSession requires that channel. A proof that gets this far is therefore a repeat, for
// instance because the first confirmation was lost, and only the confirmation is sent again.
Error Server::OnChannelProof(const transport::UdpAddr& addr, bool via_dtls,
                             const protocol::Envelope& env) {
  if (!via_dtls) return Error("channel proof requires authenticated DTLS");
  if (Error err = AuthorizeSession(addr, env)) return err;
  return Push(addr, "session.channel.authenticated", env.device_id, "", OrderedJson::object());
}

}  // namespace padwire::server
