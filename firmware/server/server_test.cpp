/*
 * Drives the UDP server in two ways: over a real loopback socket, and by calling Handle directly
 * with an address and a flag for whether the envelope came through DTLS. ServerTest starts the
 * server and shares one session manager with it, so a test can open a session or watch its events
 * without a pairing exchange. ConnectedServerTest adds an approved phone and a FakeChannel, from
 * which the replies are read back. The server takes its time from a clock that tests advance by
 * hand. The closing tests build servers of their own for start and stop cycles and for config
 * checks.
 */
#include "firmware/server/server.h"

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "firmware/protocol/protocol.h"
#include "firmware/transport/udp_socket.h"

namespace padwire::server {
namespace {

using Json = nlohmann::json;
using transport::UdpAddr;
using transport::UdpSocket;

// The limit for one blocking receive. A reply that arrives ends the wait at once, so the full ten
// seconds are spent only when a reply is missing.
constexpr auto kWait = std::chrono::seconds(10);

// Binding port 0 lets the system choose an unused port. The number is then handed to Config, where
// the server accepts 1 to 65535 and so could not be given 0 itself.
int FreePort() {
  auto probe = UdpSocket::Listen(0);
  EXPECT_TRUE(probe.ok()) << probe.error().message();
  // Read while the socket is still bound. The close that follows frees the port for the server.
  int port = (*probe)->LocalPort();
  (*probe)->Close();
  return port;
}

// Records every envelope written to the "DTLS channel".
class FakeChannel : public SecureChannel {
 public:
  // Copies the record, since the view need not outlive the call, and reports success every time,
  // so a test that finds no record knows that nothing was sent.
  Error Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
    return Error();
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // A record that does not decode fails the test and is left out of the result, so after such a
  // failure the indexes here no longer match those of Records().
  std::vector<protocol::Envelope> Envelopes() {
    std::lock_guard lock(mu_);
    std::vector<protocol::Envelope> out;
    for (const auto& r : records_) {
      auto env = protocol::Decode(r);
      EXPECT_TRUE(env.ok()) << r;
      if (env.ok()) out.push_back(*env);
    }
    return out;
  }
  // The raw text, for tests that check sizes or that nothing at all was written. It is a copy, so
  // the caller can walk it without the lock.
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Called between steps so that index 0 is again the first reply to the next request.
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
  bool closed_ = false;
};

// Fixture with a running server, a client socket on loopback and a list of the session events seen
// so far. Nothing is connected at the start: a test that needs a session calls ConnectPhone.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the data of parallel runs, and of the tests within one
    // run, apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("server_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    sessions_ = std::make_shared<session::Manager>();
    // Registered before the server starts, so that no event is missed. The callback runs on
    // whichever thread drains the manager's queue, often not the test's own, hence events_mu_.
    events_listener_ = sessions_->OnEvent([this](session::Event ev) {
      std::lock_guard lock(events_mu_);
      events_.push_back(ev);
    });
    Config cfg;
    cfg.port = FreePort();
    cfg.data_path = dir_.string();
    cfg.clock = clock_;
    srv_ = Server::New(sessions_, cfg);
    ASSERT_TRUE(srv_->Start().ok());
    // Port 0 on loopback: every datagram of a test comes from this one address, which matters
    // where the server limits events by source.
    auto client = UdpSocket::ListenOn(*UdpAddr::Parse("127.0.0.1:0"));
    ASSERT_TRUE(client.ok());
    client_ = *client;
    server_addr_ = *UdpAddr::Parse("127.0.0.1:" + std::to_string(srv_->Port()));
  }
  void TearDown() override {
    // The server goes first, so that it neither raises events nor uses the folder while the rest
    // is taken down.
    if (srv_) srv_->Stop();
    // Waits for a callback that is running on another thread. The callback captures this fixture,
    // so it must not run once the members are destroyed.
    sessions_->RemoveListener(events_listener_);
    std::filesystem::remove_all(dir_);
  }

  // The assertion returns only from this helper: on a failed send the test is marked as failed but
  // its body goes on to the next line.
  void Send(const std::string& text) {
    auto n = client_->WriteTo(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        server_addr_);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }

