/*
 * Plays the phone's side of pairing over one UDP socket, first with plaintext envelopes and then
 * through a DTLS channel to the same host. Two background threads, PlainPump and SecureReader,
 * decode what arrives and queue it in one inbox guarded by mu_; a request is a send followed by
 * Await, which takes the first matching message out. Pair shows the order the steps need: Connect
 * settles fingerprint_, OpenChannel pins it, and AuthenticateChannel answers the host's challenge
 * and saves the pin. channel_mu_ serializes opening and closing the channel and is taken before
 * mu_.
 */
#include "tools/phonesim/phone.h"

#include <cinttypes>
#include <ctime>

#include "firmware/clientauth/clientauth.h"
#include "firmware/dtlsidentity/dtls_client.h"
#include "firmware/session/session.h"

namespace padwire::phonesim {
namespace {

// The longest a loop here waits before it looks again at its stop request, deadline or closed
// flag.
constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr size_t kInboxLimit = 1024;

// Strict on purpose: the exact length and lowercase digits only, so "AB" fails for length 2 while
// "ab" passes.
bool IsLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string JoinTypes(const std::vector<std::string>& types) {
  if (types.empty()) return "any message";
  std::string out;
  for (const std::string& t : types) {
    if (!out.empty()) out += ", ";
    out += "\"" + t + "\"";
  }
  return out;
}

// The reason a refusal carries: the message, else the status.
std::string Reason(const Message& m) {
  std::string text = m.Text("message");
  if (text.empty()) text = m.Text("error");
  if (text.empty()) text = m.Text("status");
  return text;
}

}  // namespace

// Reads the first 8 hex digits as a 32-bit number and keeps its last two decimal digits: a code
// starting with "0000006b" is 107 and shows as "07". The check before it ensures that stoul gets
// valid digits.
Result<std::string> DisplayCode(std::string_view match_code) {
  if (!IsLowerHex(match_code, 64)) return Error("Expected SHA256 hex");
  uint32_t n = static_cast<uint32_t>(std::stoul(std::string(match_code.substr(0, 8)), nullptr, 16));
  return Sprintf("%02u", static_cast<unsigned>(n % 100));
}

// A body that is empty, malformed or not an object becomes an empty object, so Text and Flag
// simply find nothing. The text is parsed anew on each call.
nlohmann::json Message::Body() const {
  nlohmann::json body = nlohmann::json::parse(env.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return nlohmann::json::object();
  return body;
}

// Returns "" for a missing key and for a value that is not a string, so callers cannot tell these
// from an empty string.
std::string Message::Text(const char* key) const {
  nlohmann::json body = Body();
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 or "true" gives false.
bool Message::Flag(const char* key) const {
  nlohmann::json body = Body();
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

Phone::Phone(PhoneState state, PhoneOptions options, std::shared_ptr<UdpPort> port)
    : state_(std::move(state)), options_(std::move(options)), port_(std::move(port)) {}

Result<std::unique_ptr<Phone>> Phone::Open(PhoneState state, PhoneOptions options) {
  if (!options.host.valid()) return Error("phone: no host address");
  if (!state.key || state.device_id.empty()) return Error("phone: no identity");
  // Binds to loopback in the host's address family; port 0 leaves the choice of port to the
  // system.
  Result<transport::UdpAddr> local =
      transport::UdpAddr::Parse(options.host.is_v4() ? "127.0.0.1:0" : "[::1]:0");
  if (!local.ok()) return local.error();
  Result<std::shared_ptr<UdpPort>> port = UdpPort::Open(*local);
  if (!port.ok()) return Error::Wrap("phone socket", port.error());
  std::unique_ptr<Phone> phone(new Phone(std::move(state), std::move(options), *port));
  phone->NewNonce();
  phone->fingerprint_ = phone->state_.pinned_fingerprint;
  // Started last, when the object is fully set up. The thread keeps a bare pointer, which holds
  // because the phone lives on the heap and the destructor joins the thread.
  phone->plain_pump_ = std::jthread([p = phone.get()](std::stop_token s) { p->PlainPump(s); });
  return phone;
}

// The channel goes first because its connection runs over port_. The stop request precedes closing
// the port, so the pump finds it when its read returns, and the join keeps the members alive until
// then.
Phone::~Phone() {
  CloseChannel();
  plain_pump_.request_stop();
  port_->Close();
  if (plain_pump_.joinable()) plain_pump_.join();
}

// Called from both background threads as well as from the caller's, so the log function has to
// cope with concurrent calls.
void Phone::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

bool Phone::channel_open() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr && !channel_closed_;
}

// ---- the generic core ----

protocol::Envelope Phone::MakeEnvelope(const std::string& type,
                                       const nlohmann::ordered_json& body) const {
  protocol::Envelope env;
  env.v = protocol::kProtocolVersion;
  env.type = type;
  env.device_id = state_.device_id;
  env.device_name = state_.device_name;
  env.ts = static_cast<int64_t>(std::time(nullptr));
  // A null body is sent as an empty string rather than the text "null"; Disconnect relies on this
  // when it passes nullptr.
  env.body = body.is_null() ? std::string() : protocol::MustBodyJSON(body);
  return env;
}

// Sends one datagram whatever the size. Splitting long messages is done by SendSecure alone.
Error Phone::SendPlain(const std::string& type, const nlohmann::ordered_json& body) {
  Result<std::string> text = protocol::Encode(MakeEnvelope(type, body));
  if (!text.ok()) return text.error();
  return SendPlainText(*text);
}

Error Phone::SendPlainText(std::string_view text) {
  return port_->WriteTo(text, options_.host);
}

Error Phone::SendSecure(const std::string& type, const nlohmann::ordered_json& body) {
  protocol::Envelope env = MakeEnvelope(type, body);
  Result<std::string> text = protocol::Encode(env);
  if (!text.ok()) return text.error();
  // The limit applies to the encoded envelope, not just to its body.
  if (text->size() <= protocol::kMaxUDPDatagram) return SendSecureText(*text);
  // The pieces carry the version, identity and time of the whole message. They are sent in order,
  // and the first failure stops the loop, leaving the host with an incomplete message.
  Result<std::vector<protocol::Envelope>> pieces =
      protocol::SplitLogical(*text, env.v, env.device_id, env.device_name, env.ts);
  if (!pieces.ok()) return pieces.error();
  for (const protocol::Envelope& piece : *pieces) {
    Result<std::string> piece_text = protocol::Encode(piece);
    if (!piece_text.ok()) return piece_text.error();
    if (Error err = SendSecureText(*piece_text)) return err;
  }
  return Error();
}

// Copies the pointer under the lock and writes outside it. A slow write thus does not hold up the
// inbox, and StopChannel cannot destroy the connection during the write.
Error Phone::SendSecureText(std::string_view text) {
  std::shared_ptr<dtlsidentity::Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return Error("channel not open");
  return conn->Write(text);
}

void Phone::Deliver(Message message) {
  {
    std::lock_guard lock(mu_);
    // Counted before the message is moved away. The count does not drop when Await takes the
    // message or the full inbox discards it.
    counts_[message.env.type]++;
    // When the inbox is full the oldest message makes room, so unread traffic cannot grow without
    // bound.
    if (inbox_.size() >= kInboxLimit) inbox_.pop_front();
    inbox_.push_back(std::move(message));
  }
  // Wakes every waiter, since each may be waiting for a different type.
  cv_.notify_all();
}

void Phone::PlainPump(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<Datagram> d = port_->ReadPlain(std::chrono::steady_clock::now() + kSlice);
    if (!d) continue;
    Result<protocol::Envelope> env = protocol::Decode(d->data);
    if (!env.ok()) {
      Log("dropped an undecodable datagram: " + env.error().message());
      continue;
    }
    Message m{std::move(*env), false, d->from};
    // The acknowledgement goes out from this thread, so it does not depend on anyone waiting for
    // the rejection. If sending fails, the message is still delivered.
    if (m.type() == "session.rejected" && options_.auto_ack_rejections) {
      Log("rejected: " + Reason(m) + " (acknowledging)");
      if (Error err = Ack()) Log("session.ack: " + err.message());
    }
    Deliver(std::move(m));
  }
}

// An empty function removes the tap. The shared pointer lets a call in progress finish with the
// old tap after it has been replaced.
void Phone::SetRecordTap(RecordTap tap) {
  std::lock_guard lock(tap_mu_);
  tap_ = tap ? std::make_shared<const RecordTap>(std::move(tap)) : nullptr;
}

// The tap runs without tap_mu_ held, so it may call SetRecordTap itself. True means it took the
// record, which then never reaches the inbox.
bool Phone::OfferToTap(std::string_view record) {
  std::shared_ptr<const RecordTap> tap;
  {
    std::lock_guard lock(tap_mu_);
    tap = tap_;
  }
  return tap && (*tap)(record);
}

void Phone::SecureReader(std::stop_token stop, std::shared_ptr<dtlsidentity::Conn> conn) {
  // While this task waits, the socket's reader offers each record to the tap itself;
  // what the tap leaves comes out of Read below, in order.
  conn->HandRecordsTo([this](std::string_view record) { return OfferToTap(record); });
  protocol::Reassembler chunks;
  // Larger than the biggest possible UDP datagram, so a record fits in one read.
  std::vector<uint8_t> buf(65536);
  while (!stop.stop_requested()) {
    Result<size_t> n = conn->Read(buf, std::chrono::steady_clock::now() + kSlice);
    if (!n.ok()) {
      // A timeout only means that nothing came within this slice; the loop goes round to check for
      // a stop.
      if (transport::IsTimeout(n.error())) continue;
      if (!stop.stop_requested()) Log("channel ended: " + n.error().message());
      break;
    }
    std::string_view record(reinterpret_cast<const char*>(buf.data()), *n);
    if (OfferToTap(record)) continue;
    Result<protocol::Envelope> env = protocol::Decode(record);
    if (!env.ok()) {
      Log("dropped an undecodable record: " + env.error().message());
      continue;
    }
    if (env->type == protocol::kChunkType) {
      Result<protocol::ChunkBody> piece = protocol::ParseChunkBody(env->body);
      if (!piece.ok()) continue;
      Result<std::string> whole = chunks.Add(piece->mid, piece->i, piece->n, piece->data);
      if (!whole.ok()) {
        Log("dropped a chunk: " + whole.error().message());
        continue;
      }
      // Empty means that pieces are still missing. Once the last one is in, the joined text is
      // decoded in place of the chunk, so waiters see the original message type.
      if (whole->empty()) continue;
      env = protocol::Decode(*whole);
      if (!env.ok()) {
        Log("dropped an undecodable chunked message: " + env.error().message());
        continue;
      }
    }
    Deliver(Message{std::move(*env), true, options_.host});
  }
  {
    std::lock_guard lock(mu_);
    // Marks the channel closed only if this connection is still the current one. StopChannel takes
    // conn_ away first, so a reader it is stopping leaves the flag alone.
    if (conn_ == conn) channel_closed_ = true;
  }
  cv_.notify_all();
}

Result<Message> Phone::Await(const std::vector<std::string>& types, Via via,
                             const Deadline& deadline) {
  // The same type can arrive by either route, so `via` decides which copy counts. An empty list
  // accepts any type.
  auto matches = [&](const Message& m) {
    if (via == Via::kPlain && m.secure) return false;
    if (via == Via::kSecure && !m.secure) return false;
    if (types.empty()) return true;
    for (const std::string& t : types) {
      if (m.env.type == t) return true;
    }
    return false;
  };
  std::unique_lock lock(mu_);
  for (;;) {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      // The earliest match is removed and the rest stays queued in order, so a message that came
      // ahead of its request is not lost.
      if (matches(*it)) {
        Message m = std::move(*it);
        inbox_.erase(it);
        return m;
      }
    }
    // Tested after the search: a message already in the inbox is returned even if the channel has
    // closed or the deadline has passed. Plaintext waits carry on without a channel.
    if (via == Via::kSecure && channel_closed_) return Error("channel closed");
    if (deadline.Done()) return Error("timed out waiting for " + JoinTypes(types));
    auto until = std::chrono::steady_clock::now() + kSlice;
    if (deadline.HasDeadline()) until = std::min(until, deadline.When());
    cv_.wait_until(lock, until);
  }
}

size_t Phone::CountReceived(const std::string& type) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(type);
  return it == counts_.end() ? 0 : it->second;
}

