// The DTLS channel of an approved phone: the accept task (handshake within the
// handshake limit, then the in-channel proof), the read task that feeds decrypted
// envelopes to Handle, and the teardown. DTLS generations arbitrate between tasks: a
// task started for an older generation gives up.
#include <openssl/rand.h>

#include "firmware/base/hex.h"
#include "firmware/base/json.h"
#include "firmware/logging/logging.h"
#include "firmware/server/pairing_body.h"
#include "firmware/server/server.h"

namespace padwire::server {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr size_t kReadBuffer = 4096;
// Longest single wait in DTLSReadLoop, and so roughly how long an idle loop takes to notice a
// stop.
constexpr auto kReadSlice = std::chrono::seconds(1);

// The request the socket's reading task is handling for the channel, if any.
struct ReadingTaskRequest {
  // Set by MovesOffReadingTask during Handle and looked at by the record callback once Handle
  // returns.
  bool moved = false;
};
// Null on every thread that is not inside the record callback, which is how the same handlers know
// whether they may decline a request or must run it in place.
thread_local ReadingTaskRequest* reading_task_request = nullptr;

// The established channel as the send path sees it. dtlsidentity::Conn serialises its
// own SSL object, so writes from any task and the read task's reads never overlap on it.
class DtlsChannel : public SecureChannel {
 public:
  explicit DtlsChannel(std::shared_ptr<dtlsidentity::Conn> conn) : conn_(std::move(conn)) {}
  Error Write(std::string_view record) override { return conn_->Write(record); }
  void Close() override { conn_->Close(); }

 private:
  // Shared with the accept and read tasks, so the connection outlives dtls_conn_ being reset while
  // one of them still uses it.
  std::shared_ptr<dtlsidentity::Conn> conn_;
};

// Builds the messages of the proof exchange, which are written straight to the Conn because
// dtls_conn_ is not stored until the proof has passed.
std::string ChannelEnvelope(const std::string& type, const std::string& device_id,
                            const OrderedJson& body) {
  protocol::Envelope env;
  env.v = kProtocolVersion;
  env.type = type;
  env.device_id = device_id;
  env.ts = 0;
  env.body = protocol::MustBodyJSON(body);
  return protocol::internal::EncodeTrusted(env);
}

}  // namespace

bool Server::IsDTLSGen(uint64_t dtls_gen) const {
  std::lock_guard lock(mu_);
  return dtls_gen_ == dtls_gen;
}

// Raises the generation and takes away the old channel and lane under one lock, so no task can see
// the new generation together with the old channel. Tasks of earlier generations find the mismatch
// at their next check and give up.
uint64_t Server::BeginDTLSAccept(uint64_t session_gen) {
  std::shared_ptr<SecureChannel> conn;
  std::shared_ptr<transport::PacketConn> peer;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = ++dtls_gen_;
    dtls_session_gen_ = session_gen;
    conn = std::move(dtls_conn_);
    peer = std::move(dtls_peer_);
  }
  // Closing happens after mu_ is released, so a close cannot hold up other users of the lock.
  if (peer) peer->Close();
  if (conn) conn->Close();
  if (conn) ClearCapabilitySubscriptions();
  return gen;
}

// Gets a packet lane for the address and stores it as dtls_peer_, but only while dtls_gen is still
// the current generation. Returns null if there is no demultiplexer, no lane or a newer
// generation.
std::shared_ptr<transport::PacketConn> Server::PrepareAcceptPeer(const transport::UdpAddr& addr,
                                                                 uint64_t dtls_gen) {
  std::shared_ptr<transport::Demux> demux;
  {
    std::lock_guard lock(mu_);
    demux = demux_;
  }
  if (!demux) return nullptr;
  std::shared_ptr<transport::PacketConn> lane = demux->PeerConn(addr);
  if (!lane) return nullptr;
  {
    std::lock_guard lock(mu_);
    // PeerConn ran without mu_, so another accept may have begun meanwhile. Its lane must not be
    // overwritten; the one made here is closed instead.
    if (dtls_gen_ == dtls_gen) {
      dtls_peer_ = lane;
      return lane;
    }
  }
  lane->Close();
  return nullptr;
}

