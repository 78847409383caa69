#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware/base/atomic_file.h"
#include "firmware/clientauth/clientauth.h"
#include "firmware/dtlsidentity/dtlsidentity.h"
#include "firmware/session/session.h"
#include "tools/phonesim/phonesim.h"

namespace padwire::phonesim {
namespace {

using protocol::Envelope;
using transport::UdpAddr;

constexpr auto kWait = std::chrono::seconds(10);

std::string TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "phonesim-XXXXXX").string();
  char* made = mkdtemp(templ.data());
  EXPECT_NE(made, nullptr);
  return templ;
}

TEST(DisplayCodeTest, DigitsFromTheFirstEightHexDigits) {
  struct Case {
    std::string prefix;
    std::string want;
  } cases[] = {
      {"ffffffff", "95"},  // 4294967295 mod 100
      {"00000000", "00"},
      {"0000000a", "10"},
      {"00000063", "99"},
      {"00000064", "00"},
  };
  for (const Case& c : cases) {
    std::string code = c.prefix + std::string(56, '7');
    Result<std::string> got = DisplayCode(code);
    ASSERT_TRUE(got.ok()) << c.prefix;
    EXPECT_EQ(*got, c.want) << c.prefix;
  }
}

TEST(DisplayCodeTest, RefusesAnythingButSixtyFourLowerHexDigits) {
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                          std::string(63, 'a') + "g", std::string()}) {
    Result<std::string> got = DisplayCode(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message(), "Expected SHA256 hex");
  }
}

TEST(StateTest, CreatedOnceWithModeSixHundredAndReloaded) {
  std::string dir = TempDir();
  std::string path = dir + "/phone.json";
  Result<PhoneState> made = LoadOrCreateState(path, "", "My Phone");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_THAT(made->device_id, ::testing::StartsWith("phonesim-"));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  made->pinned_fingerprint = std::string(64, 'c');
  ASSERT_FALSE(SaveState(path, *made));
  Result<PhoneState> again = LoadOrCreateState(path, "", "");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->device_id, made->device_id);
  EXPECT_EQ(again->device_name, "My Phone");
  EXPECT_EQ(again->public_key_spki, made->public_key_spki);
  EXPECT_EQ(again->pinned_fingerprint, std::string(64, 'c'));
  EXPECT_TRUE(clientauth::ParseKey(again->public_key_spki).ok());

  // A different id for an existing file is a mistake, not a new phone.
  EXPECT_FALSE(LoadOrCreateState(path, "someone-else", "").ok());
  std::filesystem::remove_all(dir);
}

TEST(StateTest, BrokenFilesAreErrorsNotNewIdentities) {
  std::string dir = TempDir();
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"not json", "{"},
      {"no key", R"({"device_id":"a","device_name":"b"})"},
      {"no id", R"({"device_name":"b","private_key":"x"})"},
      {"garbage key", R"({"device_id":"a","private_key":"-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----\n"})"},
  };
  for (const Case& c : cases) {
    std::string path = dir + "/state.json";
    ASSERT_FALSE(WriteFileAtomic(path, c.content));
    EXPECT_FALSE(LoadOrCreateState(path, "", "").ok()) << c.name;
    Result<std::string> still = ReadFile(path);
    ASSERT_TRUE(still.ok());
    EXPECT_EQ(*still, c.content) << c.name << ": the file must not be replaced";
  }
  std::filesystem::remove_all(dir);
}

// A stand-in host on loopback: plaintext envelopes and a DTLS server over the same port.
class FakeHost {
 public:
  FakeHost() {
    dir_ = TempDir();
    Result<dtlsidentity::Identity> id = dtlsidentity::LoadOrCreate(dir_ + "/dtls");
    EXPECT_TRUE(id.ok());
    identity_ = *id;
    Result<std::shared_ptr<UdpPort>> port = UdpPort::Open(*UdpAddr::Parse("127.0.0.1:0"));
    EXPECT_TRUE(port.ok());
    port_ = *port;
  }
  ~FakeHost() {
    port_->Close();
    std::filesystem::remove_all(dir_);
  }