  // Empty on a timeout and on a reply that does not decode; the second also fails the test. Each
  // reply that does decode is checked against the datagram limit here, so single tests need not do
  // it.
  std::optional<protocol::Envelope> Receive() {
    // Large enough for any UDP datagram, so that an oversized reply is seen at its full size and
    // not cut down to one that passes the limit check.
    std::vector<uint8_t> buf(65535);
    UdpAddr from;
    auto n = client_->ReadFrom(buf, &from, std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
    if (!n.ok()) return std::nullopt;
    auto env = protocol::Decode(std::string_view(reinterpret_cast<char*>(buf.data()), *n));
    EXPECT_TRUE(env.ok());
    if (!env.ok()) return std::nullopt;
    EXPECT_LE(*n, protocol::kMaxUDPDatagram);
    return *env;
  }

  // A copy taken under the lock. Tests read it right after a reply arrives, so the server has to
  // raise an event before it sends the answer that goes with it.
  std::vector<session::Event> Events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }

  // Connects `device` from `addr` through the session manager, as an approval would.
  void ConnectPhone(const UdpAddr& addr, const std::string& device) {
    // The match code comes from the request's own result, so the fixed nonce and the absent key
    // and fingerprint do not matter here. The manager must be idle or already hold this device;
    // with another device it answers busy and the first assertion fails.
    session::ConnectRequirements req;
    req.device_id = device;
    req.pairing_nonce = std::string(32, 'a');
    auto res = sessions_->RequestConnect(addr, device, "Phone", req);
    ASSERT_TRUE(res.accepted);
    ASSERT_TRUE(sessions_->Approve(device, res.match_code).error.ok());
  }

  // Builds a valid envelope whose version is the one the server speaks unless a test asks for
  // another. The fixed timestamp keeps the text the same from run to run.
  static std::string EnvelopeText(const std::string& type, const std::string& device,
                                  const std::string& body, int v = 6) {
    protocol::Envelope env;
    env.v = v;
    env.type = type;
    env.device_id = device;
    env.device_name = "Phone";
    env.ts = 1;
    env.body = body;
    return *protocol::Encode(env);
  }

  // The envelope text with an extra member that nothing reads, so that the datagram
  // weighs enough for a full answer to a sender without a session.
  static std::string Padded(const std::string& text, size_t bytes = 200) {
    // The pad goes in front: substr(1) drops the opening brace and the new text brings its own, so
    // {"v":6} becomes {"pad":"xx","v":6}. The input must therefore be an object with at least one
    // member, or the comma would be left hanging.
    return "{\"pad\":\"" + std::string(bytes, 'x') + "\"," + text.substr(1);
  }

  std::filesystem::path dir_;
  // Given to the server through Config and not to the session manager, which is made with its
  // default clock. Advancing it does not age a pending request.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<session::Manager> sessions_;
  session::ListenerId events_listener_ = 0;
  std::mutex events_mu_;
  std::vector<session::Event> events_;
  std::shared_ptr<Server> srv_;
  std::shared_ptr<UdpSocket> client_;
  UdpAddr server_addr_;
};

// The side named in "which" is the one that has to update: versions below 6 name the client,
// versions above 6 the firmware. A request of any tested type gets the answer, but only a connect
// raises an event for the app.
TEST_F(ServerTest, VersionMismatchAnswersIncompatibleWithWhichSide) {
  struct Case {
    int v;
    const char* type;
    const char* which;
    bool event;
  };
  const Case cases[] = {
      {5, "connect", "client", true},
      {7, "connect", "firmware", true},
      {1, "ping", "client", false},
      {9, "capability.call", "firmware", false},
  };
  for (const auto& c : cases) {
    // The list grows over the whole test, so each case compares with the count before it. The two
    // connect cases name different sides; another one for the same side would raise no event,
    // because of the limit per source address.
    size_t events_before = Events().size();
    Send(Padded(EnvelopeText(c.type, "phone-1", R"({"client_version":"1.4.0"})", c.v)));
    auto reply = Receive();
    ASSERT_TRUE(reply.has_value()) << c.v;
    EXPECT_EQ(reply->type, "session.incompatible");
    EXPECT_EQ(reply->device_id, "phone-1");
    EXPECT_EQ(reply->device_name, "Phone");
    // The envelope carries its body as a string of JSON, so it takes a second parse.
    auto body = Json::parse(reply->body);
    EXPECT_EQ(body["which"], c.which);
    EXPECT_EQ(body["status"], "incompatible");
    EXPECT_EQ(body["error"], "unsupported protocol version");
    EXPECT_EQ(body["message"], Sprintf("unsupported protocol version %d (need 6)", c.v));
    EXPECT_EQ(body["update_required"], true);
    EXPECT_EQ(body["protocol"], 6);
    EXPECT_EQ(body["firmware_version"], "1.5.0");
    EXPECT_FALSE(body["update_url"].get<std::string>().empty());

    auto events = Events();
    if (c.event) {
      ASSERT_EQ(events.size(), events_before + 1);
      EXPECT_EQ(events.back().type, "incompatible");
      EXPECT_EQ(events.back().which, c.which);
      EXPECT_EQ(events.back().client_version, "1.4.0");
      EXPECT_EQ(events.back().device_id, "phone-1");
    } else {
      EXPECT_EQ(events.size(), events_before);
    }
  }
}

