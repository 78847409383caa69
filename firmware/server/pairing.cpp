// Pairing before any encryption: the phone's plaintext "connect" and "session.proof",
// the host's session replies, the desktop user's approval by match code, the key
// registration over the fresh channel, and the host identity and key store that Start
// loads.
#include <openssl/rand.h>

#include "firmware/base/hex.h"
#include "firmware/base/json.h"
#include "firmware/server/pairing_body.h"
#include "firmware/compat/compat.h"
#include "firmware/logging/logging.h"
#include "firmware/server/server.h"

namespace padwire::server {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr const char* kIdentityRequired = "client identity proof is required; update the phone app";

bool UpdateRecommended(const std::string& client_version) {
  return compat::Compare(client_version, compat::kMinClientVersion) >= 0 &&
         compat::Compare(client_version, compat::kRecommendedClientVersion) < 0;
}

// Returns 32 random bytes as 64 hex characters, or an error if the random source fails.
Result<std::string> RandomHex32() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("random source failed");
  return HexEncode(raw);
}

}  // namespace

// Sends a session reply in plaintext, as the phone may have no channel yet. The body is taken by
// value because StampSessionBody changes it before it goes out.
Error Server::SendSession(const transport::UdpAddr& addr, const std::string& type,
                          const std::string& device_id, const std::string& device_name,
                          OrderedJson body) {
  StampSessionBody(body);
  return PushEnv(addr, type, device_id, device_name, /*via_dtls=*/false, body);
}

bool Server::IsTrusted(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  return trusted_.count(device_id) > 0;
}

// Hands out a shared pointer, so the caller can go on using the store after mu_ is released. It is
// null until LoadIdentityLocked has set one, and callers test for that.
std::shared_ptr<clientauth::Store> Server::IdentityStore() const {
  std::lock_guard lock(mu_);
  return auth_store_;
}

std::shared_ptr<clientauth::PhoneGrants> Server::Grants() const {
  std::lock_guard lock(mu_);
  return phone_grants_;
}

