// A second client tries to take the paired phone's place. From another port: a DTLS
// handshake of its own, a pairing request and a trusted-reconnect proof under the
// phone's device id with another key, records shaped like the phone's, and requests
// that only the phone's channel may make, while the phone keeps calling. From the
// phone's own address (forged with a raw socket, where the test may open one): records
// an off-path sender can make without the channel's keys, into the established channel
// and into the lane the host opens for a freshly approved phone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "firmware/dtlsidentity/dtls_client.h"
#include "tests/hostile/hostile_fixture.h"

namespace padwire::hostile {
namespace {

using phonesim::Message;
using phonesim::Via;

// DTLS 1.2 records from a sender the host has no lane for: a ClientHello and
// application data of epoch 1 with sequence numbers right after the phone's.
std::vector<std::string> PhoneShapedRecords() {
  std::vector<std::string> out;
  for (uint8_t seq = 1; seq <= 16; ++seq) {
    std::string rec = {23, static_cast<char>(0xfe), static_cast<char>(0xfd), 0, 1, 0, 0, 0, 0,
                       0, static_cast<char>(seq), 0, 64};
    rec += phonesim::RandomHex(32);
    out.push_back(rec);
  }
  std::string hello = {22, static_cast<char>(0xfe), static_cast<char>(0xff), 0, 0, 0, 0, 0, 0,
                       0, 0, 0, 12, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  out.push_back(hello);
  return out;
}

// The phone's pointer calls on their own task until stopped.
class Caller {
 public:
  explicit Caller(phonesim::Phone& phone)
      : phone_(phone), task_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            CallStats one;
            Move(phone_, one);
            std::lock_guard lock(mu_);
            stats_.ok += one.ok;
            stats_.failed += one.failed;
            if (stats_.first_error.empty()) stats_.first_error = one.first_error;
          }
        }) {}
  CallStats Stop() {
    task_.request_stop();
    task_.join();
    std::lock_guard lock(mu_);
    return stats_;
  }
  size_t Ok() {
    std::lock_guard lock(mu_);
    return stats_.ok;
  }

 private:
  phonesim::Phone& phone_;
  std::mutex mu_;
  CallStats stats_;
  std::jthread task_;
};