// A member of the wrong type, or a body that is not an object, spoils the whole body. The sender
// still learns that its version does not fit, since that answer needs only the envelope, but the
// app hears nothing.
TEST_F(ServerTest, VersionMismatchWithUnreadableConnectBodyRaisesNoEvent) {
  for (const char* body : {R"({"client_version":5})", R"({"client_auth_v":"2"})", "[1]", "null"}) {
    size_t events_before = Events().size();
    Send(Padded(EnvelopeText("connect", "phone-1", body, 5)));
    auto reply = Receive();
    ASSERT_TRUE(reply.has_value()) << body;
    EXPECT_EQ(reply->type, "session.incompatible") << body;
    EXPECT_EQ(Events().size(), events_before) << body;
  }
}

// An old client's versions reach the session event line too: a "|" there would shift
// the app's fields, and a long one is cut as on the current protocol's path.
TEST_F(ServerTest, VersionMismatchEventCarriesCleanedVersions) {
  // 5002 bytes in all. The cut at 64 leaves "1." and 62 fours. The size also makes the datagram
  // heavy enough to be answered, so it is sent without Padded.
  const std::string long_version = "1." + std::string(5000, '4');
  nlohmann::json body = {{"client_version", "1.4|evil"}, {"min_host", long_version}};
  size_t events_before = Events().size();
  Send(EnvelopeText("connect", "phone-1", body.dump(), 5));
  ASSERT_TRUE(Receive().has_value());
  auto events = Events();
  ASSERT_EQ(events.size(), events_before + 1);
  // The bar turns into a space and the rest stays, because Event::ToLine joins its fields with
  // bars and does not escape them.
  EXPECT_EQ(events.back().client_version, "1.4 evil");
  EXPECT_EQ(events.back().min_host, long_version.substr(0, 64));
}

// An empty connect body still gets the complete answer, and the order of its keys is part of what
// is checked.
TEST_F(ServerTest, SessionBodyKeysFollowTheirOrder) {
  Send(Padded(EnvelopeText("connect", "p", "", 5)));
  auto reply = Receive();
  ASSERT_TRUE(reply.has_value());
  // The plain json type sorts its keys, which would hide a change of order; ordered_json keeps
  // them as they were sent.
  auto body = nlohmann::ordered_json::parse(reply->body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "error", "protocol",
                                            "firmware_version", "host_version", "min_client",
                                            "recommended_client", "update_required", "which",
                                            "update_url"}));
}

TEST_F(ServerTest, UnknownTypeIsAnsweredInPlaintext) {
  // Not padded: the error text is short enough to stay within three times the weight of this small
  // request.
  Send(EnvelopeText("foo.bar", "phone-1", ""));
  auto reply = Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, "error");
  EXPECT_EQ(reply->device_id, "phone-1");
  EXPECT_EQ(Json::parse(reply->body), Json::parse(R"({"error":"unknown type: foo.bar"})"));
}