// Decides how a plaintext connect goes on: refused for its id, version or identity, answered again
// as a repeat, challenged if the phone is known, or left pending for approval on the PC. The order
// of the checks decides which answer the phone gets.
Error Server::OnConnect(const transport::UdpAddr& addr, bool /*via_dtls*/,
                        const protocol::Envelope& env) {
  // OnConnect, OnProof and ApproveConnection all take this lock for their whole run, so one
  // pairing step finishes before the next begins.
  std::lock_guard pairing(pairing_mu_);
  const std::string& id = env.device_id;
  const std::string name = session::CleanDeviceName(env.device_name);
  const ConnectBody body = ReadConnectBody(env.body);

  const session::ConnectRequirements req = RequirementsOf(body, id, CertFingerprint());

  auto identity_refused = [&] {
    return SendSession(addr, "session.incompatible", id, name,
                       {{"status", "incompatible"},
                        {"message", kIdentityRequired},
                        {"update_required", true},
                        {"which", "client"},
                        {"update_url", cfg_.update_url}});
  };
  // "|" separates the fields of the session event line and "," the trusted-id list (which
  // also trims blanks), so such an id could not be told apart downstream; checked first,
  // with the length, so that such an id never reaches an event.
  if (!DeviceIDWellFormed(id)) return identity_refused();

  // The phone gets its answer each time, while the app is told only when TakeIncompatibleEvent
  // allows it.
  auto incompatible = [&](const char* which, const std::string& message) {
    if (TakeIncompatibleEvent(addr, which)) {
      session_->NotifyIncompatible(id, name, which, message, req);
    }
    return SendSession(addr, "session.incompatible", id, name,
                       {{"status", "incompatible"},
                        {"message", message},
                        {"client_version", req.client_version},
                        {"update_required", true},
                        {"which", which},
                        {"update_url", cfg_.update_url}});
  };
  const std::string min_client(compat::kMinClientVersion);
  if (compat::Compare(req.client_version, min_client) < 0) {
    return incompatible("client", Sprintf("client app too old (%s); need %s+",
                                          req.client_version.c_str(), min_client.c_str()));
  }
  const std::string firmware(compat::kVersion);
  // An empty minimum means that the phone asks for no particular version. The same holds for
  // min_host below.
  if (!req.min_firmware.empty() && compat::Compare(firmware, req.min_firmware) < 0) {
    return incompatible("firmware", Sprintf("PC firmware too old (%s); client needs %s+",
                                            firmware.c_str(), req.min_firmware.c_str()));
  }
  const std::string host = compat::HostVersionRuntime();
  if (!req.min_host.empty() && compat::Compare(host, req.min_host) < 0) {
    return incompatible("host", Sprintf("PC Helper too old (%s); client needs %s+", host.c_str(),
                                        req.min_host.c_str()));
  }
  const bool update_recommended = UpdateRecommended(req.client_version);

  // Placed after the version checks, so a phone with both problems is told which side needs an
  // update and not just that its identity is missing.
  if (!ConnectIdentityValid(body, id)) return identity_refused();

  // A repeated connect for a session that already stands gets the approval again and does not open
  // a second pairing.
  if (session_->IsDuplicateConnect(addr, id, req.pairing_nonce)) {
    return SendSession(addr, "session.connected", id, name,
                       {{"status", "connected"},
                        {"message", "approved"},
                        {"client_version", req.client_version},
                        {"update_recommended", update_recommended},
                        {"cert_fingerprint", req.cert_fingerprint},
                        {"register_identity",
                         session_->IsManualCurrent(id, session_->Generation())}});
  }

  std::shared_ptr<clientauth::Store> store = IdentityStore();
  std::shared_ptr<clientauth::PhoneGrants> grants = Grants();
  // Approval on the PC is skipped only if the id is trusted, the phone's grant is on record and a
  // key is stored for it. If one of these is missing, the connect goes through RequestConnect like
  // that of a new phone.
  if (IsTrusted(id) && grants && grants->PhoneApproved(id) && store && store->Get(id)) {
    return IssueChallenge(addr, id, name, req);
  }

  session::ConnectResult r = session_->RequestConnect(addr, id, name, req);
  if (!r.accepted) {
    return SendSession(addr, "session.busy", id, name,
                       {{"status", "busy"}, {"message", "another device is connected or pending"}});
  }
  // With no session connected, a channel or a running accept left from an earlier one is closed. A
  // session that is still connected keeps its channel.
  if (!session_->IsConnected()) CloseDTLS();
  return SendSession(addr, "session.pending", id, name,
                     {{"status", "pending"},
                      {"message", "awaiting host approval"},
                      {"client_version", req.client_version},
                      {"update_recommended", update_recommended},
                      {"match_code", r.match_code},
                      {"cert_fingerprint", req.cert_fingerprint}});
}

// Keeps at most one open challenge for each pair of device id and endpoint, and sends it to the
// phone. Expired entries are removed on the way, which also gives the counts for the limits below.
Error Server::IssueChallenge(const transport::UdpAddr& addr, const std::string& device_id,
                             const std::string& device_name,
                             const session::ConnectRequirements& req) {
  if (device_id.empty() || device_id.size() > clientauth::kMaxDeviceID || !addr.valid()) {
    return Error("invalid client identity");
  }
  const std::string endpoint = addr.ToString();
  const Clock::time_point now = clock_->Now();
  ClientChallenge issued;
  {
    std::unique_lock lock(auth_mu_);
    // Holds views into the keys of challenges_. Expired entries are erased before their key is
    // taken, and the table is not changed again until the counts have been used.
    std::set<std::string_view> devices;
    size_t device_addresses = 0;
    for (auto it = challenges_.begin(); it != challenges_.end();) {
      // An entry that expires exactly now is kept, in line with ConsumeChallenge, which refuses
      // only after that moment.
      if (it->second.expires < now) {
        it = challenges_.erase(it);
        continue;
      }
      devices.insert(it->first.first);
      // The comparison adds 1 or 0, so this counts the endpoints at which this device has a live
      // challenge.
      device_addresses += it->first.first == device_id;
      ++it;
    }
    auto it = challenges_.find({device_id, endpoint});
    // The same nonce means a resent connect: it gets the same challenge with its original expiry,
    // so a proof already under way stays usable. A new nonce at the same endpoint replaces the
    // entry and skips the limits, since the table does not grow. For a new endpoint, a device with
    // open challenges is held to kMaxChallengeAddresses, and one without any to kMaxOpenChallenges
    // distinct devices.
    if (it != challenges_.end() && it->second.nonce == req.pairing_nonce) {
      issued = it->second;
    } else if (it == challenges_.end() &&
               (device_addresses >= kMaxChallengeAddresses ||
                (device_addresses == 0 && devices.size() >= kMaxOpenChallenges))) {
      // Released first, so that auth_mu_ is not held while the reply is sent.
      lock.unlock();
      return SendSession(addr, "session.busy", device_id, device_name,
                         {{"status", "busy"}, {"message", "too many pairing attempts"}});
    } else {
      Result<std::string> value = RandomHex32();
      if (!value.ok()) return value.error();
      // Stores the name and requirements from the connect, because the proof does not repeat them
      // and OnProof continues from this entry.
      issued = ClientChallenge{*value, endpoint, req.pairing_nonce, addr, device_name, req,
                               now + kChallengeLife};
      challenges_[{device_id, endpoint}] = issued;
    }
  }
  OrderedJson body = {{"challenge", issued.value},
                      {"endpoint", issued.endpoint},
                      {"cert_fingerprint", req.cert_fingerprint}};
  return PushEnv(addr, "session.challenge", device_id, device_name, /*via_dtls=*/false, body);
}