  UdpAddr addr() const { return port_->LocalAddr(); }
  const std::string& fingerprint() const { return identity_.fingerprint; }

  std::optional<std::pair<Envelope, UdpAddr>> Next(std::chrono::seconds wait = kWait) {
    std::optional<Datagram> d = port_->ReadPlain(std::chrono::steady_clock::now() + wait);
    if (!d) return std::nullopt;
    Result<Envelope> env = protocol::Decode(d->data);
    if (!env.ok()) return std::nullopt;
    return std::make_pair(*env, d->from);
  }

  void Send(const UdpAddr& to, const std::string& type, const nlohmann::ordered_json& body) {
    Envelope env;
    env.v = 6;
    env.type = type;
    env.device_id = "x";
    env.body = protocol::MustBodyJSON(body);
    ASSERT_FALSE(port_->WriteTo(protocol::Encode(env).value(), to));
  }

  // The lane exists before this returns, so the phone's first flight is not lost.
  std::future<Result<std::shared_ptr<dtlsidentity::Conn>>> Accept(const UdpAddr& phone) {
    auto lane = port_->Lane(phone);
    return std::async(std::launch::async, [this, lane] {
      return dtlsidentity::Accept(lane, identity_.cert, Deadline::After(kWait));
    });
  }

  static Result<Envelope> ReadSecure(dtlsidentity::Conn& conn) {
    std::vector<uint8_t> buf(4096);
    Result<size_t> n = conn.Read(buf, std::chrono::steady_clock::now() + kWait);
    if (!n.ok()) return n.error();
    return protocol::Decode(std::string_view(reinterpret_cast<char*>(buf.data()), *n));
  }
  static void WriteSecure(dtlsidentity::Conn& conn, const std::string& type,
                          const nlohmann::ordered_json& body) {
    Envelope env;
    env.v = 6;
    env.type = type;
    env.body = protocol::MustBodyJSON(body);
    ASSERT_FALSE(conn.Write(protocol::Encode(env).value()));
  }

 private:
  std::string dir_;
  dtlsidentity::Identity identity_;
  std::shared_ptr<UdpPort> port_;
};

class PhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    Result<PhoneState> state = NewPhoneState("phone-1", "Test Phone");
    ASSERT_TRUE(state.ok());
    PhoneOptions opts;
    opts.host = host_.addr();
    opts.state_path = dir_ + "/phone.json";
    Result<std::unique_ptr<Phone>> phone = Phone::Open(*state, opts);
    ASSERT_TRUE(phone.ok()) << phone.error().message();
    phone_ = std::move(*phone);
  }
  void TearDown() override {
    phone_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string CodeFor(const std::string& fp) const {
    return session::DeriveMatchCode(fp, phone_->nonce(),
                                    {phone_->state().device_id, phone_->state().public_key_spki});
  }
  nlohmann::ordered_json PendingBody(const std::string& fp, const std::string& code) const {
    return {{"status", "pending"}, {"match_code", code}, {"cert_fingerprint", fp}};
  }

  FakeHost host_;
  std::string dir_;
  std::unique_ptr<Phone> phone_;
};

TEST_F(PhoneTest, ConnectSendsIdentityFieldsAndChecksTheMatchCode) {
  auto reply = std::async(std::launch::async,
                          [&] { return phone_->Connect(Deadline::After(kWait)); });
  auto got = host_.Next();
  ASSERT_TRUE(got);
  auto [env, from] = *got;
  EXPECT_EQ(env.type, "connect");
  EXPECT_EQ(env.device_id, "phone-1");
  EXPECT_EQ(env.device_name, "Test Phone");
  EXPECT_EQ(from, phone_->LocalAddr());
  nlohmann::json body = nlohmann::json::parse(env.body);
  EXPECT_EQ(body["client_auth_v"], 2);
  EXPECT_EQ(body["client_version"], "1.5.0");
  EXPECT_EQ(body["public_key_spki"], phone_->state().public_key_spki);
  EXPECT_EQ(body["pairing_nonce"].get<std::string>().size(), 32u);
  EXPECT_TRUE(clientauth::ParseKey(body["public_key_spki"].get<std::string>()).ok());

  std::string code = CodeFor(host_.fingerprint());
  host_.Send(from, "session.pending", PendingBody(host_.fingerprint(), code));
  Result<Message> m = reply.get();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->type(), "session.pending");
  EXPECT_EQ(phone_->match_code(), code);
  EXPECT_EQ(phone_->fingerprint(), host_.fingerprint());
}