// Empties the inbox but keeps the counts, so CountReceived still includes what is dropped here.
void Phone::DiscardQueued() {
  std::lock_guard lock(mu_);
  inbox_.clear();
}

// ---- pairing steps ----

void Phone::NewNonce() { nonce_ = RandomHex(16); }

nlohmann::ordered_json Phone::ConnectBody() const {
  nlohmann::ordered_json body;
  body["public_key_spki"] = state_.public_key_spki;
  body["client_version"] = options_.client_version;
  if (!options_.min_firmware.empty()) body["min_firmware"] = options_.min_firmware;
  if (!options_.recommended_firmware.empty()) {
    body["recommended_firmware"] = options_.recommended_firmware;
  }
  if (!options_.min_host.empty()) body["min_host"] = options_.min_host;
  if (!options_.recommended_host.empty()) body["recommended_host"] = options_.recommended_host;
  // The match code and the proof are computed from this same nonce later, so it must not change
  // between this request and the end of the channel proof.
  body["pairing_nonce"] = nonce_;
  body["client_auth_v"] = options_.client_auth_v;
  return body;
}

Error Phone::SendConnect() {
  Log("connect to " + options_.host.ToString() + " as " + state_.device_id + " (nonce " +
      nonce_ + ")");
  return SendPlain("connect", ConnectBody());
}