// Any source address can be forged on a plaintext datagram: what goes back to a sender
// without a session is never chunked and weighs at most three times the datagram (both
// with their IP and UDP headers), else nothing goes back. Names are cut, and ids longer
// than any phone makes are refused, as the envelope is read.
TEST_F(ServerTest, RepliesToASenderWithoutASessionAreBoundedByItsDatagram) {
  // The cases come in pairs on either side of a limit: the same connect with and without padding,
  // and an id of 128 bytes beside one of 129.
  struct Case {
    const char* what;
    std::string text;
    const char* reply;  // null: nothing comes back
  } cases[] = {
      {"reply that needs chunks", EnvelopeText("x." + std::string(1300, 'y'), "phone-1", ""),
       nullptr},
      {"small old-version connect", EnvelopeText("connect", "phone-1", "", 5), nullptr},
      {"padded old-version connect", Padded(EnvelopeText("connect", "phone-1", "", 5)),
       "session.incompatible"},
      {"id over 128 bytes", EnvelopeText("foo", std::string(129, 'i'), ""), nullptr},
      {"id of 128 bytes", EnvelopeText("foo", std::string(128, 'i'), ""), "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Send(c.text);
    // The marker's own answer shows that the case before it is done. With a null reply the
    // marker's must come first; otherwise it must come second, straight after the expected one.
    // This avoids waiting for a timeout to prove silence.
    Send(EnvelopeText("marker", "phone-1", ""));
    auto reply = Receive();
    ASSERT_TRUE(reply.has_value());
    if (c.reply) {
      EXPECT_EQ(reply->type, c.reply);
      reply = Receive();
      ASSERT_TRUE(reply.has_value());
    }
    EXPECT_EQ(Json::parse(reply->body)["error"], "unknown type: marker");
  }

  // A long name is cut at a character boundary before anything echoes it.
  protocol::Envelope env;
  env.v = 6;
  env.type = "foo";
  env.device_id = "phone-1";
  // The accented letter takes two bytes, the 128th and 129th. A cut at 128 bytes would split it,
  // so the whole letter goes and 127 bytes are left.
  env.device_name = std::string(127, 'n') + "\u00e9" + std::string(300, 'n');
  env.ts = 1;
  Send(*protocol::Encode(env));
  auto reply = Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->device_name, std::string(127, 'n'));
}

// Old clients asking again and again: each answered, but the app hears of a source
// address at most once in ten seconds for each side that must update.
TEST_F(ServerTest, IncompatibleEventsAreLimitedPerSourceAddress) {
  // Counts by type, so that other session events in the list do not disturb the result.
  auto count = [&] {
    size_t n = 0;
    for (const auto& e : Events()) n += e.type == "incompatible";
    return n;
  };
  // Expects an answer on each call, whether or not the app is told, so the limit is shown to apply
  // to events and not to replies.
  auto ask = [&](int v, const std::string& device) {
    Send(Padded(EnvelopeText("connect", device, R"({"client_version":"1.4.0"})", v)));
    auto reply = Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, "session.incompatible");
  };
  // The second and third requests come from the same address and name the same side, so they add
  // nothing to the first one's event. Neither a new device id nor another protocol version opens a
  // new window.
  ask(5, "old-1");
  ask(5, "old-2");
  ask(6, "old-3");  // the current protocol, too old an app
  EXPECT_EQ(count(), 1u);
  ask(7, "new-1");  // another side to update
  EXPECT_EQ(count(), 2u);
  // One second short of the gap is still inside it. The next second reaches exactly the gap and
  // the event passes, which also shows that the window runs from the last event raised: the
  // unreported request of old-4 does not restart it.
  clock_->Advance(kIncompatibleEventGap - std::chrono::seconds(1));
  ask(5, "old-4");
  EXPECT_EQ(count(), 2u);
  clock_->Advance(std::chrono::seconds(1));
  ask(5, "old-5");
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(Events().back().device_id, "old-5");
}

TEST_F(ServerTest, PlaintextRequestsThatFailGetNoReply) {
  // Each failing request is followed by an unknown type: the first reply must be the
  // unknown type's, since the loop handles datagrams in order.
  const char* failing[] = {"ping", "host.settings.request", "capability.call",
                           "plugin.command", "session.channel.proof"};
  // None of these types is valid in plaintext from a sender without a session, and the server
  // keeps silent instead of explaining why.
  for (const char* type : failing) {
    Send(EnvelopeText(type, "phone-1", "{}"));
    Send(EnvelopeText("marker", "phone-1", ""));
    auto reply = Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(Json::parse(reply->body)["error"], "unknown type: marker") << type;
  }
  // Text that is not JSON and a chunk in plaintext are sent back to back. One marker covers both,
  // since an answer to either would arrive before it.
  Send("{not json");
  Send(EnvelopeText("msg.chunk", "phone-1", R"({"mid":"1","i":0,"n":1,"data":"e30="})"));
  Send(EnvelopeText("marker", "phone-1", ""));
  auto reply = Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Json::parse(reply->body)["error"], "unknown type: marker");
}