TEST_F(PhoneTest, RefusesAMatchCodeThatDoesNotBelongToItsRequest) {
  struct Case {
    const char* name;
    std::string fp;
    std::string code;
  } cases[] = {
      {"code of another fingerprint", host_.fingerprint(), CodeFor(std::string(64, 'a'))},
      {"code in upper case", host_.fingerprint(), ""},
      {"no fingerprint", "", CodeFor("")},
  };
  cases[1].code = CodeFor(host_.fingerprint());
  for (char& c : cases[1].code) c = static_cast<char>(std::toupper(c));
  for (const Case& c : cases) {
    auto reply = std::async(std::launch::async,
                            [&] { return phone_->Connect(Deadline::After(kWait)); });
    auto got = host_.Next();
    ASSERT_TRUE(got);
    host_.Send(got->second, "session.pending", PendingBody(c.fp, c.code));
    Result<Message> m = reply.get();
    EXPECT_FALSE(m.ok()) << c.name;
    EXPECT_TRUE(phone_->match_code().empty()) << c.name;
  }
}

TEST_F(PhoneTest, AcknowledgesEveryRejectionFromItsOwnAddress) {
  host_.Send(phone_->LocalAddr(), "session.rejected",
             {{"status", "rejected"}, {"message", "incorrect match code"}});
  auto got = host_.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.type, "session.ack");
  EXPECT_EQ(got->first.device_id, "phone-1");
  EXPECT_EQ(got->second, phone_->LocalAddr());
  EXPECT_EQ(nlohmann::json::parse(got->first.body)["ack_for"], "session.rejected");
  Result<Message> m = phone_->Await({"session.rejected"}, Via::kPlain, Deadline::After(kWait));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Text("message"), "incorrect match code");
  EXPECT_EQ(phone_->CountReceived("session.rejected"), 1u);
}

TEST_F(PhoneTest, AwaitLeavesOtherTypesQueuedAndTimesOut) {
  host_.Send(phone_->LocalAddr(), "pong", {{"seq", 1}});
  host_.Send(phone_->LocalAddr(), "session.busy", {{"status", "busy"}});
  Result<Message> busy = phone_->Await({"session.busy"}, Via::kAny, Deadline::After(kWait));
  ASSERT_TRUE(busy.ok());
  Result<Message> pong = phone_->Await({"pong"}, Via::kPlain, Deadline::After(kWait));
  ASSERT_TRUE(pong.ok());
  Result<Message> none =
      phone_->Await({"pong"}, Via::kPlain, Deadline::After(std::chrono::milliseconds(50)));
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().message(), ::testing::HasSubstr("timed out waiting for \"pong\""));
  EXPECT_FALSE(phone_->Await({}, Via::kSecure, Deadline::After(kWait)).ok())
      << "no channel: waiting on it ends at once";
}

TEST_F(PhoneTest, ProofSignsTheClientTranscriptWithTheChallengesEndpoint) {
  PhoneState pinned = phone_->state();
  pinned.pinned_fingerprint = host_.fingerprint();
  PhoneOptions opts;
  opts.host = host_.addr();
  Result<std::unique_ptr<Phone>> phone = Phone::Open(pinned, opts);
  ASSERT_TRUE(phone.ok());
  auto reply = std::async(std::launch::async,
                          [&] { return (*phone)->Connect(Deadline::After(kWait)); });
  auto got = host_.Next();
  ASSERT_TRUE(got);
  std::string challenge(64, 'd');
  std::string endpoint = got->second.ToString();
  host_.Send(got->second, "session.challenge",
             {{"challenge", challenge}, {"endpoint", endpoint},
              {"cert_fingerprint", host_.fingerprint()}});
  Result<Message> m = reply.get();
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_FALSE((*phone)->SendProof(*m));
  auto proof = host_.Next();
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->first.type, "session.proof");
  nlohmann::json body = nlohmann::json::parse(proof->first.body);
  EXPECT_EQ(body["challenge"], challenge);
  std::string transcript = clientauth::Transcript(host_.fingerprint(), "phone-1",
                                                  (*phone)->nonce(), challenge, endpoint);
  EXPECT_TRUE(clientauth::VerifyClientProof(pinned.public_key_spki, pinned.public_key_spki,
                                            body["signature"].get<std::string>(), transcript));
}