// The lane is in place before this returns, and both OnProof and FinishApproved send
// "session.connected" only afterwards, so the phone's first handshake packet can find it. On
// failure the session is already disconnected when false comes back.
bool Server::StartDTLSHandshake(const transport::UdpAddr& addr, const std::string& device_id,
                                uint64_t session_gen) {
  chunks_->Clear();
  const uint64_t gen = BeginDTLSAccept(session_gen);
  if (!PrepareAcceptPeer(addr, gen) ||
      !StartTask([this, addr, device_id, gen, session_gen](std::stop_token stop) {
        AcceptDTLSAndCatalog(stop, addr, device_id, gen, session_gen);
      })) {
    session_->Disconnect(device_id);
    return false;
  }
  return true;
}

// Runs as its own task, from handshake through proof to the stored channel and the catalog. The
// slow steps run without mu_, so the generation or the session is checked again after each before
// its result is used.
void Server::AcceptDTLSAndCatalog(std::stop_token stop, transport::UdpAddr addr,
                                  std::string device_id, uint64_t dtls_gen,
                                  uint64_t session_gen) {
  // Whatever makes this task give up also ends a session that would otherwise stay
  // connected without a channel.
  auto end_session = [&] {
    // The generation check keeps a late task from ending a newer session of the same phone.
    if (session_->IsCurrent(device_id, session_gen)) session_->Disconnect(device_id);
  };
  std::shared_ptr<transport::PacketConn> lane;
  dtlsidentity::HostCert cert;
  Deadline handshake_limit;
  {
    std::lock_guard lock(mu_);
    if (dtls_gen_ != dtls_gen) return;
    lane = dtls_peer_;
    cert = host_cert_;
    handshake_limit = stop_ctx_.Within(cfg_.timing.handshake);
  }
  if (!lane) lane = PrepareAcceptPeer(addr, dtls_gen);
  if (!lane) return;

  lane->SetDeadline(std::chrono::steady_clock::now() + cfg_.timing.handshake);
  Result<std::shared_ptr<dtlsidentity::Conn>> accepted =
      dtlsidentity::Accept(lane, cert, handshake_limit);
  if (!accepted.ok()) {
    // A replaced or stopped accept fails too, since its lane is closed under it. Only a failure
    // that still concerns the current generation is logged and ends the session.
    if (IsDTLSGen(dtls_gen) && !stop.stop_requested()) {
      logging::Printf("[server] dtls accept: %s", accepted.error().message().c_str());
      end_session();
    }
    return;
  }
  std::shared_ptr<dtlsidentity::Conn> conn = *accepted;
  // The deadline was meant for the handshake; left in place, it would fall due during the life of
  // the channel.
  lane->SetDeadline({});

  // The session may have ended or moved to another device or address during the handshake, so the
  // channel is kept only if all of these still match.
  session::Endpoint ep = session_->ClientEndpoint();
  if (!session_->IsCurrent(device_id, session_gen) || !ep.found || ep.device_id != device_id ||
      !(ep.addr == addr)) {
    conn->Close();
    if (IsDTLSGen(dtls_gen)) end_session();
    return;
  }

  if (Error err = AuthenticateDTLSClient(*conn, device_id, session_gen)) {
    conn->Close();
    if (cfg_.debug) logging::Printf("[server] dtls channel proof: %s", err.message().c_str());
    end_session();
    return;
  }

  auto channel = std::make_shared<DtlsChannel>(conn);
  {
    std::lock_guard lock(mu_);
    // A newer generation owns the session now, so only this connection is closed and the session
    // is left alone.
    if (dtls_gen_ != dtls_gen) {
      conn->Close();
      return;
    }
    dtls_conn_ = channel;
  }

  // The session can end without a change of DTLS generation, so it is checked once more after the
  // store. The read task starts before the catalog is pushed, so incoming records are already
  // being read while it goes out.
  if (session_->IsCurrent(device_id, session_gen)) {
    if (StartTask([this, conn, addr, device_id, session_gen](std::stop_token s) {
          DTLSReadLoop(s, conn, addr, device_id, session_gen);
        })) {
      if (Error err = PushCatalog(addr, device_id); err && cfg_.debug) {
        logging::Printf("[server] catalog push: %s", err.message().c_str());
      }
      return;
    }
  }
  // The session moved on (or the server stops): undo the store unless someone else
  // already has.
  std::shared_ptr<transport::PacketConn> peer;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    // Both the generation and this very channel must still be in place. If not, another task has
    // taken them over and also decides what becomes of the session.
    if (dtls_gen_ == dtls_gen && dtls_conn_ == channel) {
      mine = true;
      ++dtls_gen_;
      dtls_conn_.reset();
      peer = std::move(dtls_peer_);
    }
  }
  if (peer) peer->Close();
  conn->Close();
  if (mine) end_session();
}