TEST_F(HostileTest, SecondClientCannotTakeOverThePairedPhonesChannel) {
  phonesim::Phone& phone = NewPhone("owner");
  ASSERT_NO_FATAL_FAILURE(Pair(phone));
  const std::string id = phone.state().device_id;
  const std::string fp = fingerprint_;
  const uint64_t generation = sessions_->Generation();
  const size_t mark = EventMark();

  Caller caller(phone);
  auto wait_for_calls = [&](size_t more) {
    size_t target = caller.Ok() + more;
    Deadline d = Deadline::After(kWait);
    while (caller.Ok() < target && !d.Done()) d.SleepFor(std::chrono::milliseconds(5));
    EXPECT_GE(caller.Ok(), target);
  };
  wait_for_calls(20);

  // A bare DTLS handshake from another port: the host has no lane for it and never
  // answers, whatever the client pins.
  {
    auto port = phonesim::UdpPort::Open(*transport::UdpAddr::Parse("127.0.0.1:0"));
    ASSERT_TRUE(port.ok());
    dtlsidentity::ClientOptions opts;
    opts.expected_fingerprint = fp;
    auto conn = dtlsidentity::Connect((*port)->Lane(HostAddr()), opts,
                                      Deadline::After(std::chrono::milliseconds(1500)));
    EXPECT_FALSE(conn.ok());
    for (const auto& rec : PhoneShapedRecords()) EXPECT_FALSE((*port)->WriteTo(rec, HostAddr()));
    (*port)->Close();
  }
  wait_for_calls(20);

  // The phone's device id with another key: a pairing request (a recovery that waits
  // for the user), then a handshake without any approval.
  auto forged = phonesim::NewPhoneState(id, "Phone owner");
  ASSERT_TRUE(forged.ok());
  forged->pinned_fingerprint = fp;
  phonesim::Phone& intruder = OpenPhone(*forged);
  auto reply = intruder.Connect(Deadline::After(kWait));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->type(), "session.pending");
  EXPECT_FALSE(intruder.OpenChannel(Deadline::After(std::chrono::milliseconds(1500))).ok());
  EXPECT_FALSE(intruder.channel_open());
  for (const auto& rec : PhoneShapedRecords()) {
    EXPECT_FALSE(intruder.SendPlainText(rec));
  }
  // Requests that only the authenticated channel may make, sent in plaintext.
  ASSERT_FALSE(intruder.SendPlain("session.channel.proof",
                                  {{"challenge", phonesim::RandomHex(32)}, {"signature", "AA=="}}));
  ASSERT_FALSE(intruder.SendPlain("capability.call", {{"capability", "core.pointer"},
                                                      {"action", "click"},
                                                      {"request_id", "stolen"},
                                                      {"payload", nlohmann::ordered_json::object()}}));
  ASSERT_FALSE(intruder.SendPlain("client.identity.register",
                                  {{"public_key_spki", forged->public_key_spki}}));
  wait_for_calls(20);
  // The desktop user declines the request that is not the phone's; a "disconnect" from
  // the intruder's address then names nothing it may end.
  ASSERT_FALSE(runtime_->Reject(id));
  ASSERT_FALSE(intruder.SendPlain("disconnect", nlohmann::ordered_json::object()));
  wait_for_calls(20);

  // Trusted now: the host challenges whoever connects under the phone's id, and a proof
  // signed with another key falls back to a code that nobody approves.
  runtime_->SetTrustedClients(id);
  intruder.NewNonce();
  // (Copies of the rejection above may still be queued for the intruder.)
  ASSERT_FALSE(intruder.SendConnect());
  auto challenge = intruder.Await({"session.challenge", "session.pending", "session.connected"},
                                  Via::kPlain, Deadline::After(kWait));
  ASSERT_TRUE(challenge.ok()) << challenge.error().message();
  ASSERT_EQ(challenge->type(), "session.challenge");
  ASSERT_FALSE(intruder.SendProof(*challenge));
  auto fallback = intruder.Await({"session.pending", "session.connected", "session.busy"},
                                 Via::kPlain, Deadline::After(kWait));
  ASSERT_TRUE(fallback.ok()) << fallback.error().message();
  EXPECT_EQ(fallback->type(), "session.pending");
  EXPECT_EQ(fallback->Text("message"), "identity changed; select the phone's number on the PC");
  // A replayed proof for the consumed challenge gets nothing.
  ASSERT_FALSE(intruder.SendProof(*challenge));
  EXPECT_FALSE(intruder.OpenChannel(Deadline::After(std::chrono::milliseconds(1500))).ok());
  wait_for_calls(20);
  ASSERT_FALSE(runtime_->Reject(id));

  CallStats stats = caller.Stop();
  EXPECT_EQ(stats.failed, 0u) << stats.first_error;
  CallStats after;
  for (int i = 0; i < 20; ++i) Move(phone, after);
  EXPECT_EQ(after.failed, 0u) << after.first_error;

  EXPECT_TRUE(sessions_->IsConnected());
  EXPECT_EQ(sessions_->Generation(), generation);
  EXPECT_TRUE(phone.channel_open());
  EXPECT_EQ(intruder.CountReceived("session.connected"), 0u);
  EXPECT_EQ(intruder.CountReceived("session.channel.authenticated"), 0u);
  EXPECT_EQ(intruder.CountReceived("capability.result"), 0u);
  EXPECT_EQ(intruder.CountReceived("session.disconnected"), 0u);
  // Every gesture is one of the phone's moves; the intruder's click never ran.
  EXPECT_EQ(Moves(), stats.ok + after.ok);
  EXPECT_EQ(pointer_->gestures().size(), Moves());
  // Only the recovery requests and their rejections: the phone was never replaced or
  // disconnected.
  for (const auto& e : EventsSince(mark)) {
    EXPECT_TRUE(e.type == "pending" || e.type == "rejected") << e.type;
  }
  EXPECT_EQ(phone.CountReceived("session.disconnected"), 0u);
}

// Sends UDP datagrams on loopback with a chosen source port, as an off-path attacker on
// the phone's network can; needs a raw socket (root or CAP_NET_RAW).
class SpoofingSender {
 public:
  SpoofingSender() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP)) {}
  ~SpoofingSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(uint16_t from_port, uint16_t to_port, const std::string& payload) {
    std::string packet(sizeof(udphdr), '\0');
    udphdr header{};
    header.source = htons(from_port);
    header.dest = htons(to_port);
    header.len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    header.check = 0;  // optional over IPv4
    std::memcpy(packet.data(), &header, sizeof(header));
    packet += payload;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof(to)) == static_cast<ssize_t>(packet.size());
  }

 private:
  int fd_;
};