TEST_F(PhoneTest, ChallengeNamingAnotherFingerprintThanThePinIsRefused) {
  PhoneState pinned = phone_->state();
  pinned.pinned_fingerprint = std::string(64, 'e');
  PhoneOptions opts;
  opts.host = host_.addr();
  Result<std::unique_ptr<Phone>> phone = Phone::Open(pinned, opts);
  ASSERT_TRUE(phone.ok());
  auto reply = std::async(std::launch::async,
                          [&] { return (*phone)->Connect(Deadline::After(kWait)); });
  auto got = host_.Next();
  ASSERT_TRUE(got);
  host_.Send(got->second, "session.challenge",
             {{"challenge", std::string(64, 'd')}, {"endpoint", got->second.ToString()},
              {"cert_fingerprint", host_.fingerprint()}});
  Result<Message> m = reply.get();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "host fingerprint differs from the pin");
}

// The whole first pairing against the stand-in host: number, approval, DTLS with the
// pin, channel proof, key registration, and the pin saved in the state file.
TEST_F(PhoneTest, PairEndToEnd) {
  std::string shown;
  auto outcome = std::async(std::launch::async, [&] {
    return phone_->Pair([&](const std::string&, const std::string& d) { shown = d; },
                        Deadline::After(kWait));
  });
  auto got = host_.Next();
  ASSERT_TRUE(got);
  UdpAddr phone_addr = got->second;
  std::string code = CodeFor(host_.fingerprint());
  host_.Send(phone_addr, "session.pending", PendingBody(host_.fingerprint(), code));
  auto accept = host_.Accept(phone_addr);
  host_.Send(phone_addr, "session.connected",
             {{"status", "connected"}, {"message", "approved"}, {"register_identity", true}});
  Result<std::shared_ptr<dtlsidentity::Conn>> conn = accept.get();
  ASSERT_TRUE(conn.ok()) << conn.error().message();

  std::string challenge(64, '5');
  FakeHost::WriteSecure(**conn, "session.channel.challenge",
                        {{"challenge", challenge}, {"comparison", code}});
  Result<Envelope> proof = FakeHost::ReadSecure(**conn);
  ASSERT_TRUE(proof.ok()) << proof.error().message();
  EXPECT_EQ(proof->type, "session.channel.proof");
  nlohmann::json body = nlohmann::json::parse(proof->body);
  Result<clientauth::PublicKey> key = clientauth::ParseKey(phone_->state().public_key_spki);
  ASSERT_TRUE(key.ok());
  Result<std::string> der = clientauth::DecodeBase64(body["signature"].get<std::string>());
  ASSERT_TRUE(der.ok());
  EXPECT_TRUE(clientauth::VerifySignature(*key, clientauth::ChannelTranscript(code, challenge),
                                          *der));
  FakeHost::WriteSecure(**conn, "session.channel.authenticated", nlohmann::ordered_json::object());

  Result<Envelope> reg = FakeHost::ReadSecure(**conn);
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->type, "client.identity.register");
  EXPECT_EQ(nlohmann::json::parse(reg->body)["public_key_spki"], phone_->state().public_key_spki);
  FakeHost::WriteSecure(**conn, "client.identity.registered", {{"ok", true}});

  Result<SessionOutcome> done = outcome.get();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_FALSE(done->by_proof);
  EXPECT_TRUE(done->registered);
  EXPECT_EQ(done->display_code, DisplayCode(code).value());
  EXPECT_EQ(shown, done->display_code);
  Result<PhoneState> saved = LoadState(dir_ + "/phone.json");
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->pinned_fingerprint, host_.fingerprint());

  // The host closing the channel is seen by the phone.
  (*conn)->Close();
  EXPECT_TRUE(phone_->WaitChannelClosed(Deadline::After(kWait)));
}

