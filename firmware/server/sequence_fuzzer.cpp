// What a stranger on the local network can send in sequence: the input is a run of
// steps (datagrams from up to three source addresses, the desktop user's decisions, the
// clock moving on, a phone roaming to another port) that go through the real
// demultiplexer into a started server: pairing, trusted reconnection, the session
// manager and the channel. This build of the server carries channel records in the
// clear (PADWIRE_FUZZ_CLEAR_DTLS, see firmware/dtlsidentity/conn.cpp), so the fuzzer
// plays the phone inside the channel too; it holds the phones' keys and signs what a
// real phone would sign when a step asks it to.
//
// After every step, and at the end of the sequence, it checks what must always hold:
// - what the server holds for strangers stays bounded, and at most two lanes exist;
// - the plaintext answered to a datagram from a sender without a session weighs at most
//   three times that datagram (both with IP and UDP headers);
// - a channel is authenticated only after the phone sent a valid channel proof for it;
// - a phone the user blocked is not pending after the block, and does not become
//   pending until it sends a new connect;
// - once the clock has passed every pairing limit, nothing is pending any more.
// A server task that never comes back to its socket or lane also fails the run.
//
// Steps: one header byte h, op = (h & 0x0f) % kOps, source address = ((h >> 4) & 3) % 3,
// phone = (h >> 6) & 1, flag = h >> 7, then the op's own bytes (see Step). The seeds
// (firmware/server/fuzz_corpus/sequence, written by make_sequence_seeds.py) are the
// integration tests' conversations: pair, reconnect by proof, move, disconnect.
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/base/clock.h"
#include "firmware/clientauth/clientauth.h"
#include "firmware/protocol/envelope.h"
#include "firmware/server/server.h"
#include "firmware/session/session.h"
#include "firmware/transport/demux.h"
#include "firmware/transport/udp_socket.h"

#ifndef PADWIRE_FUZZ_CLEAR_DTLS
#error "the sequence fuzzer needs the server built with PADWIRE_FUZZ_CLEAR_DTLS"
#endif

namespace {

using namespace padwire;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr uint8_t kClearHandshake = 0x16;
constexpr uint8_t kClearData = 0x17;
constexpr uint8_t kClearAlert = 0x15;
constexpr auto kStuck = std::chrono::seconds(20);

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sequence fuzzer: %s\n", what.c_str());
  std::abort();
}

// The socket the server listens on: the fuzzer hands its datagrams to the demultiplexer's
// reading task one at a time and keeps what the server writes.
class FakeSocket : public transport::UdpSocket {
 public:
  struct Written {
    transport::UdpAddr to;
    std::string data;
  };

  FakeSocket() : UdpSocket(-1, true, 55555) {}

  Result<size_t> ReadFrom(std::span<uint8_t> buf, transport::UdpAddr* from,
                          std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    reader_back_ = true;
    cv_.notify_all();
    if (!cv_.wait_for(lock, timeout, [&] { return closed_ || inbox_.has_value(); })) {
      return Error(transport::kTimeoutText);
    }
    if (closed_) return Error(transport::kClosedText);
    reader_back_ = false;
    const size_t n = std::min(buf.size(), inbox_->data.size());
    std::copy_n(inbox_->data.begin(), n, buf.begin());
    *from = inbox_->to;
    inbox_.reset();
    return n;
  }

  Result<size_t> WriteTo(std::span<const uint8_t> data, const transport::UdpAddr& to) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error(transport::kClosedText);
    written_.push_back(Written{to, std::string(data.begin(), data.end())});
    return data.size();
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Error();
  }
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Returns once the reading task has sorted the datagram and come back for the next.
  void Deliver(std::string data, const transport::UdpAddr& from) {
    std::unique_lock lock(mu_);
    auto sorted = [&] { return closed_ || (reader_back_ && !inbox_.has_value()); };
    if (!cv_.wait_for(lock, kStuck, sorted)) Fail("the demultiplexer stopped reading");
    if (closed_) return;
    inbox_ = Written{from, std::move(data)};
    cv_.notify_all();
    if (!cv_.wait_for(lock, kStuck, sorted)) Fail("the demultiplexer stopped reading");
  }

  std::vector<Written> TakeWritten() {
    std::lock_guard lock(mu_);
    return std::exchange(written_, {});
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Written> inbox_;
  bool reader_back_ = false;
  bool closed_ = false;
  std::vector<Written> written_;
};