// Makes the phone show, over the new channel, that it holds the private key for the identity
// approved in this session. It signs a fresh random challenge together with a comparison value.
Error Server::AuthenticateDTLSClient(dtlsidentity::Conn& conn, const std::string& device_id,
                                     uint64_t session_gen) {
  session::PairingIdentityResult identity = session_->PairingIdentity(device_id, session_gen);
  if (!identity.ok) return Error("stale approved identity");
  Result<clientauth::PublicKey> key = clientauth::ParseKey(identity.public_key_spki);
  if (!key.ok()) return key.error();
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("random source failed");
  const std::string challenge = HexEncode(raw);
  // Derived from the host certificate, the pairing nonce, the device id and the phone's key, so
  // the signature also covers this host and this pairing and not just the random challenge.
  const std::string comparison = session::DeriveMatchCode(
      CertFingerprint(), identity.pairing_nonce, {device_id, identity.public_key_spki});
  // Built once and resent unchanged, so an answer to any earlier copy still fits the challenge
  // checked below.
  const std::string request = ChannelEnvelope(
      "session.channel.challenge", device_id,
      OrderedJson{{"challenge", challenge}, {"comparison", comparison}});

  const auto end = std::chrono::steady_clock::now() + cfg_.timing.channel_proof;
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!session_->IsCurrent(device_id, session_gen) || now >= end || stop_ctx_.Cancelled()) {
      return Error("channel identity proof expired or superseded");
    }
    if (Error err = conn.Write(request)) return err;
    // Waits for the resend interval but never past the overall end. With 1 s and 5 s, for example,
    // the request goes out at about 0, 1, 2, 3 and 4 s, and the next round returns the expired
    // error.
    Result<size_t> n = conn.Read(buf, std::min(now + cfg_.timing.challenge_resend, end));
    if (!n.ok()) {
      if (transport::IsTimeout(n.error())) continue;
      return n.error();
    }
    Result<protocol::Envelope> env =
        protocol::Decode(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
    // Only a timeout leads to another round; a different message at this point ends the attempt.
    if (!env.ok() || env->type != "session.channel.proof" || env->device_id != device_id) {
      return Error("encrypted identity proof required");
    }
    Result<std::string> der = ChannelProofSignature(env->body, challenge);
    if (!der.ok()) return der.error();
    if (!clientauth::VerifySignature(*key, clientauth::ChannelTranscript(comparison, challenge),
                                     *der) ||
        !session_->IsCurrent(device_id, session_gen)) {
      return Error("invalid channel identity proof");
    }
    return conn.Write(ChannelEnvelope("session.channel.authenticated", device_id,
                                      OrderedJson::object()));
  }
}

// Has a side effect: on the socket's reading task it marks the current request as moved. On other
// tasks it changes nothing and returns false, so the handler runs there.
bool Server::MovesOffReadingTask() {
  if (reading_task_request == nullptr) return false;
  reading_task_request->moved = true;
  return true;
}