TEST_F(PhoneTest, HandshakeFailsWhenTheCertificateIsNotThePinnedOne) {
  // A pending reply that consistently names another fingerprint: the code checks out,
  // but the certificate presented in the handshake is not that one.
  std::string other(64, 'a');
  auto reply = std::async(std::launch::async,
                          [&] { return phone_->Connect(Deadline::After(kWait)); });
  auto got = host_.Next();
  ASSERT_TRUE(got);
  host_.Send(got->second, "session.pending", PendingBody(other, CodeFor(other)));
  ASSERT_TRUE(reply.get().ok());
  auto accept = host_.Accept(got->second);
  Error err = phone_->OpenChannel(Deadline::After(kWait));
  EXPECT_TRUE(err);
  EXPECT_FALSE(phone_->channel_open());
  EXPECT_FALSE(accept.get().ok());
}

class ChannelTest : public PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    auto reply = std::async(std::launch::async,
                            [&] { return phone_->Connect(Deadline::After(kWait)); });
    auto got = host_.Next();
    ASSERT_TRUE(got);
    phone_addr_ = got->second;
    code_ = CodeFor(host_.fingerprint());
    host_.Send(phone_addr_, "session.pending", PendingBody(host_.fingerprint(), code_));
    ASSERT_TRUE(reply.get().ok());
    auto accept = host_.Accept(phone_addr_);
    ASSERT_FALSE(phone_->OpenChannel(Deadline::After(kWait)));
    Result<std::shared_ptr<dtlsidentity::Conn>> conn = accept.get();
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conn_ = *conn;
  }
  void TearDown() override {
    if (conn_) conn_->Close();
    PhoneTest::TearDown();
  }

  UdpAddr phone_addr_;
  std::string code_;
  std::shared_ptr<dtlsidentity::Conn> conn_;
};

TEST_F(ChannelTest, DoesNotSignAChallengeForAnotherComparison) {
  FakeHost::WriteSecure(*conn_, "session.channel.challenge",
                        {{"challenge", std::string(64, '1')}, {"comparison", std::string(64, '2')}});
  Error err = phone_->AuthenticateChannel(Deadline::After(kWait));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "channel comparison does not match this request");
}

TEST_F(ChannelTest, LargeMessagesTravelAsChunksBothWays) {
  std::string big(5000, 'x');
  ASSERT_FALSE(phone_->SendSecure("capability.call", {{"payload", big}}));
  protocol::Reassembler chunks;
  std::string whole;
  int pieces = 0;
  while (whole.empty()) {
    Result<Envelope> piece = FakeHost::ReadSecure(*conn_);
    ASSERT_TRUE(piece.ok()) << piece.error().message();
    ASSERT_EQ(piece->type, "msg.chunk");
    ++pieces;
    Result<protocol::ChunkBody> cb = protocol::ParseChunkBody(piece->body);
    ASSERT_TRUE(cb.ok());
    Result<std::string> r = chunks.Add(cb->mid, cb->i, cb->n, cb->data);
    ASSERT_TRUE(r.ok()) << r.error().message();
    whole = *r;
  }
  EXPECT_GT(pieces, 1);
  Result<Envelope> inner = protocol::Decode(whole);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->type, "capability.call");
  EXPECT_EQ(nlohmann::json::parse(inner->body)["payload"], big);

  // And from the host: pieces in reverse order still make one message.
  Envelope reply;
  reply.v = 6;
  reply.type = "capability.result";
  reply.device_id = "phone-1";
  reply.body = protocol::MustBodyJSON(nlohmann::ordered_json{{"value", big}});
  Result<std::vector<Envelope>> split =
      protocol::SplitLogical(protocol::Encode(reply).value(), 6, "phone-1", "", 0);
  ASSERT_TRUE(split.ok());
  ASSERT_GT(split->size(), 1u);
  for (auto it = split->rbegin(); it != split->rend(); ++it) {
    ASSERT_FALSE(conn_->Write(protocol::Encode(*it).value()));
  }
  Result<Message> got = phone_->Await({"capability.result"}, Via::kSecure, Deadline::After(kWait));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->secure);
  EXPECT_EQ(got->Text("value"), big);
  EXPECT_EQ(phone_->CountReceived("msg.chunk"), 0u) << "pieces are not messages";
}