std::string Phone::ExpectedMatchCode(const std::string& fingerprint) const {
  return session::DeriveMatchCode(fingerprint, nonce_, {state_.device_id, state_.public_key_spki});
}

// Verifies the whole reply before storing anything, so a refused one leaves fingerprint_ and
// match_code_ as they were. The code is recomputed from the fingerprint and this request's own
// nonce and identity, which ties the reply to the request.
Error Phone::AcceptPending(const Message& pending) {
  const std::string code = pending.Text("match_code");
  const std::string fp = session::NormalizeHex(pending.Text("cert_fingerprint"));
  if (fp.size() != 64) return Error("pending reply without a host fingerprint");
  if (!IsLowerHex(code, 64) || code != ExpectedMatchCode(fp)) {
    return Error("match code does not belong to this request");
  }
  // A changed certificate is only logged here, because the user's comparison of the number
  // decides. The old pin stays until AuthenticateChannel replaces it.
  if (!state_.pinned_fingerprint.empty() && state_.pinned_fingerprint != fp) {
    Log("the host's certificate changed since the last pairing; compare the number");
  }
  match_code_ = code;
  fingerprint_ = fp;
  Result<std::string> digits = DisplayCode(code);
  Log("awaiting approval: " + pending.Text("message") + "; host fingerprint " + fp);
  Log("number shown on the phone: " + (digits.ok() ? *digits : "??"));
  return Error();
}