struct Phone {
  std::string id;
  std::shared_ptr<EVP_PKEY> key;
  std::string key_text;
};

// Made once per process: the phones' keys and the folder of the host identity.
struct Process {
  std::array<Phone, 2> phones;
  std::string data_dir;
  std::atomic<uint64_t> sequences{0};
  std::atomic<uint64_t> ready_channels{0};
  std::atomic<uint64_t> verified_proofs{0};
  std::atomic<uint64_t> approvals{0};

  Process() {
    const char* ids[] = {"phone-a", "phone-b"};
    for (size_t i = 0; i < phones.size(); ++i) {
      auto key = clientauth::GeneratePhoneKey();
      if (!key.ok()) Fail("phone key");
      auto text = clientauth::EncodePublicKey(key->get());
      if (!text.ok()) Fail("phone key text");
      phones[i] = Phone{ids[i], *key, *text};
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "padwire-sequence-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Fail("temporary folder");
    data_dir = pattern;
  }
  ~Process() {
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
    std::fprintf(stderr,
                 "sequence fuzzer: %llu sequences, %llu approvals by code, %llu reconnections "
                 "by proof, %llu channels authenticated\n",
                 static_cast<unsigned long long>(sequences.load()),
                 static_cast<unsigned long long>(approvals.load()),
                 static_cast<unsigned long long>(verified_proofs.load()),
                 static_cast<unsigned long long>(ready_channels.load()));
  }
};

Process& TheProcess() {
  static Process process;
  return process;
}

const char* const kNonces[] = {"00112233445566778899aabbccddeeff",
                               "0123456789abcdef0123456789abcdef",
                               "ffeeddccbbaa99887766554433221100",
                               "fedcba9876543210fedcba9876543210"};

// Messages a phone sends besides pairing, by index.
const std::pair<const char*, const char*> kMessages[] = {
    {"ping", R"({"client_sent_ms":1,"seq":1})"},
    {"disconnect", "{}"},
    {"session.ack", R"({"ack_for":"session.rejected"})"},
    {"host.settings.request", "{}"},
    {"host.diagnostics", "{}"},
    {"capability.call",
     R"({"capability":"core.pointer","action":"move","request_id":"r1","payload":{"dx":1,"dy":1}})"},
    {"capability.subscribe", R"({"capability":"core.media","topic":"state","request_id":"s1"})"},
    {"msg.chunk", R"({"mid":"m1","i":0,"n":2,"data":"eyJ2Ijo2LCJ0eXBlIjoicGluZyJ9"})"},
    {"session.channel.proof", R"({"challenge":"00","signature":"AA=="})"},
    {"plugin.command", R"({"plugin_id":"p","action":"a"})"},
    {"host.settings.update", R"({"mode":"basic","preset":"fast"})"},
    {"no.such.type", "{}"},
    {"session.proof", R"({"challenge":"00","signature":"AA=="})"},
};
constexpr size_t kMessageCount = sizeof kMessages / sizeof kMessages[0];

enum Op : uint8_t {
  kRaw,            // len, bytes: one datagram as it stands
  kConnect,        // flags: a phone's "connect"
  kProof,          // the phone's "session.proof" for the last challenge it got here
  kHello,          // the channel's opening datagram
  kChannelProof,   // the phone's channel proof for the last channel challenge here
  kChannelBytes,   // len, bytes: one record in the channel (flag: the peer's close)
  kMessage,        // index: a message from kMessages (flag: in the channel)
  kDesktop,        // what: the desktop user's decision about the phone
  kClock,          // ticks: the fake clock moves on by ticks * 250 ms
  kMove,           // port: the address moves to another port (flag: to IPv6)
  kRegister,       // the phone registers its key in the channel (flag: the other key)
  kOps
};

std::string EnvelopeText(const std::string& type, const std::string& device_id,
                         const std::string& name, const std::string& body, int64_t v = 6) {
  Json env = {{"v", v}, {"type", type}, {"device_id", device_id}, {"ts", 0}};
  if (!name.empty()) env["device_name"] = name;
  if (!body.empty()) env["body"] = Json::parse(body);
  return env.dump();
}

class Sequence {
 public:
  Sequence(const uint8_t* data, size_t size) : in_(data), left_(size), p_(TheProcess()) {}