TEST_F(ChannelTest, RecordTapTakesWhatItClaimsAndQueuesTheRest) {
  std::mutex mu;
  std::vector<std::string> tapped;
  phone_->SetRecordTap([&](std::string_view record) {
    if (record.find("\"capability.result\"") == std::string_view::npos) return false;
    std::lock_guard lock(mu);
    tapped.emplace_back(record);
    return true;
  });
  FakeHost::WriteSecure(*conn_, "capability.result", {{"request_id", "t1"}});
  FakeHost::WriteSecure(*conn_, "capability.state", {{"request_id", "s1"}});
  Result<Message> state =
      phone_->Await({"capability.state"}, Via::kSecure, Deadline::After(kWait));
  ASSERT_TRUE(state.ok()) << state.error().message();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(tapped.size(), 1u) << "records are read in order";
    EXPECT_NE(tapped[0].find("\"t1\""), std::string::npos);
  }
  EXPECT_EQ(phone_->CountReceived("capability.result"), 0u);

  phone_->SetRecordTap(nullptr);
  FakeHost::WriteSecure(*conn_, "capability.result", {{"request_id", "t2"}});
  Result<Message> result =
      phone_->Await({"capability.result"}, Via::kSecure, Deadline::After(kWait));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->Text("request_id"), "t2");
}

TEST_F(ChannelTest, DisconnectOverTheChannelWaitsForTheAnswer) {
  auto bye = std::async(std::launch::async,
                        [&] { return phone_->Disconnect(Deadline::After(kWait)); });
  Result<Envelope> req = FakeHost::ReadSecure(*conn_);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->type, "disconnect");
  FakeHost::WriteSecure(*conn_, "session.disconnected",
                        {{"status", "disconnected"}, {"message", "bye"}});
  Result<Message> m = bye.get();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Text("message"), "bye");
}

// The program run with `args` through the shell: what it wrote to the stream `keep`
// ("1" stdout, "2" stderr; the other is dropped) and its exit status.
std::pair<std::string, int> RunPhonesim(const std::string& args, const char* keep) {
  const std::string command = std::string(PADWIRE_PHONESIM) + " " + args +
                              (std::string(keep) == "1" ? " 2>/dev/null" : " 2>&1 >/dev/null");
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Asked for, the usage goes to stdout with status 0; a wrong command line still gets it
// on stderr with status 2 and the reason.
TEST(PhonesimCommandLineTest, HelpIsAnAnswerAndAWrongCommandAnError) {
  for (const char* ask : {"--help", "-h", "help", "move --help", "pair --port 1 -h"}) {
    const auto [out, status] = RunPhonesim(ask, "1");
    EXPECT_EQ(status, 0) << ask;
    EXPECT_EQ(out.rfind("usage: phonesim", 0), 0u) << ask << ": " << out;
  }
  const struct {
    const char* args;
    const char* reason;
  } wrong[] = {{"frobnicate", "unknown command: frobnicate"},
               {"", "missing command"},
               {"pair --port x", "--port"}};
  for (const auto& w : wrong) {
    const auto [err, status] = RunPhonesim(w.args, "2");
    EXPECT_EQ(status, 2) << w.args;
    EXPECT_NE(err.find(w.reason), std::string::npos) << w.args << ": " << err;
    EXPECT_NE(err.find("usage: phonesim"), std::string::npos) << w.args;
  }
}

}  // namespace
}  // namespace padwire::phonesim