// Success means that the host answered, not that it agreed: busy, incompatible and rejected
// replies are returned as well, and the caller has to look at the type.
Result<Message> Phone::Connect(const Deadline& deadline) {
  if (Error err = SendConnect()) return err;
  Result<Message> reply =
      Await({"session.pending", "session.challenge", "session.connected", "session.busy",
             "session.incompatible", "session.rejected"},
            Via::kPlain, deadline);
  if (!reply.ok()) return reply;
  const Message& m = *reply;
  Log("host answered " + m.type() + (Reason(m).empty() ? "" : ": " + Reason(m)));
  if (m.type() == "session.pending") {
    if (Error err = AcceptPending(m)) return err;
  } else if (m.type() == "session.challenge") {
    const std::string fp = session::NormalizeHex(m.Text("cert_fingerprint"));
    if (state_.pinned_fingerprint.empty()) {
      return Error("host challenged a phone that has no pinned host fingerprint");
    }
    // No number is compared on this path, so unlike in AcceptPending a different fingerprint is an
    // error.
    if (fp != state_.pinned_fingerprint) return Error("host fingerprint differs from the pin");
    fingerprint_ = state_.pinned_fingerprint;
  }
  return reply;
}

Error Phone::SendProof(const Message& challenge) {
  const std::string value = challenge.Text("challenge");
  const std::string endpoint = challenge.Text("endpoint");
  if (!IsLowerHex(value, 64)) return Error("invalid challenge");
  // The signature covers the fingerprint, device id, nonce, challenge and endpoint together, so it
  // does not fit another host or request.
  std::string transcript =
      clientauth::Transcript(fingerprint_, state_.device_id, nonce_, value, endpoint);
  Result<std::string> signature = clientauth::SignTranscript(state_.key.get(), transcript);
  if (!signature.ok()) return signature.error();
  Log("signing challenge for endpoint " + endpoint);
  nlohmann::ordered_json body;
  body["challenge"] = value;
  body["signature"] = *signature;
  return SendPlain("session.proof", body);
}