// Hands out a challenge once: a match is removed from the table. A wrong value leaves the entry in
// place, so the right proof can still arrive before it expires.
std::optional<Server::ClientChallenge> Server::ConsumeChallenge(const std::string& device_id,
                                                                const std::string& endpoint,
                                                                const std::string& value) {
  std::lock_guard lock(auth_mu_);
  auto it = challenges_.find({device_id, endpoint});
  if (it == challenges_.end()) return std::nullopt;
  const ClientChallenge& c = it->second;
  if (clock_->Now() > c.expires || !session::ConstantTimeEqual(c.value, value)) {
    return std::nullopt;
  }
  // Copied before the erase, because c refers to the entry that is about to go.
  ClientChallenge taken = c;
  challenges_.erase(it);
  return taken;
}

// Finishes the path that IssueChallenge began. A valid signature connects the phone without anyone
// at the PC. An invalid one is not an error but leads to approval by match code, since the phone
// may simply have a new key.
Error Server::OnProof(const transport::UdpAddr& addr, const protocol::Envelope& env) {
  if (!addr.valid()) return Error("missing client endpoint");
  std::lock_guard pairing(pairing_mu_);
  const std::string& id = env.device_id;
  Result<ProofBody> body = ReadProofBody(env.body);
  if (!body.ok()) return body.error();
  const std::string& challenge = body->challenge;
  const std::string& signature = body->signature;

  // Taken before the signature is checked, so a challenge serves for one attempt whatever the
  // outcome.
  std::optional<ClientChallenge> ch = ConsumeChallenge(id, addr.ToString(), challenge);
  if (!ch) return Error("missing or expired client challenge");

  const std::string fp = CertFingerprint();
  std::shared_ptr<clientauth::Store> store = IdentityStore();
  std::optional<std::string> stored = store ? store->Get(id) : std::nullopt;
  // The tests run from left to right: stored must hold a key before it is dereferenced, and the
  // length limit applies before the signature is processed. The transcript uses the nonce, value
  // and endpoint the host kept, not values repeated by the phone.
  const bool verified =
      IsTrusted(id) && stored && signature.size() <= clientauth::kMaxSignatureText &&
      clientauth::VerifyClientProof(
          *stored, ch->req.public_key_spki, signature,
          clientauth::Transcript(fp, id, ch->nonce, ch->value, ch->endpoint));

  if (verified) {
    session::VerifiedResult r = session_->ConnectVerified(addr, id, ch->name, ch->req);
    if (!r.accepted) return SendSession(addr, "session.busy", id, ch->name, {{"status", "busy"}});
    // The handshake is prepared before "connected" is sent. If that fails, StartDTLSHandshake has
    // already ended the session and only the rejection remains to be sent.
    if (!StartDTLSHandshake(addr, id, r.generation)) {
      return SendSession(addr, "session.rejected", id, ch->name,
                         {{"status", "rejected"}, {"message", "secure transport unavailable"}});
    }
    return SendSession(addr, "session.connected", id, ch->name,
                       {{"status", "connected"}, {"message", "verified"}, {"cert_fingerprint", fp}});
  }

  session::ConnectResult r = session_->RequestConnect(addr, id, ch->name, ch->req);
  if (!r.accepted) return SendSession(addr, "session.busy", id, ch->name, {{"status", "busy"}});
  if (!session_->IsConnected()) CloseDTLS();
  return SendSession(addr, "session.pending", id, ch->name,
                     {{"status", "pending"},
                      {"message", "identity changed; select the phone's number on the PC"},
                      {"match_code", r.match_code},
                      {"cert_fingerprint", fp}});
}