  void Run() {
    p_.sequences++;
    const std::string dtls_dir = p_.data_dir + "/dtls";
    std::error_code ec;
    std::filesystem::remove(dtls_dir + "/client_keys.json", ec);
    std::filesystem::remove(dtls_dir + "/capability-grants.json", ec);

    clock_ = std::make_shared<FakeClock>();
    sessions_ = std::make_shared<session::Manager>(clock_);
    sessions_->OnEvent([this](session::Event e) {
      std::lock_guard lock(events_mu_);
      events_.push_back(std::move(e));
    });
    server::Config cfg;
    cfg.port = 55555;
    cfg.data_path = p_.data_dir;
    cfg.clock = clock_;
    // One copy of each rejection: resends on their own clock would blur which datagram
    // an answer belongs to.
    cfg.timing.reject_pace = [](const Deadline&) { return false; };
    cfg.listen = [this](uint16_t) -> Result<std::shared_ptr<transport::UdpSocket>> {
      socket_ = std::make_shared<FakeSocket>();
      return std::shared_ptr<transport::UdpSocket>(socket_);
    };
    // No native backends: the built-in capabilities answer "unavailable", nothing is typed
    // or moved on this machine.
    core::Backends backends;
    backends.clock = clock_;
    server_ = server::Server::New(sessions_, cfg, std::move(backends));
    if (Error err = server_->Start()) Fail("start: " + err.message());
    demux_ = server_->DemuxForTesting();
    // The plaintext loop waits for its first datagram: from now on each one it handled
    // brings it back to ReadPlain once.
    WaitFor([&] { return demux_->PlainReads() >= 1; });
    for (size_t i = 0; i < addrs_.size(); ++i) addrs_[i] = Addr(i, false, 40001 + i);

    while (left_ > 0) {
      Step();
      Settle();
      Check();
    }

    // Past every pairing limit: nothing may be left waiting.
    clock_->Advance(session::kPendingLifetime + server::kChallengeLife + std::chrono::seconds(1));
    session::PendingInfo pending = sessions_->Pending();
    if (pending.found) Fail("a pairing of " + pending.device_id + " outlived its limit");
    Settle();
    Check();

    server_->Stop();
    server_.reset();
    demux_.reset();
  }

 private:
  uint8_t Byte() {
    if (left_ == 0) return 0;
    --left_;
    return *in_++;
  }
  std::string Bytes(size_t n) {
    n = std::min(n, left_);
    std::string s(reinterpret_cast<const char*>(in_), n);
    in_ += n;
    left_ -= n;
    return s;
  }

  static transport::UdpAddr Addr(size_t slot, bool v6, unsigned port) {
    std::string text = v6 ? "[2001:db8::" + std::to_string(slot + 1) + "]:" + std::to_string(port)
                          : "192.0.2." + std::to_string(slot + 1) + ":" + std::to_string(port);
    auto addr = transport::UdpAddr::Parse(text);
    if (!addr.ok()) Fail("address " + text);
    return *addr;
  }