Result<Message> Phone::AwaitApproval(const Deadline& deadline) {
  Result<Message> reply =
      Await({"session.connected", "session.rejected", "session.busy"}, Via::kPlain, deadline);
  if (reply.ok()) {
    Log("host answered " + reply->type() + ": " + Reason(*reply));
  }
  return reply;
}

Error Phone::Ack() {
  nlohmann::ordered_json body;
  body["ack_for"] = "session.rejected";
  return SendPlain("session.ack", body);
}

Error Phone::OpenChannel(const Deadline& deadline) {
  // Held through the whole handshake, so a second open or a CloseChannel waits for it to finish.
  // mu_ is taken only briefly, which leaves Await and the pump free to run.
  std::lock_guard open_lock(channel_mu_);
  if (fingerprint_.size() != 64) return Error("no host fingerprint to pin");
  // The old reader has ended before the new handshake begins. If that handshake fails, the channel
  // stays marked closed and secure waits fail at once.
  StopChannel();
  Log("dtls handshake with " + options_.host.ToString() + ", pinning " + fingerprint_);
  dtlsidentity::ClientOptions opts;
  opts.expected_fingerprint = fingerprint_;
  opts.disable_extended_master_secret = options_.disable_extended_master_secret;
  Result<std::shared_ptr<dtlsidentity::Conn>> conn =
      dtlsidentity::Connect(port_->Lane(options_.host), opts, deadline);
  if (!conn.ok()) return conn.error();
  {
    // conn_ has to be set before the reader starts, because the reader compares it with its own
    // connection when it ends. Started earlier, a channel that ended at once could go unnoticed.
    std::lock_guard lock(mu_);
    conn_ = *conn;
    channel_closed_ = false;
  }
  secure_reader_ = std::jthread(
      [this, c = *conn](std::stop_token stop) { SecureReader(stop, c); });
  Log("dtls channel up");
  return Error();
}

Error Phone::AuthenticateChannel(const Deadline& deadline) {
  Result<Message> challenge = Await({"session.channel.challenge"}, Via::kSecure, deadline);
  if (!challenge.ok()) return challenge.error();
  const std::string value = challenge->Text("challenge");
  const std::string comparison = challenge->Text("comparison");
  if (!IsLowerHex(value, 64)) return Error("invalid channel challenge");
  // The expected code is computed locally from the pinned fingerprint and this request's nonce, so
  // a channel that belongs to another pairing is refused before anything is signed.
  if (comparison != ExpectedMatchCode(fingerprint_)) {
    return Error("channel comparison does not match this request");
  }
  Result<std::string> signature = clientauth::SignTranscript(
      state_.key.get(), clientauth::ChannelTranscript(comparison, value));
  if (!signature.ok()) return signature.error();
  nlohmann::ordered_json body;
  body["challenge"] = value;
  body["signature"] = *signature;
  Log("answering the channel challenge");
  if (Error err = SendSecure("session.channel.proof", body)) return err;
  Result<Message> done = Await({"session.channel.authenticated"}, Via::kSecure, deadline);
  if (!done.ok()) return done.error();
  Log("channel authenticated");
  // The pin changes only after the host has confirmed the proof, so a failed attempt keeps the old
  // one. If saving fails, this method fails too, although the new pin is already set in memory.
  if (state_.pinned_fingerprint != fingerprint_) {
    state_.pinned_fingerprint = fingerprint_;
    if (!options_.state_path.empty()) {
      if (Error err = SaveState(options_.state_path, state_)) return err;
    }
  }
  return Error();
}

Error Phone::RegisterIdentity(const Deadline& deadline) {
  nlohmann::ordered_json body;
  body["public_key_spki"] = state_.public_key_spki;
  Log("registering this phone's key");
  if (Error err = SendSecure("client.identity.register", body)) return err;
  Result<Message> reply = Await({"client.identity.registered"}, Via::kSecure, deadline);
  if (!reply.ok()) return reply.error();
  if (!reply->Flag("ok")) return Error("identity registration refused");
  Log("identity registered");
  return Error();
}