// Limits reports to one per source and side within kIncompatibleEventGap. A refused report does
// not move the stored time: with a gap of 60 s and a report at 0 s, one at 30 s is dropped and one
// at 60 s passes.
bool Server::TakeIncompatibleEvent(const transport::UdpAddr& addr, const std::string& which) {
  std::pair<std::string, std::string> source{session::IpText(addr), which};
  const Clock::time_point now = clock_->Now();
  std::lock_guard lock(incompatible_mu_);
  auto it = incompatible_at_.find(source);
  if (it != incompatible_at_.end()) {
    if (now - it->second < kIncompatibleEventGap) return false;
    it->second = now;
    return true;
  }
  if (incompatible_at_.size() >= kMaxIncompatibleSources) {
    // Drops only entries whose gap is over. They would be allowed to report again anyway, so
    // forgetting them changes no answer.
    std::erase_if(incompatible_at_,
                  [&](const auto& entry) { return now - entry.second >= kIncompatibleEventGap; });
    // Many sources at once: the answers still go out, only the app hears less.
    if (incompatible_at_.size() >= kMaxIncompatibleSources) return false;
  }
  incompatible_at_.emplace(std::move(source), now);
  return true;
}

// Checks the code chosen on the PC, records the grant, removes the old key and then starts the
// channel. If the grant or the removal fails, the session that Approve has just made is
// disconnected again.
Error Server::ApproveConnection(const std::string& device_id, const std::string& code) {
  std::lock_guard pairing(pairing_mu_);
  session::ApproveResult r = session_->Approve(device_id, code);
  if (r.error) {
    if (r.error.Is(session::kMatchLockedOut)) {
      SendRejectedReliable(r.addr, device_id, "pairing expired \u2014 reconnect to try again");
    } else if (r.error.Is(session::kMatchCodeMismatch)) {
      SendRejectedReliable(r.addr, device_id, "incorrect match code");
    } else {
      // For other errors the pending request is withdrawn here, and the phone is told only if
      // there was one to reject.
      session::RejectResult rr = session_->Reject(device_id);
      if (!rr.error) SendRejectedReliable(rr.addr, device_id, "pairing failed");
    }
    return r.error;
  }
  if (std::shared_ptr<clientauth::PhoneGrants> grants = Grants()) {
    if (Error err = grants->GrantPhone(device_id)) {
      session_->Disconnect(device_id);
      return err;
    }
  }
  if (std::shared_ptr<clientauth::Store> store = IdentityStore()) {
    // The old key goes before the phone registers one over the new channel. Until it does,
    // OnConnect finds no stored key and asks for approval on the PC again.
    if (Error err = store->Remove(device_id)) {
      session_->Disconnect(device_id);
      return Error::Wrap("revoke previous client identity", err);
    }
  }
  return FinishApproved(r.addr, device_id, r.generation);
}