// Calls Handle directly because these refusals send nothing back in plaintext: the returned error
// is the only place where the reason shows. The last argument tells whether the envelope came
// through DTLS.
TEST_F(ServerTest, HandleErrorsForPlaintextAndChunkRules) {
  // Only a label for the sender. No socket is bound to it in this test.
  UdpAddr phone = *UdpAddr::Parse("127.0.0.1:40001");
  EXPECT_EQ(srv_->Handle(EnvelopeText("ping", "p", "{}"), phone, false).message(),
            "ping requires DTLS");
  EXPECT_EQ(srv_->Handle(EnvelopeText("msg.chunk", "p", "{}"), phone, false).message(),
            "msg.chunk requires DTLS");
  EXPECT_EQ(srv_->Handle(EnvelopeText("msg.chunk", "p", "{}"), phone, true).message(),
            "unauthorized chunk");
  EXPECT_EQ(
      srv_->Handle(EnvelopeText("client.identity.register", "p", "{}"), phone, false).message(),
      "identity registration requires DTLS");
  // From here on the same ping is refused for other reasons: in plaintext because the session
  // requires the channel, and over DTLS because no channel is attached yet.
  ConnectPhone(phone, "p");
  EXPECT_EQ(srv_->Handle(EnvelopeText("ping", "p", "{}"), phone, false).message(),
            "plaintext not allowed for ping");
  EXPECT_EQ(srv_->Handle(EnvelopeText("ping", "p", "{}"), phone, true).message(),
            "dtls not ready");
  // The reverse of the other rules: this type is refused when it does arrive through the channel.
  EXPECT_EQ(srv_->Handle(EnvelopeText("session.proof", "p", "{}"), phone, true).message(),
            "proof must be plaintext");
  // A version of 0 counts as missing, and not as an old version that would be told to update.
  EXPECT_EQ(srv_->Handle(R"({"v":0,"type":"ping"})", phone, false).message(),
            "missing protocol version");
}

// Fixture with phone "p" approved and a recorded channel attached. Requests go straight into
// Handle, so each reply can be read as soon as the call returns.
class ConnectedServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    phone_ = *UdpAddr::Parse("127.0.0.1:40002");
    ConnectPhone(phone_, "p");
    channel_ = std::make_shared<FakeChannel>();
    // Takes the place of a DTLS handshake. Without it the server answers "dtls not ready", as the
    // test of Handle's errors shows. The fixture keeps its own pointer, to read the records.
    srv_->AttachChannelForTesting(channel_);
  }
  // An ok result means that the envelope was handled, not that the request was granted: a refused
  // settings update is also ok and carries its refusal in the reply.
  Error Over(const std::string& type, const std::string& body) {
    return srv_->Handle(EnvelopeText(type, "p", body), phone_, true);
  }
  UdpAddr phone_;
  std::shared_ptr<FakeChannel> channel_;
};

TEST_F(ConnectedServerTest, PingIsAnsweredWithPongEchoingBoth) {
  // The body is compared as text, so the order of the two keys counts as well. An empty body is
  // answered with zeros, while a member of the wrong type fails the call and writes nothing.
  ASSERT_TRUE(Over("ping", R"({"client_sent_ms":1700000000123,"seq":7})").ok());
  auto out = channel_->Envelopes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, "pong");
  EXPECT_EQ(out[0].device_id, "p");
  EXPECT_EQ(out[0].device_name, "Phone");
  EXPECT_EQ(out[0].body, R"({"client_sent_ms":1700000000123,"seq":7})");
  channel_->Clear();
  ASSERT_TRUE(Over("ping", "").ok());
  EXPECT_EQ(channel_->Envelopes().at(0).body, R"({"client_sent_ms":0,"seq":0})");
  channel_->Clear();
  EXPECT_FALSE(Over("ping", R"({"seq":"x"})").ok());
  EXPECT_TRUE(channel_->Records().empty());
}

