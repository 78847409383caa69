// A stranger on the phone's network who sees its plaintext pairing traffic: it asks to
// pair under the phone's id with a code ground to show the phone's two digits, and it
// sends small datagrams under forged source addresses to have the host answer with
// more.
#include <cstdio>

#include "firmware/session/session.h"
#include "tests/hostile/hostile_fixture.h"

namespace padwire::hostile {
namespace {

using phonesim::Message;
using phonesim::Via;

TEST_F(HostileTest, StrangerShowingThePhonesDigitsNeverGetsItsSession) {
  phonesim::Phone& phone = NewPhone("victim");
  const std::string id = phone.state().device_id;
  auto pending = phone.Connect(Deadline::After(kWait));
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  ASSERT_EQ(pending->type(), "session.pending");
  auto shown = WaitEvent("pending");
  ASSERT_TRUE(shown);
  const std::string digits = *phonesim::DisplayCode(phone.match_code());

  // The phone's own retry (same key, same address) refreshes its request.
  auto retry = phone.Connect(Deadline::After(kWait));
  ASSERT_TRUE(retry.ok());
  EXPECT_EQ(retry->type(), "session.pending");
  EXPECT_EQ(retry->Text("match_code"), phone.match_code());

  // Offline: a nonce whose code, with the stranger's own key, shows the same digits.
  auto stranger_state = phonesim::NewPhoneState(id, "Phone victim");
  ASSERT_TRUE(stranger_state.ok());
  std::string nonce, stranger_code;
  for (int tries = 0; tries < 100000; ++tries) {
    nonce = phonesim::RandomHex(16);
    stranger_code =
        session::DeriveMatchCode(fingerprint_, nonce, {id, stranger_state->public_key_spki});
    if (*phonesim::DisplayCode(stranger_code) == digits) break;
  }
  ASSERT_EQ(*phonesim::DisplayCode(stranger_code), digits);
  phonesim::Phone& stranger = OpenPhone(*stranger_state);
  stranger.SetNonce(nonce);
  const size_t mark = EventMark();
  ASSERT_FALSE(stranger.SendConnect());
  auto answer = stranger.Await({}, Via::kPlain, Deadline::After(kWait));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->type(), "session.busy");

  // The request the user was looking at is gone (its dialog closes) and nothing carries
  // the stranger's code; a pick of the digits now approves nothing.
  auto closed = WaitEvent("rejected");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->device_id, id);
  for (const auto& e : EventsSince(mark)) {
    EXPECT_NE(e.type, "pending") << e.match_code;
    EXPECT_NE(e.match_code, stranger_code);
  }
  EXPECT_TRUE(runtime_->Approve(id, stranger_code));
  EXPECT_TRUE(runtime_->Approve(id, phone.match_code()));

  // The phone asks again and the user approves what it shows.
  phone.DiscardQueued();
  auto again = phone.Connect(Deadline::After(kWait));
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->type(), "session.pending");
  auto e = WaitEvent("pending");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->match_code, phone.match_code());
  ASSERT_FALSE(runtime_->Approve(id, e->match_code));
  auto approved = phone.AwaitApproval(Deadline::After(kWait));
  ASSERT_TRUE(approved.ok()) << approved.error().message();
  EXPECT_EQ(approved->type(), "session.connected");
  ASSERT_FALSE(phone.OpenChannel(Deadline::After(kWait)));
  ASSERT_FALSE(phone.AuthenticateChannel(Deadline::After(kWait)));

  EXPECT_EQ(stranger.CountReceived("session.connected"), 0u);
  EXPECT_FALSE(stranger.OpenChannel(Deadline::After(std::chrono::milliseconds(1500))).ok());
  EXPECT_TRUE(sessions_->IsConnected());
  EXPECT_TRUE(sessions_->IsAuthorized(phone.LocalAddr(), id));
}