Error Server::FinishApproved(const transport::UdpAddr& addr, const std::string& device_id,
                             uint64_t generation) {
  // The grant and the key store were updated after the approval, and the session may have ended in
  // the meantime.
  if (!session_->IsCurrent(device_id, generation)) return session::ErrStaleSession();
  const std::string client_version = session_->ClientVersion();
  if (!StartDTLSHandshake(addr, device_id, generation)) {
    SendRejectedReliable(addr, device_id, "secure transport unavailable");
    return Error("DTLS peer unavailable");
  }
  // The accept task is already running and may have ended the session, in which case "connected"
  // must not be sent. The register_identity flag below asks the phone to send its key over the
  // channel.
  if (!session_->IsCurrent(device_id, generation)) return session::ErrStaleSession();
  return SendSession(addr, "session.connected", device_id, "",
                     {{"status", "connected"},
                      {"message", "approved"},
                      {"client_version", client_version},
                      {"update_recommended", UpdateRecommended(client_version)},
                      {"cert_fingerprint", CertFingerprint()},
                      {"register_identity", true}});
}

Error Server::ApproveTrustedConnection(const std::string& device_id) {
  return session_->ApproveTrusted(device_id).error;
}

Error Server::OnIdentityRegister(const transport::UdpAddr& addr, const protocol::Envelope& env) {
  std::shared_ptr<clientauth::Store> store = IdentityStore();
  if (Error err = clientauth::RegisterIdentity(*session_, store.get(), addr, env.device_id,
                                               env.body)) {
    return err;
  }
  return PushEnv(addr, "client.identity.registered", env.device_id, "", /*via_dtls=*/true,
                 {{"ok", true}});
}

// Expects the caller to hold mu_, which guards these members elsewhere. It loads the host
// identity, then the phone keys, then the grants. The first failure returns at once and leaves the
// members set before it as they are.
Error Server::LoadIdentityLocked() {
  const std::string dir = IdentityDir();
  Result<dtlsidentity::Identity> identity = dtlsidentity::LoadOrCreate(dir);
  if (!identity.ok()) return Error::Wrap("host identity", identity.error());
  host_cert_ = identity->cert;
  cert_fp_ = identity->fingerprint;

  Result<std::shared_ptr<clientauth::Store>> store =
      clientauth::Store::Open(dir + "/" + clientauth::kClientKeysFile);
  if (!store.ok()) return Error::Wrap("client identities", store.error());
  // Keys of phones no longer in trusted_ are removed before the store is published through
  // auth_store_.
  if (Error err = (*store)->Prune(trusted_)) {
    return Error::Wrap("revoke removed client identities", err);
  }
  auth_store_ = *store;

  // The hooks live on inside PhoneGrants, so they hold the gateway weakly and do not keep it
  // alive. Once it is gone, check and grant return an error, while revoke has nothing left to do.
  std::weak_ptr<capability::Gateway> gateway = capabilities_;
  clientauth::GrantHooks hooks;
  hooks.check = [gateway](const std::vector<std::string>& permissions) {
    auto gw = gateway.lock();
    if (!gw) return Error("capability gateway gone");
    auto expanded = gw->Expand(permissions);
    return expanded.ok() ? Error() : expanded.error().ToError();
  };
  hooks.grant = [gateway](const std::string& caller, const std::vector<std::string>& permissions) {
    auto gw = gateway.lock();
    if (!gw) return Error("capability gateway gone");
    capability::Status status = gw->Grant(caller, permissions);
    // An empty status means success; a filled one is turned into an Error.
    return status ? status->ToError() : Error();
  };
  hooks.revoke = [gateway](const std::string& caller) {
    if (auto gw = gateway.lock()) gw->Revoke(caller);
  };
  auto grants = std::make_shared<clientauth::PhoneGrants>(dir + "/" + clientauth::kGrantsFile,
                                                          std::move(hooks));
  if (Error err = grants->Load()) return err;
  // Set only after Load has succeeded, so Grants() never hands out a set that failed to load.
  phone_grants_ = grants;
  return Error();
}

// Takes the three locks one after another and never two at once, so it adds no lock order that
// others would have to follow.
void Server::DropPairingState() {
  {
    std::lock_guard lock(auth_mu_);
    challenges_.clear();
  }
  {
    std::lock_guard lock(incompatible_mu_);
    incompatible_at_.clear();
  }
  std::lock_guard lock(reject_ack_mu_);
  // Each signal is cancelled before its entry is dropped, so that a task waiting on it can stop.
  for (auto& [id, ack] : reject_acks_) ack.signal->Cancel();
  reject_acks_.clear();
}

}  // namespace padwire::server