TEST_F(ConnectedServerTest, OtherDeviceIsUnauthorized) {
  // The address is that of the connected phone but the device id is not, and the session needs
  // both. This refusal is returned to the caller and also sent over the channel.
  Error err = srv_->Handle(EnvelopeText("host.settings.request", "q", ""), phone_, true);
  EXPECT_EQ(err.message(), "unauthorized");
  auto out = channel_->Envelopes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, "error");
  EXPECT_EQ(out[0].body, R"({"error":"unauthorized"})");
}

TEST_F(ConnectedServerTest, HostSettingsUpdatePresetsAndRefusals) {
  // In basic mode the preset decides the intervals and a number sent along is ignored: "fast" with
  // high_ms 1 gives 125. An unknown preset keeps its name but gets 250, 1000 and 15000. In
  // advanced mode the numbers are taken as sent, after the range check.
  struct Case {
    const char* body;
    bool ok;
    const char* state;  // expected "host.settings.state" body when ok
    const char* error;
  };
  const Case cases[] = {
      {R"({"mode":"basic","preset":"power_saver"})", true,
       R"({"mode":"basic","preset":"power_saver","high_ms":500,"normal_ms":2000,"low_ms":30000})",
       nullptr},
      {R"({"mode":"basic","preset":"fast","high_ms":1})", true,
       R"({"mode":"basic","preset":"fast","high_ms":125,"normal_ms":500,"low_ms":5000})", nullptr},
      {R"({"mode":"basic","preset":"whatever","mouse_sensitivity":1.5})", true,
       R"({"mode":"basic","preset":"whatever","high_ms":250,"normal_ms":1000,"low_ms":15000,"mouse_sensitivity":1.5})",
       nullptr},
      {R"({"mode":"advanced","preset":"x","high_ms":100,"normal_ms":200,"low_ms":3000})", true,
       R"({"mode":"advanced","preset":"x","high_ms":100,"normal_ms":200,"low_ms":3000})", nullptr},
      {R"({"mode":"advanced","high_ms":10,"normal_ms":1000,"low_ms":15000})", false, nullptr,
       "high polling interval must be 50\u20132000 ms"},
      {"", false, nullptr, "high polling interval must be 50\u20132000 ms"},
  };
  // The cases share one server, so each starts from the settings of the one before. That the
  // sensitivity of the third case is gone in the fourth shows that an update replaces the settings
  // and does not merge into them.
  for (const auto& c : cases) {
    HostSettings before = srv_->Settings();
    channel_->Clear();
    ASSERT_TRUE(Over("host.settings.update", c.body).ok()) << c.body;
    auto out = channel_->Envelopes();
    if (c.ok) {
      // The new state goes out before the result, so a phone that sees ok already has the values
      // in force.
      ASSERT_EQ(out.size(), 2u) << c.body;
      EXPECT_EQ(out[0].type, "host.settings.state");
      EXPECT_EQ(out[0].body, c.state);
      EXPECT_EQ(out[0].device_name, "");
      EXPECT_EQ(out[1].type, "host.settings.update.result");
      EXPECT_EQ(out[1].body, R"({"ok":true})");
      EXPECT_EQ(srv_->Settings().ToJson().dump(), c.state);
    } else {
      // A refusal sends the result alone and leaves the settings as they were.
      ASSERT_EQ(out.size(), 1u) << c.body;
      EXPECT_EQ(out[0].type, "host.settings.update.result");
      EXPECT_EQ(Json::parse(out[0].body), (Json{{"ok", false}, {"error", c.error}}));
      EXPECT_EQ(srv_->Settings(), before);
    }
  }
  channel_->Clear();
  // A body that cannot be read is different from a refused one: the call itself fails and no
  // result is sent.
  EXPECT_FALSE(Over("host.settings.update", R"({"high_ms":"fast"})").ok());
  EXPECT_TRUE(channel_->Records().empty());
}