// Whatever a sender without a session asks, what comes back weighs at most three times
// its datagram, counted as the link carries both (with 28 bytes of IPv4 and UDP header
// each); the worst factor is printed, by payload too.
TEST_F(HostileTest, RepliesToStrangersWeighAtMostThreeTimesTheirDatagram) {
  auto sock = transport::UdpSocket::ListenOn(*transport::UdpAddr::Parse("127.0.0.1:0"));
  ASSERT_TRUE(sock.ok());
  auto send = [&](const std::string& text) {
    auto n = (*sock)->WriteTo(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        HostAddr());
    ASSERT_TRUE(n.ok()) << n.error().message();
  };
  using Json = nlohmann::ordered_json;
  auto envelope = [](int v, const std::string& type, const std::string& id,
                     const std::string& name, const Json& body) {
    Json env = {{"v", v}, {"type", type}, {"device_id", id}, {"device_name", name}, {"ts", 1}};
    if (!body.is_null()) env["body"] = body;
    return env.dump();
  };
  auto key = phonesim::NewPhoneState("k", "k");
  ASSERT_TRUE(key.ok());
  const Json identity = {{"public_key_spki", key->public_key_spki},
                         {"client_version", "1.5.0"},
                         {"pairing_nonce", phonesim::RandomHex(16)},
                         {"client_auth_v", 2}};
  const std::string long_version = "1." + std::string(3000, '9');
  const Json long_versions = {{"client_version", long_version},
                              {"min_host", long_version},
                              {"min_firmware", long_version},
                              {"recommended_host", long_version},
                              {"recommended_firmware", long_version}};
  const std::string name(600, 'n'), id128(128, 'i');
  struct Row {
    const char* what;
    std::string datagram;
  } rows[] = {
      {"unknown type, long type and name",
       envelope(6, std::string(400, 'q'), "d", std::string(480, 'n'), nullptr)},
      // The name is echoed in every piece of a chunked reply, and each byte that is not
      // UTF-8 comes back as three.
      {"unknown type, name not UTF-8",
       R"({"v":6,"type":")" + std::string(480, 'q') + R"(","device_id":"d","device_name":")" +
           std::string(360, '\xff') + R"(","ts":1})"},
      {"unknown type of 1300 bytes", envelope(6, std::string(1300, 'q'), "d", "", nullptr)},
      {"unknown type, short", envelope(6, "q", "", "", nullptr)},
      {"connect without a body", envelope(6, "connect", "d", "", nullptr)},
      {"connect, long name, no body", envelope(6, "connect", id128, name, nullptr)},
      {"connect, id of 4000 bytes", envelope(6, "connect", std::string(4000, 'i'), name,
                                             identity)},
      {"connect, long versions", envelope(6, "connect", id128, name, long_versions)},
      {"connect, old protocol, short", envelope(5, "connect", "d", "", nullptr)},
      {"connect, old protocol, long", envelope(5, "connect", id128, name, long_versions)},
      // Both echoed, in every piece when the answer was chunked.
      {"connect, old protocol, long id and name",
       envelope(5, "connect", std::string(430, 'i'), std::string(430, 'n'), nullptr)},
      {"connect, old protocol, as sent",
       envelope(5, "connect", "dev-5", "Phone",
                {{"client_version", "1.4.0"}, {"min_firmware", "1.0.0"}})},
      {"connect, newer protocol, long id", envelope(7, "connect", std::string(3000, 'i'),
                                                    name, nullptr)},
      {"connect, valid identity", envelope(6, "connect", "stranger-1", name, identity)},
      {"connect, valid identity, busy", envelope(6, "connect", "stranger-2", name, identity)},
      {"ping", envelope(6, "ping", id128, name, Json::object())},
      {"session.proof", envelope(6, "session.proof", id128, name,
                                 {{"challenge", std::string(64, 'a')}, {"signature", "AA=="}})},
      {"disconnect", envelope(6, "disconnect", id128, name, nullptr)},
      {"session.ack", envelope(6, "session.ack", id128, name, {{"ack_for", "session.rejected"}})},
      {"msg.chunk", envelope(6, "msg.chunk", id128, name,
                             {{"mid", "1"}, {"i", 0}, {"n", 1}, {"data", "e30="}})},
      {"host.settings.request", envelope(6, "host.settings.request", id128, name, nullptr)},
      {"capability.call", envelope(6, "capability.call", id128, name, Json::object())},
      {"version 0", R"({"v":0,"type":"connect"})"},
  };
  const std::string marker = envelope(6, "marker", "m", "", {{"pad", std::string(40, 'x')}});
  constexpr double kHeader = 28;
  double worst_wire = 0, worst_payload = 0;
  std::string worst_row;
  std::vector<uint8_t> buf(65535);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    send(row.datagram);
    send(marker);
    size_t count = 0, bytes = 0;
    for (;;) {
      transport::UdpAddr from;
      auto n = (*sock)->ReadFrom(buf, &from, std::chrono::milliseconds(kWait));
      ASSERT_TRUE(n.ok()) << "the marker's answer never came";
      std::string_view text(reinterpret_cast<const char*>(buf.data()), *n);
      if (text.find("unknown type: marker") != std::string_view::npos) break;
      ++count;
      bytes += *n;
    }
    const double wire = (static_cast<double>(bytes) + kHeader * static_cast<double>(count)) /
                        (static_cast<double>(row.datagram.size()) + kHeader);
    const double payload =
        static_cast<double>(bytes) / static_cast<double>(row.datagram.size());
    std::printf("[hostile] reflection: %-34s %6zu bytes in, %zu datagrams, %6zu bytes out: "
                "%.2fx (%.2fx by payload)\n",
                row.what, row.datagram.size(), count, bytes, wire, payload);
    EXPECT_LE(count, 1u);
    EXPECT_LE(wire, 3.0);
    if (wire > worst_wire) {
      worst_wire = wire;
      worst_row = row.what;
    }
    worst_payload = std::max(worst_payload, payload);
  }
  std::printf("[hostile] reflection: worst %.2fx on the wire (%s), %.2fx by payload\n",
              worst_wire, worst_row.c_str(), worst_payload);
  std::fflush(stdout);
  EXPECT_LE(worst_wire, 3.0);
}

}  // namespace
}  // namespace padwire::hostile