  void Step() {
    const uint8_t h = Byte();
    const Op op = static_cast<Op>((h & 0x0f) % kOps);
    const size_t slot = ((h >> 4) & 3) % 3;
    const Phone& phone = p_.phones[(h >> 6) & 1];
    const Phone& other = p_.phones[((h >> 6) & 1) ^ 1];
    const bool flag = (h >> 7) != 0;
    const transport::UdpAddr& from = addrs_[slot];

    switch (op) {
      case kRaw: {
        const size_t len = Byte();
        Send(Bytes(len), from);
        break;
      }
      case kConnect: {
        const uint8_t f = Byte();
        const std::string nonce = kNonces[f & 3];
        Json body = {{"public_key_spki", (f & 0x40) ? other.key_text : phone.key_text},
                     {"client_version", (f & 0x04) ? "1.0.0" : "1.5.0"},
                     {"client_auth_v", (f & 0x08) ? 1 : 2},
                     {"pairing_nonce", nonce}};
        if (f & 0x10) body["min_firmware"] = "9.9.9";
        nonces_[{from.Key(), phone.id}] = nonce;
        Send(EnvelopeText("connect", phone.id, "Fuzz " + phone.id,
                          (f & 0x80) ? "" : body.dump(), (f & 0x20) ? 5 : 6),
             from);
        break;
      }
      case kProof: {
        auto it = challenges_.find({from.Key(), phone.id});
        std::string challenge = it != challenges_.end() ? it->second.challenge : "00";
        std::string endpoint = it != challenges_.end() ? it->second.endpoint : from.ToString();
        auto transcript = clientauth::Transcript(server_->CertFingerprint(), phone.id,
                                                 nonces_[{from.Key(), phone.id}], challenge,
                                                 endpoint);
        auto sig = clientauth::SignTranscript(phone.key.get(), transcript);
        if (!sig.ok()) Fail("sign");
        std::string signature = *sig;
        if (flag) signature = clientauth::EncodeBase64("not a signature");
        Send(EnvelopeText("session.proof", phone.id, "",
                          Json{{"challenge", challenge}, {"signature", signature}}.dump()),
             from);
        break;
      }
      case kHello:
        Send(std::string(1, static_cast<char>(kClearHandshake)) + "hello", from);
        break;
      case kChannelProof: {
        auto it = channels_.find(from.Key());
        if (it == channels_.end()) {
          Send(InChannel(EnvelopeText("session.channel.proof", phone.id, "",
                                      R"({"challenge":"00","signature":"AA=="})")),
               from);
          break;
        }
        Channel& ch = it->second;
        // The proof is valid when it is signed with the key of the approved connect: the
        // comparison is derived from that key, so the fuzzer finds it among its phones.
        const Phone* signer = &phone;
        bool valid = false;
        for (const Phone& candidate : p_.phones) {
          for (const char* nonce : kNonces) {
            if (ch.comparison == session::DeriveMatchCode(server_->CertFingerprint(), nonce,
                                                          {ch.device_id, candidate.key_text})) {
              signer = &candidate;
              valid = !flag;
            }
          }
        }
        auto sig = clientauth::SignTranscript(
            signer->key.get(), clientauth::ChannelTranscript(ch.comparison, ch.challenge));
        if (!sig.ok()) Fail("sign");
        std::string signature = flag ? clientauth::EncodeBase64("not a signature") : *sig;
        if (valid) ch.valid_proof_sent = true;
        Send(InChannel(EnvelopeText("session.channel.proof", ch.device_id, "",
                                    Json{{"challenge", ch.challenge}, {"signature", signature}}
                                        .dump())),
             from);
        break;
      }
      case kChannelBytes: {
        const size_t len = Byte();
        std::string bytes = Bytes(len);
        Send(flag ? std::string(1, static_cast<char>(kClearAlert)) : InChannel(bytes), from);
        break;
      }
      case kMessage: {
        const auto& [type, body] = kMessages[Byte() % kMessageCount];
        std::string text = EnvelopeText(type, phone.id, "", body);
        Send(flag ? InChannel(text) : text, from);
        break;
      }
      case kDesktop:
        Desktop(Byte() % 7, phone);
        break;
      case kClock:
        clock_->Advance(std::chrono::milliseconds(250) * Byte());
        break;
      case kMove:
        addrs_[slot] = Addr(slot, flag, 40001 + Byte());
        break;
      case kRegister: {
        const Phone& key_of = flag ? other : phone;
        Send(InChannel(EnvelopeText("client.identity.register", phone.id, "",
                                    Json{{"public_key_spki", key_of.key_text}}.dump())),
             from);
        break;
      }
      case kOps:
        break;
    }
  }

