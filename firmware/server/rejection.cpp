// How the host says no to a phone and forgets one: the reliable "session.rejected",
// the desktop user's rejection and blocking, the trusted list, the phone's own
// "disconnect", and the server's reaction to session events.
#include <map>

#include "firmware/base/json.h"
#include "firmware/logging/logging.h"
#include "firmware/server/server.h"

namespace padwire::server {

using OrderedJson = nlohmann::ordered_json;

void Server::SendRejectedReliable(const transport::UdpAddr& addr, const std::string& device_id,
                                  const std::string& reason) {
  if (!addr.valid() || device_id.empty()) return;
  OrderedJson body = {{"status", "rejected"}, {"message", reason}};
  StampSessionBody(body);
  // Long enough to outlast every resend; the stop context cancels it with the server.
  auto signal = std::make_shared<Deadline>(stop_ctx_.Within(std::chrono::hours(1)));
  {
    std::lock_guard lock(reject_ack_mu_);
    auto it = reject_acks_.find(device_id);
    if (it != reject_acks_.end()) it->second.signal->Cancel();
    reject_acks_[device_id] = RejectAck{signal, addr};
  }
  PushEnv(addr, "session.rejected", device_id, "", /*via_dtls=*/false, body);
  auto forget = [this, device_id, signal] {
    std::lock_guard lock(reject_ack_mu_);
    auto it = reject_acks_.find(device_id);
    if (it != reject_acks_.end() && it->second.signal == signal) reject_acks_.erase(it);
  };
  const auto interval = cfg_.timing.reject_interval;
  const int resends = cfg_.timing.reject_resends;
  const auto pace = cfg_.timing.reject_pace;
  bool started = StartTask([this, addr, device_id, body, signal, forget, interval, resends,
                     pace](std::stop_token) {
    for (int i = 0; i < resends; ++i) {
      if (!(pace ? pace(*signal) : signal->SleepFor(interval))) break;
      PushEnv(addr, "session.rejected", device_id, "", /*via_dtls=*/false, body);
    }
    forget();
  });
  if (!started) forget();
}

Error Server::OnSessionAck(const transport::UdpAddr& addr, const protocol::Envelope& env) {
  nlohmann::json body = ParseJsonOrDiscarded(env.body.empty() ? "{}" : env.body);
  if (!body.is_object()) return Error();
  auto it = body.find("ack_for");
  if (it == body.end() || !it->is_string() || *it != "session.rejected" || env.device_id.empty()) {
    return Error();
  }
  {
    std::lock_guard lock(reject_ack_mu_);
    auto ack = reject_acks_.find(env.device_id);
    // Anyone can put a device id into an envelope; only the phone that was rejected, at
    // the address the rejection went to, may stop the resends.
    if (ack != reject_acks_.end() && ack->second.addr == addr) {
      ack->second.signal->Cancel();
      reject_acks_.erase(ack);
    }
  }
  if (cfg_.debug) {
    logging::Printf("[server] session.ack rejected from %s (%s)", env.device_id.c_str(),
                    addr.ToString().c_str());
  }
  return Error();
}

Error Server::RejectConnection(const std::string& device_id) {
  std::lock_guard pairing(pairing_mu_);
  session::RejectResult r = session_->Reject(device_id);
  if (r.error) return r.error;
  SendRejectedReliable(r.addr, device_id, "rejected by host");
  return Error();
}

void Server::DropClient(const std::string& device_id) {
  if (device_id.empty()) return;
  std::lock_guard pairing(pairing_mu_);
  std::shared_ptr<clientauth::PhoneGrants> grants;
  std::shared_ptr<clientauth::Store> store;
  {
    std::lock_guard lock(mu_);
    trusted_.erase(device_id);
    grants = phone_grants_;
    store = auth_store_;
  }
  {
    // An open reconnect challenge was issued while the phone was trusted; its proof
    // would now fail and fall back to a match code, making the blocked phone pending
    // without a new request.
    std::lock_guard lock(auth_mu_);
    std::erase_if(challenges_, [&](const auto& entry) { return entry.first.first == device_id; });
  }
  capabilities_->Revoke(clientauth::PhoneCaller(device_id));
  if (grants) {
    if (Error err = grants->RevokePhone(device_id)) {
      logging::Printf("[server] persist revoked capability grants: %s", err.message().c_str());
    }
  }
  if (store) {
    if (Error err = store->Remove(device_id)) {
      logging::Printf("[server] revoke client key: %s", err.message().c_str());
    }
  }
  session::Endpoint ep = session_->ClientEndpoint();
  if (ep.found && ep.device_id == device_id) {
    // A live second request of this phone would otherwise become the pending request
    // the moment the session ends: the blocked phone's dialog would come back.
    session::RejectResult recovery = session_->Reject(device_id);
    if (!recovery.error) SendRejectedReliable(recovery.addr, device_id, "blocked by host");
    OrderedJson body = {{"status", "disconnected"}, {"message", "blocked by host"}};
    StampSessionBody(body);
    PushEnv(ep.addr, "session.disconnected", device_id, "", /*via_dtls=*/true, body);
    CloseDTLS();
    session_->Disconnect(device_id);
    return;
  }
  session::RejectResult r = session_->Reject(device_id);
  if (!r.error) SendRejectedReliable(r.addr, device_id, "blocked by host");
}

void Server::SetTrustedClients(const std::vector<std::string>& ids) {
  std::set<std::string> copy;
  std::shared_ptr<clientauth::Store> store;
  {
    std::lock_guard lock(mu_);
    trusted_.clear();
    for (const auto& id : ids) {
      if (!id.empty()) trusted_.insert(id);
    }
    copy = trusted_;
    store = auth_store_;
  }
  if (store) {
    if (Error err = store->Prune(copy)) {
      logging::Printf("[server] revoke trusted keys: %s", err.message().c_str());
    }
  }
}

Error Server::OnDisconnect(const transport::UdpAddr& addr, bool via_dtls,
                           const protocol::Envelope& env) {
  const std::string& id = env.device_id;
  std::lock_guard pairing(pairing_mu_);
  const bool connected = session_->IsAuthorized(addr, id);
  const bool pending_from = session_->IsPendingFrom(addr, id);
  if (!connected && !pending_from) return Error("unauthorized disconnect");
  if (connected && !pending_from && !via_dtls) return Error("active disconnect requires DTLS");
  const std::string name = session::CleanDeviceName(env.device_name);
  OrderedJson body = {{"status", "disconnected"}, {"message", "bye"}};
  StampSessionBody(body);
  Error sent = PushEnv(addr, "session.disconnected", id, name, via_dtls, body);
  if (connected && via_dtls) {
    CloseDTLS();
    session_->Disconnect(id);
  } else {
    session_->Reject(id);
  }
  return sent;
}

void Server::OnSessionEvent(const session::Event& event) {
  if (event.type == "disconnected" ||
      (event.type == "rejected" && !session_->IsConnected())) {
    CloseDTLSBefore(event.session_gen);
  }
}

}  // namespace padwire::server
