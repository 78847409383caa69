// Pairing, trusted reconnection, rejection, the trusted list and the phone's own
// "disconnect" are wired here by the pairing code. Until then connect, proofs,
// disconnect and key registration are answered as an unknown type, and the desktop
// calls act on the session manager alone.
#include "firmware/server/server.h"

namespace padwire::server {

Error Server::OnConnect(const transport::UdpAddr& addr, bool via_dtls,
                        const protocol::Envelope& env) {
  return ReplyUnknownType(addr, via_dtls, env);
}

Error Server::OnProof(const transport::UdpAddr& addr, const protocol::Envelope& env) {
  return ReplyUnknownType(addr, /*via_dtls=*/false, env);
}

Error Server::OnDisconnect(const transport::UdpAddr& addr, bool via_dtls,
                           const protocol::Envelope& env) {
  return ReplyUnknownType(addr, via_dtls, env);
}

Error Server::OnSessionAck(const transport::UdpAddr&, const protocol::Envelope&) {
  return Error();
}

Error Server::OnIdentityRegister(const transport::UdpAddr& addr, const protocol::Envelope& env) {
  return ReplyUnknownType(addr, /*via_dtls=*/true, env);
}

void Server::OnSessionEvent(const session::Event& event) {
  bool ended = event.type == "disconnected" ||
               (event.type == "rejected" && !session_->IsConnected());
  if (!ended) return;
  chunks_->Clear();
  std::shared_ptr<SecureChannel> channel;
  {
    std::lock_guard lock(mu_);
    dtls_gen_++;
    channel = std::move(dtls_conn_);
    dtls_conn_.reset();
  }
  if (channel) channel->Close();
}

Error Server::LoadIdentityLocked() { return Error(); }

void Server::DropPairingState() {}

Error Server::ApproveConnection(const std::string& device_id, const std::string& code) {
  std::lock_guard pairing(pairing_mu_);
  return session_->Approve(device_id, code).error;
}

Error Server::ApproveTrustedConnection(const std::string& device_id) {
  return session_->ApproveTrusted(device_id).error;
}

Error Server::RejectConnection(const std::string& device_id) {
  std::lock_guard pairing(pairing_mu_);
  return session_->Reject(device_id).error;
}

void Server::DropClient(const std::string& device_id) {
  if (device_id.empty()) return;
  std::lock_guard pairing(pairing_mu_);
  {
    std::lock_guard lock(mu_);
    trusted_.erase(device_id);
  }
  if (session_->ClientEndpoint().device_id == device_id) {
    session_->Disconnect(device_id);
  } else {
    session_->Reject(device_id);
  }
}

void Server::SetTrustedClients(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  trusted_.clear();
  for (const auto& id : ids) {
    if (!id.empty()) trusted_.insert(id);
  }
}

}  // namespace padwire::server