  void Desktop(int what, const Phone& phone) {
    std::vector<std::string> ids;
    switch (what) {
      case 0:
      case 1: {
        session::PendingInfo pending = sessions_->Pending();
        std::string code = what == 0 && pending.found ? pending.match_code : std::string(64, '0');
        if (!server_->ApproveConnection(phone.id, code)) p_.approvals++;
        break;
      }
      case 2:
        server_->RejectConnection(phone.id);
        break;
      case 3: {
        // A channel task may end the session while the block runs (a failed channel
        // proof turns a live second request into the pending one): the block must then
        // refuse that request too. What counts is the state the block leaves.
        server_->DropClient(phone.id);
        CheckEvents();
        session::PendingInfo pending = sessions_->Pending();
        if (pending.found && pending.device_id == phone.id) {
          Fail("blocked phone " + phone.id + " is still pending");
        }
        blocked_.insert(phone.id);
        break;
      }
      case 4:
        trusted_.insert(phone.id);
        server_->SetTrustedClients({trusted_.begin(), trusted_.end()});
        break;
      case 5:
        trusted_.clear();
        server_->SetTrustedClients({});
        break;
      case 6:
        server_->ApproveTrustedConnection(phone.id);
        break;
    }
  }

  static std::string InChannel(const std::string& record) {
    return std::string(1, static_cast<char>(kClearData)) + record;
  }

  // One datagram through the demultiplexer; returns once the server has dealt with it.
  void Send(std::string data, const transport::UdpAddr& from) {
    if (data.empty()) return;
    CollectWritten();  // answers so far belong to earlier steps
    const bool plaintext = data[0] == '{';
    if (plaintext) {
      auto env = protocol::Decode(data);
      if (env.ok()) seen_ids_.insert(env->device_id);
      if (env.ok() && env->type == "connect") blocked_.erase(env->device_id);
    }
    session::Endpoint holder = sessions_->ClientEndpoint();
    const bool stranger = plaintext && !(holder.found && holder.addr == from);
    const uint64_t reads = demux_->PlainReads();
    socket_->Deliver(data, from);
    if (plaintext) WaitFor([&] { return demux_->PlainReads() > reads; });
    Settle();
    const size_t header = from.is_v4() ? 28 : 48;
    const size_t answered = CollectWritten(from);
    if (stranger && answered > server::kMaxReplyFactor * (data.size() + header)) {
      Fail("a " + std::to_string(data.size()) + "-byte datagram from a sender without a "
           "session drew " + std::to_string(answered) + " bytes of answers");
    }
  }