// Setting the intervals from the desktop switches the mode to advanced but leaves the preset name
// the phone chose. A policy that breaks the order, here 300 above 200, changes nothing.
TEST_F(ConnectedServerTest, DesktopPolicyAfterPhoneUpdateKeepsPhonePreset) {
  ASSERT_TRUE(Over("host.settings.update", R"({"mode":"basic","preset":"power_saver"})").ok());
  ASSERT_TRUE(srv_->SetPollingPolicy({100, 200, 3000}).ok());
  HostSettings s = srv_->Settings();
  EXPECT_EQ(s.mode, "advanced");
  EXPECT_EQ(s.preset, "power_saver");
  EXPECT_EQ(s.high_ms, 100);
  EXPECT_EQ(s.normal_ms, 200);
  EXPECT_EQ(s.low_ms, 3000);
  EXPECT_EQ(srv_->SetPollingPolicy({300, 200, 3000}).message(),
            "polling intervals must be high <= normal <= low");
  EXPECT_EQ(srv_->Settings(), s);
}

TEST_F(ConnectedServerTest, SettingsRequestDiagnosticsAndChannelProof) {
  ASSERT_TRUE(Over("host.settings.request", "").ok());
  ASSERT_TRUE(Over("host.diagnostics", "").ok());
  ASSERT_TRUE(Over("session.channel.proof", "{}").ok());
  auto out = channel_->Envelopes();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].type, "host.settings.state");
  EXPECT_EQ(out[0].body,
            R"({"mode":"basic","preset":"balanced","high_ms":250,"normal_ms":1000,"low_ms":15000})");
  EXPECT_EQ(out[1].type, "host.diagnostics");
  EXPECT_EQ(out[1].body, R"({"polling":{}})");
  EXPECT_EQ(out[2].type, "session.channel.authenticated");
  EXPECT_EQ(out[2].body, "{}");
}

TEST_F(ConnectedServerTest, InboundChunksAreReassembledAndDispatched) {
  // The padding makes the envelope too long for one datagram, and for two.
  std::string inner = EnvelopeText("host.settings.request", "p",
                                   R"({"pad":")" + std::string(3000, 'z') + R"("})");
  auto pieces = protocol::SplitLogical(inner, 6, "p", "Phone", 1);
  ASSERT_TRUE(pieces.ok());
  ASSERT_GE(pieces->size(), 3u);
  // Out of order: the last piece first.
  std::vector<protocol::Envelope> order(pieces->rbegin(), pieces->rend());
  // Nothing may be written until the set is complete: with three pieces the count stays at 0 after
  // the first two and becomes 1 after the third.
  for (size_t k = 0; k < order.size(); ++k) {
    ASSERT_TRUE(srv_->Handle(*protocol::Encode(order[k]), phone_, true).ok());
    EXPECT_EQ(channel_->Records().size(), k + 1 == order.size() ? 1u : 0u);
  }
  EXPECT_EQ(channel_->Envelopes().at(0).type, "host.settings.state");
}

// Reassembly must not become a way around the rules for single envelopes. Each inner text travels
// in valid outer pieces of version 6 from "p", so a refusal can come only from the joined
// envelope, after the last piece.
TEST_F(ConnectedServerTest, ChunkedInnerEnvelopesThatAreRefused) {
  struct Case {
    std::string inner;
    const char* error;
  };
  std::string pad = R"({"pad":")" + std::string(1500, 'z') + R"("})";
  const Case cases[] = {
      {EnvelopeText("host.settings.request", "p", pad, 5), "chunk logical protocol mismatch"},
      {EnvelopeText("msg.chunk", "p", pad), "nested msg.chunk not allowed"},
      {EnvelopeText("connect", "p", pad), "invalid chunk logical envelope"},
      {EnvelopeText("disconnect", "p", pad), "invalid chunk logical envelope"},
      {EnvelopeText("session.proof", "p", pad), "invalid chunk logical envelope"},
      {EnvelopeText("client.identity.register", "p", pad), "invalid chunk logical envelope"},
      {EnvelopeText("host.settings.request", "other", pad), "invalid chunk logical envelope"},
  };
  for (const auto& c : cases) {
    auto pieces = protocol::SplitLogical(c.inner, 6, "p", "Phone", 1);
    ASSERT_TRUE(pieces.ok());
    Error last;
    // Keeps only the error of the last piece, the one that completes the text.
    for (const auto& piece : *pieces) last = srv_->Handle(*protocol::Encode(piece), phone_, true);
    EXPECT_EQ(last.message(), c.error) << c.inner.substr(0, 40);
  }
  EXPECT_TRUE(channel_->Records().empty());
}

