/*
 * Runs the UDP server's life from start to stop and carries messages both ways between phones and
 * the rest of the program. Plaintext goes from the demultiplexer through PlaintextLoop to Handle,
 * which checks the envelope and passes it to Dispatch; chunked messages are first joined in
 * OnChunk. The push methods end in SendEnvelope and WriteRecord, which pick the encrypted channel
 * or the bare socket. A per-thread budget, set in Handle and spent in SendEnvelope, limits what a
 * sender without a session can draw. mu_ guards the running state, the demultiplexer and the
 * channel with its generation number. A server runs once: after a completed run, Start fails.
 */
#include "firmware/server/server.h"

#include <cstdlib>
#include <ctime>
#include <utility>

#include "firmware/compat/compat.h"
#include "firmware/logging/logging.h"
#include "firmware/server/pairing_body.h"
#include "firmware/transport/udp_socket.h"

namespace padwire::server {
namespace {

bool AllZero(const poll::Policy& p) { return p.high_ms == 0 && p.normal_ms == 0 && p.low_ms == 0; }

// Types a phone may send in plaintext while another phone is connected: pairing and
// session control, which carry their own checks.
bool PlaintextAllowed(const std::string& type) {
  static const char* const kTypes[] = {
      "connect",           "disconnect",          "session.ack",      "session.busy",
      "session.proof",     "session.pending",     "session.rejected", "session.challenge",
      "session.connected", "session.incompatible"};
  // The match is exact, not by prefix: "session.channel.proof" is not listed, so it is refused in
  // plaintext once a phone is connected.
  for (const char* t : kTypes) {
    if (type == t) return true;
  }
  return false;
}

bool StartsWith(const std::string& s, std::string_view prefix) {
  // compare clamps the length to the string, so a type shorter than the prefix gives false instead
  // of throwing.
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Session body keys in the order they are written.
const char* const kSessionKeys[] = {"status",
                                    "message",
                                    "error",
                                    "protocol",
                                    "firmware_version",
                                    "host_version",
                                    "min_client",
                                    "recommended_client",
                                    "client_version",
                                    "update_required",
                                    "update_recommended",
                                    "which",
                                    "update_url",
                                    "match_code",
                                    "cert_fingerprint",
                                    "register_identity"};

// The room left for plaintext replies to the sender of a datagram without a session.
struct ReplyBudget {
  transport::UdpAddr to;
  // Bytes still unspent. Several replies to one datagram draw on the same amount.
  size_t left = 0;
};

// Datagrams are weighed as the link carries them, with their IP and UDP headers.
size_t HeaderBytes(const transport::UdpAddr& addr) { return addr.is_v4() ? 28 : 48; }

// The budget of the datagram this thread is handling; null when its sender holds the
// session or it came over the channel.
thread_local ReplyBudget* current_reply_budget = nullptr;

// Names are echoed in replies and events; ids longer than any phone makes are refused
// (a connect answers them itself, as a malformed identity).
Error CheckPhoneFields(protocol::Envelope& env) {
  // Cut in place, before anything else sees the envelope, so every later reply or event carries
  // the short name.
  env.device_name = session::CutAtCharBoundary(env.device_name, kMaxDeviceName);
  if (env.type != "connect" && env.device_id.size() > clientauth::kMaxDeviceID) {
    return Error("malformed identity");
  }
  return Error();
}

// False and zero count as empty, so a flag such as update_required is either written as true or
// left out. Arrays and objects are never empty here.
bool EmptyValue(const nlohmann::ordered_json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  return false;
}

}  // namespace

// Completes a session reply in place: a body that is not an object is replaced by an empty one,
// defaults fill the gaps, and the result is rebuilt in the order of kSessionKeys. A key missing
// from that list is dropped, so a new field has to be added there as well.
void StampSessionBody(nlohmann::ordered_json& body) {
  if (!body.is_object()) body = nlohmann::ordered_json::object();
  auto fill = [&](const char* key, const nlohmann::ordered_json& value) {
    auto it = body.find(key);
    if (it == body.end() || EmptyValue(*it)) body[key] = value;
  };
  // Set unconditionally, unlike the versions below, which keep a non-empty value the caller
  // supplied.
  body["protocol"] = kProtocolVersion;
  fill("firmware_version", std::string(compat::kVersion));
  fill("host_version", compat::HostVersionRuntime());
  fill("min_client", std::string(compat::kMinClientVersion));
  fill("recommended_client", std::string(compat::kRecommendedClientVersion));
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  for (const char* key : kSessionKeys) {
    auto it = body.find(key);
    if (it != body.end() && !EmptyValue(*it)) ordered[key] = *it;
  }
  body = std::move(ordered);
}

std::shared_ptr<Server> Server::New(std::shared_ptr<session::Manager> sessions, Config cfg) {
  return New(std::move(sessions), std::move(cfg), core::DefaultBackends());
}

std::shared_ptr<Server> Server::New(std::shared_ptr<session::Manager> sessions, Config cfg,
                                    core::Backends backends) {
  std::shared_ptr<Server> srv(new Server(std::move(sessions), std::move(cfg)));
  srv->capabilities_ = std::make_shared<capability::Gateway>();
  auto services = core::Register(*srv->capabilities_, std::move(backends));
  if (!services.ok()) {
    // The built-in contracts are compiled in; failing to register them is a bug.
    logging::Printf("[server] register built-in capabilities: %s", services.error().Text().c_str());
    std::abort();
  }
  srv->core_ = std::move(services).value();
  srv->ConfigureCapabilityPolling();
  // The session manager keeps this callback while the server holds the manager, so a strong
  // pointer here would form a cycle and the server would never be destroyed. It also explains why
  // the listener is registered here and not in the constructor: the shared pointer must exist
  // first.
  std::weak_ptr<Server> weak = srv;
  srv->listener_id_ = srv->session_->OnEvent([weak](session::Event event) {
    if (auto s = weak.lock()) s->OnSessionEvent(event);
  });
  srv->listener_registered_ = true;
  return srv;
}

Server::Server(std::shared_ptr<session::Manager> sessions, Config cfg)
    : session_(std::move(sessions)), cfg_(std::move(cfg)) {
  if (cfg_.port == 0) cfg_.port = kDefaultPort;
  clock_ = cfg_.clock ? cfg_.clock : Clock::Real();
  // Defaults apply only when all three intervals are zero. A policy with just one of them set goes
  // to the scheduler as given.
  if (AllZero(cfg_.polling)) cfg_.polling = poll::DefaultPolicy();
  poller_ = std::make_shared<poll::Scheduler>();
  chunks_ = std::make_shared<protocol::Reassembler>();
  poller_->UpdatePolicy(cfg_.polling);
  // Read back from the scheduler, so the settings show what it runs with and not merely what the
  // configuration asked for.
  poll::Policy effective = poller_->CurrentPolicy();
  settings_.mode = "basic";
  settings_.preset = "balanced";
  settings_.high_ms = effective.high_ms;
  settings_.normal_ms = effective.normal_ms;
  settings_.low_ms = effective.low_ms;
}

Server::~Server() {
  Stop();
  // Stop returns early on a server that never ran, so the listener and the poller are dealt with
  // here too. The exchange makes sure the listener is removed only once, whichever of the two gets
  // there first.
  if (listener_registered_.exchange(false)) session_->RemoveListener(listener_id_);
  poller_->Stop();
}

// The data path wins; otherwise the folder sits beside the plugins folder. "/opt/app/plugins//"
// loses its trailing slashes, its parent is "/opt/app", and the result is "/opt/app/dtls". A bare
// "plugins" gives "./dtls", and "/plugins" gives "/dtls".
std::string Server::IdentityDir() const {
  if (!cfg_.data_path.empty()) return cfg_.data_path + "/dtls";
  if (!cfg_.plugins_path.empty()) {
    std::string plugins = cfg_.plugins_path;
    while (plugins.size() > 1 && plugins.back() == '/') plugins.pop_back();
    size_t slash = plugins.find_last_of('/');
    std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : plugins.substr(0, slash));
    return parent == "/" ? "/dtls" : parent + "/dtls";
  }
  return "dtls";
}

Error Server::Start() {
  std::lock_guard lock(mu_);
  // Starting a running server succeeds and changes nothing. After a stop it is refused, because
  // the stop context stays cancelled and the task group is closed.
  if (running_) return Error();
  if (stopped_) return Error("server already stopped");
  if (cfg_.port < 1 || cfg_.port > 65535) {
    return Error::Format("invalid udp port: %d (must be 1-65535)", cfg_.port);
  }
  // The identity comes before the socket, so a failure here leaves no port bound. An error up to
  // this point or from listening leaves running_ and stopped_ false, and Start may be tried again.
  if (Error err = LoadIdentityLocked()) return err;

  auto socket = cfg_.listen ? cfg_.listen(static_cast<uint16_t>(cfg_.port))
                            : transport::UdpSocket::Listen(static_cast<uint16_t>(cfg_.port));
  if (!socket.ok()) return socket.error();
  demux_ = transport::Demux::New(*socket);
  bound_port_ = demux_->LocalPort();

  // A scan that cannot read the folder or the approvals is logged; the server runs
  // without plugins.
  (void)LoadSidecarsLocked();

  running_ = true;
  // The new task first takes mu_, which is still held here, so it begins its work only after Start
  // has returned.
  tasks_.Start([this](std::stop_token stop) { PlaintextLoop(stop); });
  std::string fp_prefix = cert_fp_.substr(0, 16);
  logging::Printf("[server] listening on UDP :%d (dtls fp=%s\u2026)", cfg_.port, fp_prefix.c_str());
  return Error();
}

void Server::PlaintextLoop(std::stop_token stop) {
  std::shared_ptr<transport::Demux> demux;
  {
    std::lock_guard lock(mu_);
    // This copy keeps the demultiplexer alive for the loop even after Stop has moved the member
    // out.
    demux = demux_;
  }
  if (!demux) return;
  while (!stop.stop_requested()) {
    auto datagram = demux->ReadPlain();
    if (!datagram.ok()) {
      // Only a stop request or the closed demultiplexer ends the loop; other read errors are
      // retried. An error from Handle does not end it either, so one bad datagram cannot silence
      // the server.
      if (stop.stop_requested() || datagram.error().Is(transport::kDemuxClosedText)) return;
      continue;
    }
    std::string_view text(reinterpret_cast<const char*>(datagram->data.data()),
                          datagram->data.size());
    Error err = Handle(text, datagram->addr, /*via_dtls=*/false);
    if (err && cfg_.debug) logging::Printf("[server] handle error: %s", err.message().c_str());
  }
}

// Takes the shared state out under mu_, then closes and joins without it. The tasks take mu_
// themselves, in WriteRecord for example, so joining them with the lock held would deadlock.
Error Server::Stop() {
  std::shared_ptr<transport::Demux> demux;
  std::shared_ptr<SecureChannel> channel;
  std::shared_ptr<transport::PacketConn> peer;
  {
    std::lock_guard lock(mu_);
    // Covers a repeated stop and also a stop before any start; the latter leaves stopped_ false,
    // so the server can still be started.
    if (!running_) return Error();
    running_ = false;
    stopped_ = true;
    // Cancelled before the join, so that StartTask takes on no new work while the tasks are being
    // wound up.
    stop_ctx_.Cancel();
    // A push still carrying the old generation number no longer matches and is refused in
    // WriteRecord.
    dtls_gen_++;
    channel = std::move(dtls_conn_);
    peer = std::move(dtls_peer_);
    demux = std::move(demux_);
    StopPluginsLocked();
  }
  ClearCapabilitySubscriptions();
  cap_forwarders_.Close();
  poller_->Stop();
  core_.EndInputSession();
  if (peer) peer->Close();
  if (channel) channel->Close();

  // The closed demux wakes the plaintext loop and the lanes of the DTLS tasks; a task
  // that stops the server from inside itself is left to end on its own.
  if (demux) demux->Close();
  tasks_.Close();
  // Exit monitors and refresh runs; the plugin processes themselves ended above.
  plugin_tasks_->Close();

  // The listener goes before the reset so that nothing of this server outlives its stop.
  if (listener_registered_.exchange(false)) session_->RemoveListener(listener_id_);
  session_->Reset();
  DropPairingState();
  return Error();
}

void Server::SetDataPath(const std::string& path) {
  std::lock_guard lock(mu_);
  cfg_.data_path = path;
}

void Server::SetPluginsPath(const std::string& path) {
  std::lock_guard lock(mu_);
  // With no data path set, this also changes the folder IdentityDir returns, which is derived from
  // this path.
  cfg_.plugins_path = path;
}

Error Server::SetPollingPolicy(const poll::Policy& policy) {
  // The scheduler judges the policy first, so a refused one leaves the settings as they were. The
  // preset keeps its last value even though the mode becomes "advanced".
  if (Error err = poller_->UpdatePolicy(policy)) return err;
  std::unique_lock lock(settings_mu_);
  settings_.mode = "advanced";
  settings_.high_ms = policy.high_ms;
  settings_.normal_ms = policy.normal_ms;
  settings_.low_ms = policy.low_ms;
  return Error();
}

std::string Server::CertFingerprint() const {
  std::lock_guard lock(mu_);
  return cert_fp_;
}

int Server::Port() const {
  std::lock_guard lock(mu_);
  return bound_port_;
}

HostSettings Server::Settings() const {
  std::shared_lock lock(settings_mu_);
  return settings_;
}

std::map<std::string, poll::Stats> Server::PollSnapshot() const { return poller_->Snapshot(); }

// Takes the locks one after another, never nested, so the counts need not belong to the same
// instant while tasks are running. Without a demultiplexer the lane count keeps its default.
Server::Footprint Server::FootprintForTesting() {
  Footprint f;
  {
    std::lock_guard lock(auth_mu_);
    f.challenges = challenges_.size();
  }
  {
    std::lock_guard lock(incompatible_mu_);
    f.incompatible_sources = incompatible_at_.size();
  }
  {
    std::lock_guard lock(reject_ack_mu_);
    f.reject_acks = reject_acks_.size();
  }
  if (auto demux = DemuxForTesting()) f.lanes = demux->LaneCount();
  return f;
}

std::shared_ptr<transport::Demux> Server::DemuxForTesting() const {
  std::lock_guard lock(mu_);
  // Null once Stop has taken the demultiplexer; a pointer fetched earlier keeps the object alive.
  return demux_;
}

void Server::AttachChannelForTesting(std::shared_ptr<SecureChannel> channel) {
  std::lock_guard lock(mu_);
  // The generation number stays as it is, so a push made with the current number reaches the
  // attached channel.
  dtls_conn_ = std::move(channel);
}

bool Server::StartTask(std::function<void(std::stop_token)> task) {
  // Stop cancels stop_ctx_ before it joins; a task started in between is joined too.
  if (stop_ctx_.Cancelled()) return false;
  return tasks_.Start(std::move(task));
}

Error Server::Handle(std::string_view data, const transport::UdpAddr& addr, bool via_dtls) {
  // Any address can be forged on a plaintext datagram, so what goes back to one that
  // holds no session must not be worth more than what came in.
  std::optional<ReplyBudget> budget;
  if (!via_dtls) {
    // Both halves matter: a connected phone writing from an address other than its session's is
    // treated as a stranger, because the budget goes by address and not by the device id in the
    // envelope.
    session::Endpoint holder = session_->ClientEndpoint();
    if (!holder.found || !(holder.addr == addr)) {
      // With a factor of 3, a 100-byte IPv4 datagram allows 3 * (100 + 28) = 384 bytes, so a
      // single reply may hold at most 356 bytes of text.
      budget = ReplyBudget{addr, kMaxReplyFactor * (data.size() + HeaderBytes(addr))};
    }
  }
  // The budget lives in this call's frame, so the thread's pointer to it must not outlast the
  // call. For a channel record or the session holder the slot is set to null, which means no
  // limit.
  ThreadSlotScope<ReplyBudget> scope(current_reply_budget, budget ? &*budget : nullptr);

  auto env = protocol::Decode(data);
  if (!env.ok()) return env.error();
  // Runs before the version check because the mismatch answer echoes the device name.
  if (Error err = CheckPhoneFields(*env)) return err;
  if (env->v != kProtocolVersion) return AnswerVersionMismatch(addr, *env, via_dtls);
  // The gate goes by whether any session is connected, so the connected phone's own plaintext is
  // held to the same list.
  if (!via_dtls && !PlaintextAllowed(env->type) && session_->IsConnected()) {
    return Error::Format("plaintext not allowed for %s", env->type.c_str());
  }
  if (env->type == "msg.chunk") {
    if (MovesOffReadingTask()) return Error();
    return OnChunk(addr, via_dtls, *env);
  }
  return Dispatch(addr, via_dtls, *env);
}

// Answers any message type of the wrong version, but tells the desktop only about a plaintext
// connect that arrives while no phone is connected. The answer falls under the reply budget, so a
// very short datagram from a stranger may get none.
Error Server::AnswerVersionMismatch(const transport::UdpAddr& addr, const protocol::Envelope& env,
                                    bool via_dtls) {
  std::string message = Sprintf("unsupported protocol version %lld (need %d)",
                                static_cast<long long>(env.v), kProtocolVersion);
  // Names the side that has to update: version 5 gives "client", version 8 gives "firmware".
  std::string which = env.v < 7 ? "client" : "firmware";

  if (env.type == "connect" && !via_dtls && !session_->IsConnected()) {
    std::optional<ConnectBody> connect = ParseConnectBody(env.body);
    // Such an id is refused as by "connect" itself: it would break the event line.
    if (connect && DeviceIDWellFormed(env.device_id) && TakeIncompatibleEvent(addr, which)) {
      session::ConnectRequirements req;
      req.device_id = env.device_id;
      req.client_version = connect->client_version;
      req.min_host = connect->min_host;
      req.min_firmware = connect->min_firmware;
      req.recommended_host = connect->recommended_host;
      req.recommended_firmware = connect->recommended_firmware;
      session_->NotifyIncompatible(env.device_id, session::CleanDeviceName(env.device_name), which,
                                   message, req);
    }
  }

  nlohmann::ordered_json body = {
      {"status", "incompatible"}, {"error", "unsupported protocol version"},
      {"message", message},       {"which", which},
      {"update_required", true},  {"update_url", cfg_.update_url}};
  StampSessionBody(body);
  // Goes out in plaintext even when the message came over the channel.
  return PushEnv(addr, "session.incompatible", env.device_id, env.device_name,
                 /*via_dtls=*/false, body);
}

Error Server::OnChunk(const transport::UdpAddr& addr, bool via_dtls,
                      const protocol::Envelope& env) {
  if (!via_dtls) return Error("msg.chunk requires DTLS");
  // Checked before the piece is stored, so a sender without authorization cannot put anything into
  // the reassembler.
  if (!session_->IsAuthorized(addr, env.device_id)) return Error("unauthorized chunk");
  auto piece = protocol::ParseChunkBody(env.body);
  if (!piece.ok()) return piece.error();
  auto joined = chunks_->Add(piece->mid, piece->i, piece->n, piece->data);
  if (!joined.ok()) return joined.error();
  // An empty result means that pieces are still missing; the message is handled by the call that
  // completes it.
  if (joined->empty()) return Error();

  // The joined message has not been through Handle, so the field and version checks are repeated
  // on it.
  auto inner = protocol::Decode(*joined);
  if (!inner.ok()) return inner.error();
  if (Error err = CheckPhoneFields(*inner)) return err;
  if (inner->v != kProtocolVersion) return Error("chunk logical protocol mismatch");
  if (inner->type == "msg.chunk") return Error("nested msg.chunk not allowed");
  // Session control and identity messages have to arrive whole. The inner device id must equal the
  // outer one, as only the outer was authorized: pieces sent as "phone-a" cannot add up to a
  // message from "phone-b".
  if (inner->type == "connect" || inner->type == "disconnect" ||
      StartsWith(inner->type, "session.") || StartsWith(inner->type, "client.identity.") ||
      inner->device_id != env.device_id) {
    return Error("invalid chunk logical envelope");
  }
  return Dispatch(addr, /*via_dtls=*/true, *inner);
}

Error Server::Push(const transport::UdpAddr& addr, const std::string& type,
                   const std::string& device_id, const std::string& device_name,
                   const nlohmann::ordered_json& body) {
  bool via_dtls;
  {
    std::lock_guard lock(mu_);
    // Decided once per push. If the channel goes away before the write, the push fails with an
    // error and does not fall back to plaintext.
    via_dtls = dtls_conn_ != nullptr;
  }
  return PushEnv(addr, type, device_id, device_name, via_dtls, body);
}

Error Server::PushEnv(const transport::UdpAddr& addr, const std::string& type,
                      const std::string& device_id, const std::string& device_name, bool via_dtls,
                      const nlohmann::ordered_json& body) {
  return SendEnvelope(addr, type, device_id, device_name, via_dtls, std::nullopt,
                      protocol::MustBodyJSON(body));
}

// Ties the message to one channel generation: if the channel has been replaced since the caller
// read the number, the push fails instead of reaching the new peer. PushEnv passes no number and
// takes whichever channel is current.
Error Server::PushOnChannel(uint64_t dtls_gen, const transport::UdpAddr& addr,
                            const std::string& type, const std::string& device_id,
                            const nlohmann::ordered_json& body) {
  return SendEnvelope(addr, type, device_id, "", /*via_dtls=*/true, dtls_gen,
                      protocol::MustBodyJSON(body));
}

Error Server::PushTextOnChannel(uint64_t dtls_gen, const transport::UdpAddr& addr,
                                const std::string& type, const std::string& device_id,
                                std::string body) {
  // The body must already be compact, valid JSON, because SendEnvelope encodes it without checking
  // it.
  return SendEnvelope(addr, type, device_id, "", /*via_dtls=*/true, dtls_gen, std::move(body));
}

Error Server::SendEnvelope(const transport::UdpAddr& addr, const std::string& type,
                           const std::string& device_id, const std::string& device_name,
                           bool via_dtls, std::optional<uint64_t> dtls_gen, std::string body) {
  // An invalid address counts as success, and nothing is sent.
  if (!addr.valid()) return Error();
  protocol::Envelope env;
  env.v = kProtocolVersion;
  env.type = type;
  env.device_id = device_id;
  env.device_name = device_name;
  env.ts = static_cast<int64_t>(std::time(nullptr));
  env.body = std::move(body);
  // The body is already compact and valid: no second check and compaction of it.
  const std::string text = protocol::internal::EncodeTrusted(env);
  ReplyBudget* budget = current_reply_budget;
  // Only plaintext to the sender of the datagram being handled is charged. Channel records, and
  // messages that the same call sends to another address, are free of the budget.
  if (via_dtls || (budget && !(budget->to == addr))) budget = nullptr;
  if (text.size() <= protocol::kMaxUDPDatagram) {
    if (budget) {
      // Nothing rather than more.
      const size_t cost = text.size() + HeaderBytes(addr);
      // A refused reply costs nothing, so a smaller one may still fit. From 384 bytes, a 200-byte
      // IPv4 reply takes 228 and leaves 156; a second of that size is refused, while one of 128
      // bytes just fits.
      if (cost > budget->left) return Error("reply outweighs its request");
      budget->left -= cost;
    }
    return WriteRecord(text, addr, via_dtls, dtls_gen);
  }
  if (budget) return Error("no chunked reply without a session");

  auto pieces = protocol::SplitLogical(text, env.v, env.device_id, env.device_name, env.ts);
  if (!pieces.ok()) return pieces.error();
  // All pieces are encoded before the first is written, so an encoding error sends nothing. A
  // write error can still leave the receiver with only the first pieces.
  std::vector<std::string> records;
  records.reserve(pieces->size());
  for (const auto& piece : *pieces) {
    auto piece_text = protocol::Encode(piece);
    if (!piece_text.ok()) return piece_text.error();
    records.push_back(std::move(*piece_text));
  }
  for (const auto& record : records) {
    if (Error err = WriteRecord(record, addr, via_dtls, dtls_gen)) return err;
  }
  return Error();
}

Error Server::WriteRecord(const std::string& text, const transport::UdpAddr& addr, bool via_dtls,
                          std::optional<uint64_t> dtls_gen) {
  if (via_dtls) {
    std::shared_ptr<SecureChannel> channel;
    bool same_channel;
    {
      std::lock_guard lock(mu_);
      channel = dtls_conn_;
      // Compared under the same lock that copies the channel, so the number and the pointer belong
      // together. The write itself happens after mu_ is released and does not hold up other users
      // of the lock.
      same_channel = !dtls_gen || *dtls_gen == dtls_gen_;
    }
    if (!channel) return Error("dtls not connected");
    if (!same_channel) return Error("dtls channel changed");
    return channel->Write(text);
  }
  std::shared_ptr<transport::Demux> demux;
  {
    std::lock_guard lock(mu_);
    demux = demux_;
  }
  if (!demux) return Error("udp not listening");
  auto written = demux->WriteTo(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), addr);
  return written.ok() ? Error() : written.error();
}

}  // namespace padwire::server