void Server::DTLSReadLoop(std::stop_token stop, std::shared_ptr<dtlsidentity::Conn> conn,
                          transport::UdpAddr addr, std::string device_id, uint64_t session_gen) {
  // While this task waits, the socket's reading task handles the phone's requests itself
  // (one thread hand-over less per request); whatever it declines comes out of Read
  // below in order. The server outlives both: Stop closes the demultiplexer, which ends
  // the reading task, before it returns.
  conn->HandRecordsTo([this, addr, device_id, session_gen](std::string_view record) {
    if (!session_->IsCurrent(device_id, session_gen)) return false;  // this task ends
    ReadingTaskRequest request;
    // The slot points at a local variable, so it is set through a scope that ends with this call.
    ThreadSlotScope<ReadingTaskRequest> scope(reading_task_request, &request);
    Error err = Handle(record, addr, /*via_dtls=*/true);
    // Tested before the error, because a declined request comes back from Dispatch with an empty
    // Error that says nothing about its outcome.
    if (request.moved) return false;
    if (err && cfg_.debug) logging::Printf("[server] dtls handle: %s", err.message().c_str());
    return true;
  });
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    Result<size_t> n = conn->Read(buf, std::chrono::steady_clock::now() + kReadSlice);
    if (!n.ok()) {
      // Comes before the timeout test; otherwise an idle loop would go on after a stop.
      if (stop.stop_requested() || stop_ctx_.Cancelled()) return;
      if (transport::IsTimeout(n.error())) continue;
      // Closed by whoever ended or replaced the channel; they own the session's fate.
      if (conn->closed()) return;
      if (n.error().message() != "EOF") {
        logging::Printf("[server] dtls read: %s", n.error().message().c_str());
      }
      // The peer closed the channel or reading failed. A plain "EOF" is not logged but ends the
      // session just the same.
      TeardownDTLSIfCurrent(device_id, session_gen);
      return;
    }
    std::string data(reinterpret_cast<const char*>(buf.data()), *n);
    if (!session_->IsCurrent(device_id, session_gen)) return;
    if (Error err = Handle(data, addr, /*via_dtls=*/true); err && cfg_.debug) {
      logging::Printf("[server] dtls handle: %s", err.message().c_str());
    }
  }
}

void Server::CloseDTLS() {
  std::shared_ptr<SecureChannel> conn;
  std::shared_ptr<transport::PacketConn> peer;
  {
    std::lock_guard lock(mu_);
    // Raised even when there is no channel, so that an accept still in its handshake or proof
    // gives up as well.
    ++dtls_gen_;
    conn = std::move(dtls_conn_);
    peer = std::move(dtls_peer_);
  }
  ClearCapabilitySubscriptions();
  if (peer) peer->Close();
  if (conn) conn->Close();
}

// Closes only what belongs to an older session. With dtls_session_gen_ at 4, a call with 5 closes
// the channel, while a call with 4 or less returns and leaves it untouched.
void Server::CloseDTLSBefore(uint64_t session_gen) {
  std::shared_ptr<SecureChannel> conn;
  std::shared_ptr<transport::PacketConn> peer;
  {
    std::lock_guard lock(mu_);
    if (dtls_session_gen_ >= session_gen) return;
    ++dtls_gen_;
    conn = std::move(dtls_conn_);
    peer = std::move(dtls_peer_);
  }
  chunks_->Clear();
  ClearCapabilitySubscriptions();
  if (peer) peer->Close();
  if (conn) conn->Close();
}

void Server::TeardownDTLSIfCurrent(const std::string& device_id, uint64_t session_gen) {
  if (!session_->IsCurrent(device_id, session_gen)) return;
  CloseDTLS();
  // Asked again because the phone may have started a new session while the old channel was being
  // closed.
  if (session_->IsCurrent(device_id, session_gen)) session_->Disconnect(device_id);
}

}  // namespace padwire::server