// The server names the unknown type in its error, so a long type makes a long reply. With a
// session it is split into pieces; a sender without one would get nothing.
TEST_F(ConnectedServerTest, LongReplyOverTheChannelIsChunked) {
  std::string type = "y." + std::string(2000, 'q');
  ASSERT_TRUE(srv_->Handle(EnvelopeText(type, "p", ""), phone_, true).ok());
  auto records = channel_->Records();
  ASSERT_GE(records.size(), 3u);
  protocol::Reassembler reassembler;
  std::string joined;
  for (const auto& r : records) {
    // Pieces stay below the datagram limit by the headroom.
    EXPECT_LE(r.size() + protocol::kChunkHeadroom, protocol::kMaxUDPDatagram);
    auto piece = protocol::Decode(r);
    ASSERT_TRUE(piece.ok());
    EXPECT_EQ(piece->type, "msg.chunk");
    auto chunk = protocol::ParseChunkBody(piece->body);
    ASSERT_TRUE(chunk.ok());
    auto out = reassembler.Add(chunk->mid, chunk->i, chunk->n, chunk->data);
    ASSERT_TRUE(out.ok()) << out.error().message();
    // Add gives an empty text until no piece is missing, so the one result that is not empty is
    // the whole envelope.
    if (!out->empty()) joined = *out;
  }
  auto inner = protocol::Decode(joined);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->type, "error");
  EXPECT_EQ(Json::parse(inner->body)["error"], "unknown type: " + type);
}

TEST_F(ConnectedServerTest, SessionEndClosesTheChannel) {
  // With no other thread dispatching, Disconnect delivers its event before it returns, so the
  // server has dropped the channel by the next line.
  sessions_->Disconnect("p");
  EXPECT_EQ(srv_->PushEnv(phone_, "x", "p", "", true, {}).message(), "dtls not connected");
}

// The count includes "." and ".." and, for the descriptor folder, the one opened here. These
// extras are the same on each call, so only the difference between two counts means anything.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

TEST(ServerLifecycleTest, StartStopCyclesLeaveNothingBehind) {
  auto sessions = std::make_shared<session::Manager>();
  int port = FreePort();
  auto dir = std::filesystem::temp_directory_path() / ("server_cycles_" + std::to_string(getpid()));
  // Warm up once so that lazily made process-wide state is not counted.
  {
    Config cfg;
    cfg.port = port;
    cfg.data_path = dir.string();
    auto srv = Server::New(sessions, cfg);
    ASSERT_TRUE(srv->Start().ok());
    srv->Stop();
  }
  size_t tasks = CountEntries("/proc/self/task");
  size_t fds = CountEntries("/proc/self/fd");
  // All rounds use the same port, so a socket left open by one would make the next Start fail.
  for (int i = 0; i < 30; ++i) {
    Config cfg;
    cfg.port = port;
    cfg.data_path = dir.string();
    auto srv = Server::New(sessions, cfg);
    Error err = srv->Start();
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(srv->Start().ok());  // a second start does nothing
    EXPECT_TRUE(srv->Stop().ok());
    EXPECT_TRUE(srv->Stop().ok());
    EXPECT_FALSE(srv->Start().ok());  // never started again
  }
  EXPECT_EQ(CountEntries("/proc/self/task"), tasks);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);

  // No stopped server is still listening: an event reaches only live listeners, and
  // nothing crashes once the servers are gone.
  session::ConnectRequirements req;
  req.device_id = "z";
  // Raises a pending event and, with the Reject below, a rejected one. Both are delivered on this
  // thread, so a listener left behind by a server would run here.
  sessions->RequestConnect(*UdpAddr::Parse("127.0.0.1:1"), "z", "Z", req);
  sessions->Reject("z");
  std::filesystem::remove_all(dir);
}

TEST(ServerConfigTest, PortAndIdentityFolder) {
  auto sessions = std::make_shared<session::Manager>();
  Config cfg;
  // The range is checked by Start and not by New, which gives back a usable object even for a bad
  // port.
  cfg.port = 70000;
  auto srv = Server::New(sessions, cfg);
  EXPECT_EQ(srv->Start().message(), "invalid udp port: 70000 (must be 1-65535)");
  EXPECT_EQ(Server::New(sessions, Config{})->Settings().high_ms, 250);
}

}  // namespace
}  // namespace padwire::server