Result<Message> Phone::Disconnect(const Deadline& deadline, bool plaintext) {
  Log(std::string("disconnect") + (plaintext ? " (plaintext)" : ""));
  // The answer is awaited on the route the request took. The channel itself stays open until
  // CloseChannel or the destructor.
  Error err = plaintext ? SendPlain("disconnect", nullptr) : SendSecure("disconnect", nullptr);
  if (err) return err;
  Result<Message> reply = Await({"session.disconnected"},
                                plaintext ? Via::kPlain : Via::kSecure, deadline);
  if (reply.ok()) Log("host answered session.disconnected: " + Reason(*reply));
  return reply;
}

// Returns true once the channel is marked closed and false when the deadline passes first; without
// a deadline it waits as long as it takes.
bool Phone::WaitChannelClosed(const Deadline& deadline) {
  std::unique_lock lock(mu_);
  while (!channel_closed_) {
    if (deadline.Done()) return false;
    auto until = std::chrono::steady_clock::now() + kSlice;
    if (deadline.HasDeadline()) until = std::min(until, deadline.When());
    cv_.wait_until(lock, until);
  }
  return true;
}

// The caller holds channel_mu_. Taking conn_ out under mu_ makes later sends fail with "channel
// not open", while a write already running keeps its own reference.
void Phone::StopChannel() {
  std::shared_ptr<dtlsidentity::Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
    channel_closed_ = true;
  }
  if (conn) conn->Close();
  // Joined without holding mu_, because the reader locks mu_ as it ends and would otherwise wait
  // for this thread forever.
  if (secure_reader_.joinable()) {
    secure_reader_.request_stop();
    secure_reader_.join();
  }
}

// May be called repeatedly: the second time there is neither a connection nor a reader left. The
// notification lets secure waits see the closed flag without sitting out their slice.
void Phone::CloseChannel() {
  std::lock_guard open_lock(channel_mu_);
  StopChannel();
  cv_.notify_all();
}

// ---- whole flows ----

Result<SessionOutcome> Phone::Pair(
    const std::function<void(const std::string&, const std::string&)>& on_code,
    const Deadline& deadline) {
  // All steps share the one deadline, so time spent waiting for the user is lost to the handshake
  // and the channel proof.
  SessionOutcome outcome;
  Result<Message> reply = Connect(deadline);
  if (!reply.ok()) return reply.error();
  if (reply->type() == "session.challenge") {
    if (Error err = SendProof(*reply)) return err;
    reply = Await({"session.connected", "session.pending", "session.busy", "session.rejected"},
                  Via::kPlain, deadline);
    if (!reply.ok()) return reply.error();
    Log("host answered " + reply->type() + ": " + Reason(*reply));
    // The host may still ask for a number after a proof. The flow then joins the ordinary pending
    // path below, and by_proof stays false.
    if (reply->type() == "session.pending") {
      if (Error err = AcceptPending(*reply)) return err;
    } else {
      outcome.by_proof = reply->type() == "session.connected";
    }
  }
  if (reply->type() == "session.pending") {
    outcome.match_code = match_code_;
    // value() cannot fail here, since AcceptPending has stored match_code_ only after checking its
    // 64 digits.
    outcome.display_code = DisplayCode(match_code_).value();
    if (on_code) on_code(outcome.match_code, outcome.display_code);
    reply = AwaitApproval(deadline);
    if (!reply.ok()) return reply.error();
  }
  // Catches the busy, incompatible and rejected answers from each path above before a channel is
  // opened.
  if (reply->type() != "session.connected") {
    return Error(reply->type() + ": " + Reason(*reply));
  }
  const bool register_identity = reply->Flag("register_identity");
  if (Error err = OpenChannel(deadline)) return err;
  if (Error err = AuthenticateChannel(deadline)) return err;
  // The key is registered over the authenticated channel, hence after both channel steps. On
  // success the channel stays open for the caller.
  if (register_identity) {
    if (Error err = RegisterIdentity(deadline)) return err;
    outcome.registered = true;
  }
  return outcome;
}

}  // namespace padwire::phonesim