  template <typename Pred>
  void WaitFor(Pred done) {
    const auto give_up = SteadyClock::now() + kStuck;
    while (!done()) {
      if (SteadyClock::now() > give_up) Fail("a server task stopped coming back for input");
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  // Every lane's reader is back waiting with nothing left to read.
  void Settle() {
    WaitFor([&] { return demux_->LanesSettled(); });
  }

  // Looks at what the server wrote since the last call; returns the plaintext bytes that
  // went to `to` (with headers).
  size_t CollectWritten(const std::optional<transport::UdpAddr>& to = std::nullopt) {
    size_t plaintext_to = 0;
    for (auto& w : socket_->TakeWritten()) {
      if (w.data.empty()) continue;
      if (w.data[0] == '{') {
        if (to && w.to == *to) plaintext_to += w.data.size() + (w.to.is_v4() ? 28 : 48);
        auto env = protocol::Decode(w.data);
        if (env.ok() && env->type == "session.challenge") {
          auto body = Json::parse(env->body, nullptr, false);
          if (body.is_object()) {
            challenges_[{w.to.Key(), env->device_id}] =
                Challenge{body.value("challenge", ""), body.value("endpoint", "")};
          }
        }
        continue;
      }
      if (static_cast<uint8_t>(w.data[0]) != kClearData) continue;
      auto env = protocol::Decode(std::string_view(w.data).substr(1));
      if (!env.ok()) Fail("the channel carried a record that is not an envelope");
      if (env->type == "session.channel.challenge") {
        auto body = Json::parse(env->body, nullptr, false);
        std::string challenge = body.is_object() ? body.value("challenge", "") : "";
        Channel& ch = channels_[w.to.Key()];
        if (ch.challenge != challenge) {
          ch = Channel{};
          ch.challenge = challenge;
          ch.comparison = body.value("comparison", "");
          ch.device_id = env->device_id;
        }
      } else if (env->type == "session.channel.authenticated") {
        Channel& ch = channels_[w.to.Key()];
        if (!ch.ready) {
          if (!ch.valid_proof_sent) {
            Fail("the channel to " + w.to.ToString() +
                 " was authenticated without a valid channel proof");
          }
          ch.ready = true;
          p_.ready_channels++;
        }
      }
    }
    return plaintext_to;
  }

  std::vector<session::Event> TakeEvents() {
    std::lock_guard lock(events_mu_);
    return std::exchange(events_, {});
  }

  void CheckEvents() {
    for (const session::Event& e : TakeEvents()) {
      if (e.type == "pending" && blocked_.count(e.device_id) > 0) {
        Fail("blocked phone " + e.device_id + " became pending without a new connect");
      }
      if (e.type == "connected" && e.message == "verified") p_.verified_proofs++;
    }
  }

  void Check() {
    CollectWritten();
    CheckEvents();
    server::Server::Footprint f = server_->FootprintForTesting();
    if (f.lanes > transport::kMaxLanes) Fail("more than two lanes");
    if (f.challenges > server::kMaxOpenChallenges * server::kMaxChallengeAddresses) {
      Fail("open challenges beyond their limit");
    }
    if (f.incompatible_sources > server::kMaxIncompatibleSources) {
      Fail("incompatible sources beyond their limit");
    }
    // One acknowledgement entry per device that was rejected: the fuzzer's two phones
    // and whatever ids its datagrams named.
    if (f.reject_acks > 2 + seen_ids_.size()) Fail("rejection entries beyond the devices");
  }

  struct Challenge {
    std::string challenge;
    std::string endpoint;
  };
  struct Channel {
    std::string challenge;
    std::string comparison;
    std::string device_id;
    bool valid_proof_sent = false;
    bool ready = false;
  };

  const uint8_t* in_;
  size_t left_;
  Process& p_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<session::Manager> sessions_;
  std::shared_ptr<FakeSocket> socket_;
  std::shared_ptr<server::Server> server_;
  std::shared_ptr<transport::Demux> demux_;
  std::array<transport::UdpAddr, 3> addrs_;
  std::map<std::pair<std::string, std::string>, std::string> nonces_;
  std::map<std::pair<std::string, std::string>, Challenge> challenges_;
  std::map<std::string, Channel> channels_;
  std::set<std::string> blocked_;
  std::set<std::string> trusted_;
  std::set<std::string> seen_ids_;
  std::mutex events_mu_;
  std::vector<session::Event> events_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Long sequences spend their time in waits, not in new paths.
  if (size > 4096) return -1;
  Sequence(data, size).Run();
  return 0;
}