// Records an off-path attacker can forge for the phone's lane without its keys.
std::vector<std::string> ForgedLaneRecords() {
  std::mt19937_64 rng(11);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto record = [](uint8_t type, uint16_t epoch, uint64_t seq, const std::string& body,
                   int length = -1) {
    std::string r = {static_cast<char>(type), static_cast<char>(0xfe), static_cast<char>(0xfd),
                     static_cast<char>(epoch >> 8), static_cast<char>(epoch)};
    for (int shift = 40; shift >= 0; shift -= 8) r.push_back(static_cast<char>(seq >> shift));
    uint16_t len = length < 0 ? static_cast<uint16_t>(body.size()) : static_cast<uint16_t>(length);
    r += {static_cast<char>(len >> 8), static_cast<char>(len)};
    return r + body;
  };
  std::vector<std::string> out;
  for (uint64_t seq : {1ull, 2ull, 50ull, 1000ull, 0xffffffffffffull}) {
    out.push_back(record(23, 1, seq, bytes(64)));  // application data with a wrong MAC
  }
  out.push_back(record(21, 0, 7, std::string("\x02\x28", 2)));  // plaintext fatal alert
  out.push_back(record(21, 1, 3, bytes(32)));                     // encrypted-looking alert
  out.push_back(record(20, 1, 4, std::string("\x01", 1)));        // change cipher spec
  out.push_back(record(22, 0, 0, PhoneShapedRecords().back().substr(13)));  // ClientHello
  out.push_back(record(22, 1, 9, bytes(80)));                     // encrypted handshake
  out.push_back(record(23, 1, 5, bytes(16), 16000));              // length past the datagram
  out.push_back(record(23, 2, 1, bytes(64)));                     // a future epoch
  for (int i = 0; i < 8; ++i) {
    std::string junk = bytes(1 + rng() % 1300);
    junk[0] = static_cast<char>(20 + rng() % 44);
    out.push_back(junk);
  }
  return out;
}

TEST_F(HostileTest, RecordsForgedFromThePhonesAddressDoNotBreakItsChannel) {
  SpoofingSender spoofer;
  if (!spoofer.ok()) GTEST_SKIP() << "no raw socket here (needs CAP_NET_RAW)";
  phonesim::Phone& phone = NewPhone("spoofed");
  ASSERT_NO_FATAL_FAILURE(Pair(phone));
  const uint64_t generation = sessions_->Generation();
  const size_t mark = EventMark();
  const uint16_t phone_port = phone.LocalAddr().port();

  // Proof that forged datagrams arrive: a version mismatch is answered to the address
  // it claims to come from, here the phone's.
  std::string probe = nlohmann::ordered_json{{"v", 7}, {"type", "connect"}, {"device_id", "x"},
                                             {"ts", 0}}
                          .dump();
  ASSERT_TRUE(spoofer.Send(phone_port, static_cast<uint16_t>(port_), probe));
  ASSERT_TRUE(phone.Await({"session.incompatible"}, Via::kPlain, Deadline::After(kWait)).ok());

  CallStats stats;
  for (int round = 0; round < 3; ++round) {
    for (const auto& rec : ForgedLaneRecords()) {
      ASSERT_TRUE(spoofer.Send(phone_port, static_cast<uint16_t>(port_), rec));
      Move(phone, stats);
    }
  }
  // Plaintext in the phone's name from its own address is refused while connected.
  for (const char* type : {"disconnect", "ping", "capability.call"}) {
    std::string env = nlohmann::ordered_json{{"v", 6}, {"type", type}, {"device_id", "spoofed"},
                                             {"ts", 0}, {"body", nlohmann::ordered_json::object()}}
                          .dump();
    ASSERT_TRUE(spoofer.Send(phone_port, static_cast<uint16_t>(port_), env));
    Move(phone, stats);
  }
  for (int i = 0; i < 20; ++i) Move(phone, stats);

  EXPECT_EQ(stats.failed, 0u) << stats.first_error;
  EXPECT_TRUE(sessions_->IsConnected());
  EXPECT_EQ(sessions_->Generation(), generation);
  EXPECT_TRUE(phone.channel_open());
  EXPECT_TRUE(EventsSince(mark).empty());
  EXPECT_EQ(Moves(), stats.ok);
}

// The window between the approval and the phone's own handshake: records forged from
// the phone's address reach the lane the host has just opened for it.
TEST_F(HostileTest, RecordsForgedIntoThePhonesNewLaneDoNotSpoilItsHandshake) {
  SpoofingSender spoofer;
  if (!spoofer.ok()) GTEST_SKIP() << "no raw socket here (needs CAP_NET_RAW)";
  phonesim::Phone& phone = NewPhone("racing");
  auto pending = phone.Connect(Deadline::After(kWait));
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  auto e = WaitEvent("pending");
  ASSERT_TRUE(e);
  ASSERT_FALSE(runtime_->Approve(e->device_id, e->match_code));
  ASSERT_TRUE(phone.AwaitApproval(Deadline::After(kWait)).ok());
  const uint16_t phone_port = phone.LocalAddr().port();
  for (const auto& rec : ForgedLaneRecords()) {
    ASSERT_TRUE(spoofer.Send(phone_port, static_cast<uint16_t>(port_), rec));
  }
  ASSERT_FALSE(phone.OpenChannel(Deadline::After(kWait)));
  ASSERT_FALSE(phone.AuthenticateChannel(Deadline::After(kWait)));
  ASSERT_FALSE(phone.RegisterIdentity(Deadline::After(kWait)));
  CallStats stats;
  for (int i = 0; i < 20; ++i) Move(phone, stats);
  EXPECT_EQ(stats.failed, 0u) << stats.first_error;
  EXPECT_TRUE(sessions_->IsConnected());
}

}  // namespace
}  // namespace padwire::hostile
