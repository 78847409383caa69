// The server's pairing, channel and rejection code against the phone simulator, with
// the waits shortened through the server's timing settings and challenge lifetimes
// driven by a fake clock.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "firmware/base/atomic_file.h"
#include "firmware/base/failing_writes.h"
#include "firmware/base/wait_until.h"
#include "firmware/bridge/log_capture_test_util.h"
#include "firmware/server/server.h"
#include "firmware/transport/udp_socket.h"
#include "tools/phonesim/phonesim.h"

namespace padwire::server {
namespace {

using phonesim::Message;
using phonesim::Phone;
using phonesim::Via;
using testutil::WaitUntil;
using transport::UdpAddr;

constexpr auto kWait = std::chrono::seconds(10);

// Paces the "session.rejected" resends by hand: a resend goes only when stepped. The
// resend task holds a reference: it may still be leaving Wait when the test ends.
class ResendPacer : public std::enable_shared_from_this<ResendPacer> {
 public:
  // shared_from_this needs the pacer to be owned by a shared_ptr already, so tests create it with
  // make_shared; on a plain object this call would throw. The returned function shares ownership
  // and can still be called after the test has let go of its own pointer.
  std::function<bool(const Deadline&)> Fn() {
    return [self = shared_from_this()](const Deadline& resends) { return self->Wait(resends); };
  }
  // Lets the one resend that waits go; false when none waits.
  bool StepOne() {
    // Exactly one waiter is required, so the step cannot go to another rejection's resend. The
    // waiter stays counted until it wakes, so a caller should receive the copy just released
    // before stepping again; two quick calls could both see the same waiter and leave a spare step
    // behind.
    if (!WaitUntil([&] { return Waiting() == 1; })) return false;
    std::lock_guard lock(mu_);
    ++steps_;
    return true;
  }
  // Lets every resend go from now on.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Waits that ended because the resends were done (acknowledged, replaced, stopped).
  int Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  // Returns true to send the next copy and false to stop. It polls every millisecond with the lock
  // dropped, since StepOne, Release and the counters need mu_ while it waits. Done is tested again
  // before a step is taken, so a cancelled resend returns false even when a step came in at the
  // same moment, and that step stays for the next waiter.
  bool Wait(const Deadline& resends) {
    std::unique_lock lock(mu_);
    ++waiting_;
    while (!resends.Done() && steps_ == 0 && !released_) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
    --waiting_;
    if (resends.Done()) {
      ++ended_;
      return false;
    }
    if (steps_ > 0) --steps_;
    return true;
  }

  // Guards the four fields below, which the test and the resend task both touch. steps_ counts
  // steps granted but not yet used: StepOne adds one, and a wait that goes ahead takes one if
  // there is any.
  std::mutex mu_;
  int waiting_ = 0;
  int steps_ = 0;
  int ended_ = 0;
  bool released_ = false;
};

// Runs a real Server on a local UDP port with simulated phones and records the session events. The
// order matters: SetUp makes the folder and the session manager, a test may then swap the manager
// or write stored files, StartServer picks the port, and only after that can a phone be opened,
// because its host address is built from port_.
class PairingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folder. It
    // is deleted first because an earlier process may have had the same id and left its files.
    dir_ = std::filesystem::temp_directory_path() /
           ("pairing_server_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    NewSessions(Clock::Real());
  }
  // The session manager, measuring the match window on `clock` (before StartServer).
  void NewSessions(std::shared_ptr<Clock> clock) {
    sessions_ = std::make_shared<session::Manager>(std::move(clock));
    // The listener may run on another thread while the test reads the queue, hence the lock. It
    // captures this, so the server must stop before the fixture goes, which TearDown sees to.
    sessions_->OnEvent([this](session::Event e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    });
  }
  void StartServer(Timing timing = {}, std::vector<std::string> trusted = {}) {
    auto probe = transport::UdpSocket::Listen(0);
    ASSERT_TRUE(probe.ok());
    port_ = (*probe)->LocalPort();
    (*probe)->Close();
    Config cfg;
    cfg.port = port_;
    cfg.data_path = dir_.string();
    cfg.timing = timing;
    cfg.clock = clock_;
    srv_ = Server::New(sessions_, cfg);
    srv_->SetTrustedClients(trusted);
    // An Error is true when it holds a failure, so ASSERT_FALSE around a call that returns one
    // means that the call succeeded; the tests below use this form too.
    ASSERT_FALSE(srv_->Start());
  }
  void RestartServer(Timing timing = {}, std::vector<std::string> trusted = {}) {
    // Phones go first, while their server still runs. The folder and the session manager are kept,
    // so the new server finds the stored keys and grants, but the port is chosen again and phones
    // have to be opened anew.
    phones_.clear();
    srv_->Stop();
    srv_.reset();
    StartServer(timing, std::move(trusted));
  }
  // What an earlier run left for these phones: their keys and the given grants.
  void WriteStoredPhones(const std::vector<phonesim::PhoneState>& states,
                         const std::vector<std::string>& grants) {
    // Both files are one JSON object keyed by device id: the key file maps it to the public key
    // text, the grant file to a list of permission names. They are written whole, so phones stored
    // by an earlier call vanish, and tests start or restart the server afterwards to have them
    // loaded.
    nlohmann::json keys = nlohmann::json::object(), granted = nlohmann::json::object();
    for (const auto& st : states) {
      keys[st.device_id] = st.public_key_spki;
      granted[st.device_id] = grants;
    }
    std::filesystem::create_directories(dir_ / "dtls");
    ASSERT_FALSE(WriteFileAtomic((dir_ / "dtls" / clientauth::kClientKeysFile).string(),
                                 keys.dump()));
    ASSERT_FALSE(WriteFileAtomic((dir_ / "dtls" / clientauth::kGrantsFile).string(),
                                 granted.dump()));
  }
  Phone& OpenPhone(phonesim::PhoneState state, phonesim::PhoneOptions opts = {}) {
    opts.host = *UdpAddr::Parse("127.0.0.1:" + std::to_string(port_));
    auto phone = Phone::Open(std::move(state), opts);
    EXPECT_TRUE(phone.ok());
    phones_.push_back(std::move(*phone));
    return *phones_.back();
  }
  size_t EventCount() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  void TearDown() override {
    // Phones leave before the server, and the folder goes last, when no server can write to it any
    // more. A test may have stopped the server itself; Stop is then called a second time.
    phones_.clear();
    if (srv_) srv_->Stop();
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }

  Phone& NewPhone(const std::string& id, const std::string& name = "Phone",
                  bool auto_ack = true) {
    // Makes a new key each time, so two phones with the same id are different identities. With
    // auto_ack off the simulator leaves rejections unacknowledged, which lets a test count the
    // resends.
    auto state = phonesim::NewPhoneState(id, name);
    EXPECT_TRUE(state.ok());
    phonesim::PhoneOptions opts;
    opts.host = *UdpAddr::Parse("127.0.0.1:" + std::to_string(port_));
    opts.auto_ack_rejections = auto_ack;
    auto phone = Phone::Open(*state, opts);
    EXPECT_TRUE(phone.ok());
    phones_.push_back(std::move(*phone));
    return *phones_.back();
  }

  // Waits for the next event of `type`, skipping others.
  std::optional<session::Event> WaitEvent(const std::string& type) {
    std::unique_lock lock(mu_);
    // Events of other types are removed for good, so waits must follow the order in which events
    // arrive. With pending, rejected, connected queued, waiting for rejected drops pending and
    // leaves connected; asking for pending afterwards would time out. The predicate may change the
    // queue because wait_for calls it with mu_ held.
    if (!cv_.wait_for(lock, kWait, [&] {
          while (!events_.empty() && events_.front().type != type) events_.pop_front();
          return !events_.empty();
        })) {
      return std::nullopt;
    }
    session::Event e = events_.front();
    events_.pop_front();
    return e;
  }

  void Approve(Phone& phone) {
    // Pairs by match code: the connect raises a pending event that carries the code, the host
    // approves with it, and the phone reads the answer. No channel is open yet. A failed ASSERT
    // leaves only this helper, so the calling test carries on.
    ASSERT_TRUE(phone.Connect(Deadline::After(kWait)).ok());
    auto pending = WaitEvent("pending");
    ASSERT_TRUE(pending);
    ASSERT_FALSE(srv_->ApproveConnection(pending->device_id, pending->match_code));
    ASSERT_TRUE(phone.AwaitApproval(Deadline::After(kWait)).ok());
  }

  std::filesystem::path dir_;
  // Moves only when a test calls Advance. The server gets it through Config; the session manager
  // runs on the real clock unless a test calls NewSessions with this one.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<session::Manager> sessions_;
  std::shared_ptr<Server> srv_;
  int port_ = 0;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<session::Event> events_;
};

TEST_F(PairingServerTest, PhoneThatNeverProvesLosesItsSessionAfterAboutTenChallenges) {
  Timing t;
  // A proof time of 1000 ms with a challenge every 100 ms gives ten intervals, so at most eleven
  // copies counting both ends. The lower bound of five leaves room for a slow machine.
  t.channel_proof = std::chrono::milliseconds(1000);
  t.challenge_resend = std::chrono::milliseconds(100);
  StartServer(t);
  Phone& phone = NewPhone("silent");
  Approve(phone);
  ASSERT_FALSE(phone.OpenChannel(Deadline::After(kWait)));
  ASSERT_TRUE(WaitEvent("disconnected"));
  EXPECT_TRUE(phone.WaitChannelClosed(Deadline::After(kWait)));
  EXPECT_GE(phone.CountReceived("session.channel.challenge"), 5u);
  EXPECT_LE(phone.CountReceived("session.channel.challenge"), 11u);
  EXPECT_FALSE(sessions_->IsConnected());
}

TEST_F(PairingServerTest, PhoneThatNeverStartsTheHandshakeIsDisconnected) {
  Timing t;
  // Approval alone makes a session, and this limit ends it when no handshake follows. The phone
  // does nothing after Approve, so it is these 300 ms that run out, not the time for the channel
  // proof.
  t.handshake = std::chrono::milliseconds(300);
  StartServer(t);
  Phone& phone = NewPhone("idle");
  Approve(phone);
  auto ended = WaitEvent("disconnected");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->device_id, "idle");
  EXPECT_FALSE(sessions_->IsConnected());
}

TEST_F(PairingServerTest, ChallengeIsReusedWithinItsLifeAndRenewedAfter) {
  StartServer();
  Phone& phone = NewPhone("trusted");
  Approve(phone);
  ASSERT_FALSE(phone.OpenChannel(Deadline::After(kWait)));
  ASSERT_FALSE(phone.AuthenticateChannel(Deadline::After(kWait)));
  // Registration stores the key and the grants, and the trusted list adds the id; with all three
  // in place a later connect is answered by a challenge instead of a pending request.
  ASSERT_FALSE(phone.RegisterIdentity(Deadline::After(kWait)));
  srv_->SetTrustedClients({"trusted"});
  ASSERT_TRUE(phone.Disconnect(Deadline::After(kWait)).ok());
  ASSERT_TRUE(WaitEvent("disconnected"));

  auto state = phone.state();
  state.pinned_fingerprint = srv_->CertFingerprint();
  phonesim::PhoneOptions opts;
  opts.host = *UdpAddr::Parse("127.0.0.1:" + std::to_string(port_));
  auto back = Phone::Open(state, opts);
  ASSERT_TRUE(back.ok());
  Result<Message> first = (*back)->Connect(Deadline::After(kWait));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->type(), "session.challenge");
  clock_->Advance(std::chrono::seconds(10));  // exactly ten seconds: still alive
  // The same nonce is sent again, so the server hands out the challenge it already holds. One
  // second later, eleven in all, its life is over and the third connect gets a new one.
  Result<Message> second = (*back)->Connect(Deadline::After(kWait));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Text("challenge"), first->Text("challenge"));
  clock_->Advance(std::chrono::seconds(1));
  Result<Message> third = (*back)->Connect(Deadline::After(kWait));
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->Text("challenge"), first->Text("challenge"));
  // A proof for the expired challenge gets no answer; one for the new one connects.
  ASSERT_FALSE((*back)->SendProof(*third));
  Result<Message> ok = (*back)->Await({"session.connected"}, Via::kPlain, Deadline::After(kWait));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Text("message"), "verified");
}

TEST_F(PairingServerTest, AcknowledgementsThatDoNotStopTheResends) {
  Timing t;
  t.reject_interval = std::chrono::milliseconds(20);
  StartServer(t);
  enum class Ack { kFromAnotherAddress, kForAnotherType };
  for (Ack kind : {Ack::kFromAnotherAddress, Ack::kForAnotherType}) {
    const std::string id = kind == Ack::kFromAnotherAddress ? "spoofed" : "other-type";
    SCOPED_TRACE(id);
    Phone& phone = NewPhone(id, "Phone", /*auto_ack=*/false);
    ASSERT_TRUE(phone.Connect(Deadline::After(kWait)).ok());
    ASSERT_TRUE(WaitEvent("pending"));
    ASSERT_FALSE(srv_->RejectConnection(id));
    // The second phone has the same id but its own socket, so its acknowledgement comes from
    // another port. The other case comes from the right address but names session.pending instead
    // of the rejection. Neither may stop the resends.
    if (kind == Ack::kFromAnotherAddress) {
      ASSERT_FALSE(NewPhone(id).Ack());
    } else {
      ASSERT_FALSE(phone.SendPlain("session.ack", {{"ack_for", "session.pending"}}));
    }
    // All thirteen copies arrive: one at once and twelve resends.
    for (int i = 0; i < 13; ++i) {
      Result<Message> m =
          phone.Await({"session.rejected"}, Via::kPlain, Deadline::After(kWait));
      ASSERT_TRUE(m.ok()) << "copy " << i + 1;
      EXPECT_EQ(m->Text("message"), "rejected by host");
    }
  }
}

TEST_F(PairingServerTest, ResendsEndWithTheAcknowledgementOrTheNextRejection) {
  auto pacer = std::make_shared<ResendPacer>();
  Timing t;
  // One copy at once and three resends make four in all. The pacer takes the place of the timed
  // pause, so no resend can arrive before the test asks for it.
  t.reject_resends = 3;
  t.reject_pace = pacer->Fn();
  StartServer(t);
  // The first rejection (a wrong code) is acknowledged after its second copy, or
  // replaced by the next one (the user's) right after its first copy. Each resend goes
  // only when the test steps it, so every copy is counted exactly.
  for (int acked_after : {2, 0}) {
    SCOPED_TRACE(acked_after);
    const std::string id = "phone-" + std::to_string(acked_after);
    Phone& phone = NewPhone(id, "Phone", /*auto_ack=*/false);
    ASSERT_FALSE(phone.SendConnect());
    ASSERT_TRUE(phone.Await({"session.pending"}, Via::kPlain, Deadline::After(kWait)).ok());
    ASSERT_TRUE(WaitEvent("pending"));
    const int ended_before = pacer->Ended();
    // Sixty-four zeros have the length of a match code but not its value, so this is a mismatch.
    // It ends the request and starts the first rejection, which is why the phone has to connect
    // again below.
    EXPECT_TRUE(srv_->ApproveConnection(id, std::string(64, '0')).Is(session::kMatchCodeMismatch));
    // With acked_after 2 this reads the immediate copy and one stepped resend; with 0 it reads the
    // immediate copy alone, and the resend is left waiting for the next rejection to replace it.
    for (int i = 0; i < std::max(acked_after, 1); ++i) {
      if (i > 0) {
        ASSERT_TRUE(pacer->StepOne());
      }
      Result<Message> m = phone.Await({"session.rejected"}, Via::kPlain, Deadline::After(kWait));
      ASSERT_TRUE(m.ok()) << "copy " << i + 1;
      EXPECT_EQ(m->Text("message"), "incorrect match code");
    }
    if (acked_after > 0) {
      ASSERT_FALSE(phone.Ack());
      ASSERT_TRUE(WaitUntil([&] { return pacer->Ended() == ended_before + 1; }))
          << "the acknowledgement ends the resends";
    }
    ASSERT_FALSE(phone.SendConnect());
    ASSERT_TRUE(phone.Await({"session.pending"}, Via::kPlain, Deadline::After(kWait)).ok());
    ASSERT_TRUE(WaitEvent("pending"));
    ASSERT_FALSE(srv_->RejectConnection(id));
    // In the acknowledged round this already holds; in the other one the new rejection has to
    // bring it about. Waiting here keeps StepOne from counting or stepping the old resend in place
    // of the new one.
    ASSERT_TRUE(WaitUntil([&] { return pacer->Ended() == ended_before + 1; }))
        << "the next rejection ends the resends of the first";
    for (int copy = 1; copy <= 4; ++copy) {
      if (copy > 1) {
        ASSERT_TRUE(pacer->StepOne());
      }
      Result<Message> m = phone.Await({"session.rejected"}, Via::kPlain, Deadline::After(kWait));
      ASSERT_TRUE(m.ok()) << "copy " << copy << " of the second rejection";
      EXPECT_EQ(m->Text("message"), "rejected by host");
    }
    // Six copies when acknowledged after two, five when replaced after one; more would mean that
    // the first rejection went on.
    EXPECT_EQ(phone.CountReceived("session.rejected"),
              static_cast<size_t>(std::max(acked_after, 1) + 4));
  }
}

TEST_F(PairingServerTest, StopCancelsPendingResends) {
  auto pacer = std::make_shared<ResendPacer>();
  Timing t;
  t.reject_pace = pacer->Fn();
  StartServer(t);
  Phone& phone = NewPhone("stopped", "Phone", /*auto_ack=*/false);
  ASSERT_TRUE(phone.Connect(Deadline::After(kWait)).ok());
  ASSERT_TRUE(WaitEvent("pending"));
  ASSERT_FALSE(srv_->RejectConnection("stopped"));
  ASSERT_TRUE(phone.Await({"session.rejected"}, Via::kPlain, Deadline::After(kWait)).ok());
  // The task must be inside Wait before Stop is called; otherwise Stop could return without having
  // had anything to cancel.
  ASSERT_TRUE(WaitUntil([&] { return pacer->Waiting() == 1; }));
  // Stop joins the resend task: it returns only because the resends were cancelled.
  auto stopped = std::async(std::launch::async, [&] { return srv_->Stop(); });
  // The destructor of a future from std::async waits for its task, so a stuck Stop would hang the
  // test even after a failed ASSERT. Hence the timed wait, and the release before the check.
  const bool returned = stopped.wait_for(kWait) == std::future_status::ready;
  if (!returned) pacer->Release();  // lets the stuck Stop end so that the test can
  ASSERT_TRUE(returned) << "Stop waited for the resends";
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(pacer->Ended(), 1);
  EXPECT_EQ(phone.CountReceived("session.rejected"), 1u);
}

TEST_F(PairingServerTest, ApprovalAfterTheMatchWindowTellsThePhonePairingExpired) {
  // The manager is replaced before the server starts so that its match window runs on the fake
  // clock. The code approved below is the right one and just comes 61 seconds late.
  NewSessions(clock_);
  StartServer();
  Phone& phone = NewPhone("late");
  ASSERT_TRUE(phone.Connect(Deadline::After(kWait)).ok());
  auto pending = WaitEvent("pending");
  ASSERT_TRUE(pending);
  clock_->Advance(std::chrono::seconds(61));
  Error err = srv_->ApproveConnection("late", pending->match_code);
  EXPECT_TRUE(err.Is(session::kMatchLockedOut)) << err.message();
  auto rejected = WaitEvent("rejected");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->message, "pairing locked out");
  Result<Message> m = phone.Await({"session.rejected"}, Via::kPlain, Deadline::After(kWait));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Text("message"), "pairing expired \u2014 reconnect to try again");
  EXPECT_EQ(sessions_->CurrentState(), session::State::kIdle);
}

// Blocking a connected phone while its key and grants cannot be written: the session
// still ends, the phone is told and forgotten in memory; each failed write is logged
// and the files keep what they held.
TEST_F(PairingServerTest, BlockingAPhoneWhoseFilesCannotBeWritten) {
  StartServer();
  Phone& phone = NewPhone("stuck");
  Approve(phone);
  ASSERT_FALSE(phone.OpenChannel(Deadline::After(kWait)));
  ASSERT_FALSE(phone.AuthenticateChannel(Deadline::After(kWait)));
  ASSERT_FALSE(phone.RegisterIdentity(Deadline::After(kWait)));
  srv_->SetTrustedClients({"stuck"});
  const std::string keys_file = (dir_ / "dtls" / clientauth::kClientKeysFile).string();
  const std::string grants_file = (dir_ / "dtls" / clientauth::kGrantsFile).string();
  const std::string keys_before = ReadFile(keys_file).ok() ? *ReadFile(keys_file) : "";
  const std::string grants_before = ReadFile(grants_file).ok() ? *ReadFile(grants_file) : "";
  ASSERT_NE(keys_before.find("stuck"), std::string::npos);
  ASSERT_NE(grants_before.find("stuck"), std::string::npos);

  std::string log;
  {
    testutil::FailingWrites failing;
    testutil::StderrCapture capture;
    srv_->DropClient("stuck");
    log = capture.Text();
  }
  EXPECT_NE(log.find("[server] revoke client key: "), std::string::npos) << log;
  EXPECT_NE(log.find("[server] persist revoked capability grants: "), std::string::npos) << log;
  // The phone was connected, so it hears of the block over the channel as a session.disconnected;
  // one that is only pending gets a plain session.rejected, as
  // DropAndTrustListOfPhonesNotConnected shows.
  Result<Message> m = phone.Await({"session.disconnected"}, Via::kSecure, Deadline::After(kWait));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Text("message"), "blocked by host");
  ASSERT_TRUE(WaitEvent("disconnected"));
  EXPECT_FALSE(sessions_->IsConnected());
  EXPECT_FALSE(srv_->IsTrusted("stuck"));
  EXPECT_TRUE(srv_->Capabilities()->Granted(clientauth::PhoneCaller("stuck")).empty());
  EXPECT_EQ(*ReadFile(keys_file), keys_before);
  EXPECT_EQ(*ReadFile(grants_file), grants_before);
}

TEST_F(PairingServerTest, ConnectRepliesForVersionsAndIdentityFields) {
  StartServer();
  const std::string identity = "client identity proof is required; update the phone app";
  struct Case {
    // event_which also gives the expected which of the reply; where it is empty, the reply says
    // client and no event is raised. The connect without a body lacks a key and a nonce too, yet
    // the answer is about its version, read as 0.0.0: versions are judged before the identity
    // fields.
    const char* what;
    std::string id = "phone";
    bool no_body = false;
    std::string min_firmware;
    int client_auth_v = 2;
    std::string nonce;  // empty: the phone's own
    std::string message;
    std::string event_which;  // empty: no event
  } cases[] = {
      {"no body", "phone", true, "", 2, "", "client app too old (0.0.0); need 1.5.0+", "client"},
      {"newer firmware needed", "phone", false, "1.6.0", 2, "",
       "PC firmware too old (1.5.0); client needs 1.6.0+", "firmware"},
      {"auth scheme 1", "phone", false, "", 1, "", identity, ""},
      {"upper-case nonce", "phone", false, "", 2, "0123456789ABCDEF0123456789ABCDEF", identity,
       ""},
      {"31 hex nonce", "phone", false, "", 2, std::string(31, 'a'), identity, ""},
      {"129-byte id", std::string(129, 'x'), false, "", 2, "", identity, ""},
      // The trusted-id list trims blanks: such a phone could never be trusted.
      {"id with a leading blank", " phone", false, "", 2, "", identity, ""},
      {"id with a trailing blank", "phone ", false, "", 2, "", identity, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = phonesim::NewPhoneState("phone", "Phone");
    ASSERT_TRUE(state.ok());
    state->device_id = c.id;  // the simulator itself refuses to make an over-long one
    phonesim::PhoneOptions opts;
    opts.min_firmware = c.min_firmware;
    opts.client_auth_v = c.client_auth_v;
    Phone& phone = OpenPhone(*state, opts);
    if (!c.nonce.empty()) phone.SetNonce(c.nonce);
    const size_t events_before = EventCount();
    if (c.no_body) {
      protocol::Envelope env;
      env.v = 6;
      env.type = "connect";
      env.device_id = c.id;
      env.ts = 1;
      // An unread member gives the datagram the weight that a full answer to a sender
      // without a session needs.
      const std::string text = *protocol::Encode(env);
      // The encoded text begins with "{"; substr(1) drops it, and the new opening puts pad in as
      // the first member, followed by the original ones.
      ASSERT_FALSE(
          phone.SendPlainText("{\"pad\":\"" + std::string(200, 'x') + "\"," + text.substr(1)));
    } else {
      ASSERT_FALSE(phone.SendConnect());
    }
    // An empty list takes the first message of any type, so an unexpected reply shows up in the
    // check on the type instead of as a timeout.
    Result<Message> r = phone.Await({}, Via::kPlain, Deadline::After(kWait));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->type(), "session.incompatible");
    EXPECT_EQ(r->Text("status"), "incompatible");
    EXPECT_EQ(r->Text("message"), c.message);
    EXPECT_EQ(r->Text("which"), c.event_which.empty() ? "client" : c.event_which);
    EXPECT_TRUE(r->Flag("update_required"));
    EXPECT_FALSE(r->Text("update_url").empty());
    // The event, if any, reached the listeners before the reply left.
    if (c.event_which.empty()) {
      EXPECT_EQ(EventCount(), events_before);
    } else {
      auto e = WaitEvent("incompatible");
      ASSERT_TRUE(e);
      EXPECT_EQ(e->which, c.event_which);
      EXPECT_EQ(e->message, c.message);
    }
  }
  EXPECT_EQ(sessions_->CurrentState(), session::State::kIdle);
}

// An approval whose grants or key removal cannot be written ends the session and tells
// the phone why with the reliable rejection, instead of leaving it waiting.
TEST_F(PairingServerTest, ApprovalThatCannotBeSavedRejectsThePhoneWithTheReason) {
  struct Case {
    // prefix is what the error text must begin with; rfind at position 0 tests just that, and the
    // empty prefix of the first row accepts any text.
    std::string device;
    const char* blocked_file;
    std::string prefix;
  } cases[] = {
      {"g", clientauth::kGrantsFile, ""},
      {"k", clientauth::kClientKeysFile, "revoke previous client identity: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked_file);
    auto state = phonesim::NewPhoneState(c.device, "Phone");
    ASSERT_TRUE(state.ok());
    // A key kept from an earlier pairing of a trusted phone (without its grants, so it
    // pairs by code again), which the approval must remove.
    WriteStoredPhones({*state}, {});
    if (srv_) {
      RestartServer({}, {c.device});
    } else {
      StartServer({}, {c.device});
    }
    // A folder in the file's place: no file can be renamed over it.
    const std::filesystem::path blocked = dir_ / "dtls" / c.blocked_file;
    // This comes after the start, so the server has loaded the stored files and only its later
    // write meets the folder.
    std::filesystem::remove(blocked);
    std::filesystem::create_directories(blocked / "keep");

    Phone& phone = OpenPhone(*state);
    ASSERT_TRUE(phone.Connect(Deadline::After(kWait)).ok());
    auto pending = WaitEvent("pending");
    ASSERT_TRUE(pending);
    Error err = srv_->ApproveConnection(c.device, pending->match_code);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.prefix, 0), 0u) << err.message();
    EXPECT_TRUE(WaitEvent("disconnected"));
    auto reply = phone.AwaitApproval(Deadline::After(kWait));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->type(), "session.rejected");
    EXPECT_EQ(reply->Text("status"), "rejected");
    EXPECT_EQ(reply->Text("message"), err.message());
    // The folder has to go before the next round, which writes a regular file under the same name.
    std::filesystem::remove_all(blocked);
  }
}

TEST_F(PairingServerTest, TrustedReconnectionNeedsAllEightGrants) {
  StartServer();
  auto state = phonesim::NewPhoneState("trusted", "Phone");
  ASSERT_TRUE(state.ok());
  auto seven = clientauth::DedicatedPermissions();
  // Taking out the fourth permission leaves seven of the eight. With seven the stored key is not
  // enough and the phone must pair by code again; with all eight it gets a challenge.
  seven.erase(seven.begin() + 3);
  struct Case {
    std::vector<std::string> grants;
    const char* reply;
  } cases[] = {{seven, "session.pending"}, {clientauth::DedicatedPermissions(), "session.challenge"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    WriteStoredPhones({*state}, c.grants);
    RestartServer({}, {"trusted"});
    state->pinned_fingerprint = srv_->CertFingerprint();
    Phone& phone = OpenPhone(*state);
    Result<Message> r = phone.Connect(Deadline::After(kWait));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->type(), c.reply);
    if (r->type() == "session.pending") {
      EXPECT_EQ(r->Text("match_code").size(), 64u);
    }
  }
}

TEST_F(PairingServerTest, AtMostEightDevicesHoldChallenges) {
  std::vector<phonesim::PhoneState> states;
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    auto st = phonesim::NewPhoneState("dev-" + std::to_string(i), "Phone");
    ASSERT_TRUE(st.ok());
    states.push_back(*st);
    ids.push_back(st->device_id);
  }
  WriteStoredPhones(states, clientauth::DedicatedPermissions());
  StartServer({}, ids);
  std::vector<Phone*> phones;
  for (auto& st : states) {
    st.pinned_fingerprint = srv_->CertFingerprint();
    phones.push_back(&OpenPhone(st));
  }
  // These fill the eight places, one challenge per device, so the ninth device is turned away as
  // busy although it is just as trusted.
  for (int i = 0; i < 8; ++i) {
    Result<Message> r = phones[i]->Connect(Deadline::After(kWait));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->type(), "session.challenge") << i;
  }
  Result<Message> ninth = phones[8]->Connect(Deadline::After(kWait));
  ASSERT_TRUE(ninth.ok());
  EXPECT_EQ(ninth->type(), "session.busy");
  EXPECT_EQ(ninth->Text("message"), "too many pairing attempts");
  // A device that holds one may renew it (a new nonce gets a new challenge).
  phones[0]->NewNonce();
  Result<Message> renewed = phones[0]->Connect(Deadline::After(kWait));
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(renewed->type(), "session.challenge");

  // Eleven seconds on: a proof for the old challenge gets no answer (the next reply the
  // phone sees is the challenge of its new connect), and the ninth device gets one.
  clock_->Advance(std::chrono::seconds(11));
  ASSERT_FALSE(phones[0]->SendProof(*renewed));
  Result<Message> again = phones[0]->Connect(Deadline::After(kWait));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->type(), "session.challenge");
  EXPECT_NE(again->Text("challenge"), renewed->Text("challenge"));
  EXPECT_FALSE(sessions_->IsConnected());
  // The old challenges have expired and freed their places; only the first device has taken one
  // again, so there is room for the ninth.
  Result<Message> ninth_again = phones[8]->Connect(Deadline::After(kWait));
  ASSERT_TRUE(ninth_again.ok());
  EXPECT_EQ(ninth_again->type(), "session.challenge");
}

// A trusted phone is not locked out by a stranger: neither by a pending request that
// the stranger keeps alive nor by a connect naming the phone from another address
// while the phone's challenge is open.
TEST_F(PairingServerTest, StrangerCannotHoldOutTheTrustedPhone) {
  auto trusted = phonesim::NewPhoneState("trusted", "Phone");
  ASSERT_TRUE(trusted.ok());
  WriteStoredPhones({*trusted}, clientauth::DedicatedPermissions());
  StartServer({}, {"trusted"});
  trusted->pinned_fingerprint = srv_->CertFingerprint();

  // A pending request of another device, refreshed as often as the stranger likes.
  Phone& stranger = NewPhone("stranger");
  ASSERT_TRUE(stranger.Connect(Deadline::After(kWait)).ok());
  ASSERT_TRUE(WaitEvent("pending"));
  Phone& phone = OpenPhone(*trusted);
  Result<Message> challenge = phone.Connect(Deadline::After(kWait));
  ASSERT_TRUE(challenge.ok());
  ASSERT_EQ(challenge->type(), "session.challenge");

  // A connect under the phone's id from another address, with another key, gets a
  // challenge of its own and leaves the phone's in place.
  auto forged_state = phonesim::NewPhoneState("trusted", "Phone");
  ASSERT_TRUE(forged_state.ok());
  forged_state->pinned_fingerprint = srv_->CertFingerprint();
  Phone& forged = OpenPhone(*forged_state);
  Result<Message> other = forged.Connect(Deadline::After(kWait));
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(other->type(), "session.challenge");
  EXPECT_NE(other->Text("challenge"), challenge->Text("challenge"));
  ASSERT_TRUE(stranger.Connect(Deadline::After(kWait)).ok());  // keeps its request alive

  ASSERT_FALSE(phone.SendProof(*challenge));
  // session.busy is awaited as well, so that a refusal fails at once on the type instead of after
  // the full wait.
  Result<Message> verified =
      phone.Await({"session.connected", "session.busy"}, Via::kPlain, Deadline::After(kWait));
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->type(), "session.connected");
  EXPECT_EQ(verified->Text("message"), "verified");
  // The stranger's request ended and the app's dialog with it.
  auto rejected = WaitEvent("rejected");
  // WaitEvent drops what it passes, so finding rejected first and connected after it also shows
  // that order.
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->device_id, "stranger");
  auto connected = WaitEvent("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->device_id, "trusted");
  EXPECT_TRUE(sessions_->IsConnected());
}

TEST_F(PairingServerTest, RepeatedConnectOfTheConnectedPhone) {
  StartServer();
  Phone& phone = NewPhone("dup");
  Approve(phone);
  ASSERT_FALSE(phone.OpenChannel(Deadline::After(kWait)));
  ASSERT_FALSE(phone.AuthenticateChannel(Deadline::After(kWait)));
  ASSERT_FALSE(phone.RegisterIdentity(Deadline::After(kWait)));
  // The phone sends its connect again with the nonce it paired with, so it is answered as a
  // repeat. The unchanged generation shows that no new session took the place of the first.
  const uint64_t gen = sessions_->Generation();
  Result<Message> by_code = phone.Connect(Deadline::After(kWait));
  ASSERT_TRUE(by_code.ok());
  EXPECT_EQ(by_code->type(), "session.connected");
  EXPECT_EQ(by_code->Text("message"), "approved");
  EXPECT_TRUE(by_code->Flag("register_identity")) << "approved by code";
  EXPECT_EQ(sessions_->Generation(), gen) << "nothing else changes";

  // The same phone back by proof: its repeated connect does not ask for registration.
  srv_->SetTrustedClients({"dup"});
  ASSERT_TRUE(phone.Disconnect(Deadline::After(kWait)).ok());
  ASSERT_TRUE(WaitEvent("disconnected"));
  auto state = phone.state();
  state.pinned_fingerprint = srv_->CertFingerprint();
  Phone& back = OpenPhone(state);
  Result<Message> challenge = back.Connect(Deadline::After(kWait));
  ASSERT_TRUE(challenge.ok());
  ASSERT_EQ(challenge->type(), "session.challenge");
  ASSERT_FALSE(back.SendProof(*challenge));
  ASSERT_TRUE(back.Await({"session.connected"}, Via::kPlain, Deadline::After(kWait)).ok());
  ASSERT_FALSE(back.OpenChannel(Deadline::After(kWait)));
  ASSERT_FALSE(back.AuthenticateChannel(Deadline::After(kWait)));
  // The phone came back with a key that is already registered, so the same repeated connect now
  // lacks the register_identity flag.
  Result<Message> by_proof = back.Connect(Deadline::After(kWait));
  ASSERT_TRUE(by_proof.ok());
  EXPECT_EQ(by_proof->type(), "session.connected");
  EXPECT_FALSE(by_proof->Flag("register_identity")) << "connected by proof";
}

TEST_F(PairingServerTest, ChannelProofFailuresEndTheSession) {
  StartServer();
  struct Case {
    const char* what;
    // type and body make the first message over the open channel, sent where the right proof is
    // due. AAAA is valid Base64 and short, so the second row fails on its challenge alone.
    std::string type;
    nlohmann::ordered_json body;
  } cases[] = {
      {"ping before the proof", "ping", {{"seq", 1}}},
      {"proof for another challenge", "session.channel.proof",
       {{"challenge", std::string(64, 'a')}, {"signature", "AAAA"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone& phone = NewPhone(std::string("p-") + c.what);
    Approve(phone);
    ASSERT_FALSE(phone.OpenChannel(Deadline::After(kWait)));
    ASSERT_FALSE(phone.SendSecure(c.type, c.body));
    auto ended = WaitEvent("disconnected");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->device_id, phone.state().device_id);
    EXPECT_TRUE(phone.WaitChannelClosed(Deadline::After(kWait)));
    EXPECT_EQ(phone.CountReceived("session.channel.authenticated"), 0u);
    EXPECT_FALSE(sessions_->IsConnected());
  }
}

TEST_F(PairingServerTest, ApprovedSecondRequestReplacesTheChannelNotTheSession) {
  StartServer();
  Phone& phone = NewPhone("again");
  Approve(phone);
  ASSERT_FALSE(phone.OpenChannel(Deadline::After(kWait)));
  ASSERT_FALSE(phone.AuthenticateChannel(Deadline::After(kWait)));
  ASSERT_FALSE(phone.RegisterIdentity(Deadline::After(kWait)));

  // A new nonce makes this a new request that needs a code; with the old one the connected phone
  // would just be answered session.connected again.
  phone.NewNonce();
  Result<Message> pending = phone.Connect(Deadline::After(kWait));
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->type(), "session.pending");
  // Looking for pending also drops any connected event of the first approval, so the one read
  // below belongs to the second.
  auto recovery = WaitEvent("pending");
  ASSERT_TRUE(recovery);
  EXPECT_TRUE(sessions_->IsConnected()) << "the first session stays meanwhile";
  ASSERT_FALSE(srv_->ApproveConnection("again", recovery->match_code));
  auto connected = WaitEvent("connected");
  ASSERT_TRUE(connected);
  EXPECT_TRUE(phone.WaitChannelClosed(Deadline::After(kWait))) << "old channel closes at once";
  ASSERT_TRUE(phone.AwaitApproval(Deadline::After(kWait)).ok());
  ASSERT_FALSE(phone.OpenChannel(Deadline::After(kWait)));
  ASSERT_FALSE(phone.AuthenticateChannel(Deadline::After(kWait)));
  ASSERT_FALSE(phone.RegisterIdentity(Deadline::After(kWait)));
  EXPECT_TRUE(sessions_->IsCurrent("again", connected->session_gen));
  // The waits have emptied the queue up to the connected event, so this looks at what came after
  // it. The lock is taken only now because WaitEvent locks mu_ itself.
  std::lock_guard lock(mu_);
  for (const session::Event& e : events_) {
    EXPECT_NE(e.type, "disconnected");
  }
}

TEST_F(PairingServerTest, DropAndTrustListOfPhonesNotConnected) {
  Timing t;
  t.reject_interval = std::chrono::milliseconds(20);
  auto state = phonesim::NewPhoneState("kept", "Phone");
  ASSERT_TRUE(state.ok());
  WriteStoredPhones({*state}, clientauth::DedicatedPermissions());
  StartServer(t, {"kept"});
  const std::string keys_file = (dir_ / "dtls" / clientauth::kClientKeysFile).string();
  ASSERT_NE(ReadFile(keys_file)->find("kept"), std::string::npos);
  srv_->SetTrustedClients({});
  EXPECT_EQ(*ReadFile(keys_file), "{}") << "an empty trusted list deletes every key";

  Phone& phone = NewPhone("blocked", "Phone", /*auto_ack=*/false);
  ASSERT_TRUE(phone.Connect(Deadline::After(kWait)).ok());
  ASSERT_TRUE(WaitEvent("pending"));
  // The phone is pending, not connected, so the block ends its request with a rejection that
  // repeats every 20 ms; auto_ack is off so that a second copy follows.
  srv_->DropClient("blocked");
  auto rejected = WaitEvent("rejected");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->device_id, "blocked");
  Result<Message> m = phone.Await({"session.rejected"}, Via::kPlain, Deadline::After(kWait));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Text("message"), "blocked by host");
  ASSERT_TRUE(phone.Await({"session.rejected"}, Via::kPlain, Deadline::After(kWait)).ok())
      << "repeated until acknowledged";
  EXPECT_EQ(sessions_->CurrentState(), session::State::kIdle);
}

TEST_F(PairingServerTest, BlockedPhoneIsNotMadePendingByTheProofOfAnEarlierChallenge) {
  auto state = phonesim::NewPhoneState("trusted", "Phone");
  ASSERT_TRUE(state.ok());
  WriteStoredPhones({*state}, clientauth::DedicatedPermissions());
  StartServer({}, {"trusted"});
  state->pinned_fingerprint = srv_->CertFingerprint();
  Phone& phone = OpenPhone(*state);
  Result<Message> challenge = phone.Connect(Deadline::After(kWait));
  ASSERT_TRUE(challenge.ok());
  ASSERT_EQ(challenge->type(), "session.challenge");

  // Dropping the phone takes its trust away while it still holds a challenge it could answer. The
  // proof sent next must then neither connect the phone nor open a request.
  srv_->DropClient("trusted");
  ASSERT_FALSE(phone.SendProof(*challenge));
  // The plaintext loop answers in order: once the unknown type is answered, the proof
  // has been handled.
  ASSERT_FALSE(phone.SendPlain("no.such.type", nlohmann::ordered_json::object()));
  // Both types are awaited, so a pending request would be read first and fail the check, not be
  // skipped over.
  Result<Message> reply =
      phone.Await({"error", "session.pending"}, Via::kPlain, Deadline::After(kWait));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->type(), "error") << "the proof drew " << reply->type();
  EXPECT_FALSE(sessions_->Pending().found);
  EXPECT_EQ(sessions_->CurrentState(), session::State::kIdle);

  // A new connect is a new request: it waits for the code like any phone's.
  Result<Message> again = phone.Connect(Deadline::After(kWait));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->type(), "session.pending");
}

TEST_F(PairingServerTest, ConnectedPhoneDisconnectsOnlyOverTheChannel) {
  StartServer();
  Phone& phone = NewPhone("leaving");
  Approve(phone);
  ASSERT_FALSE(phone.OpenChannel(Deadline::After(kWait)));
  ASSERT_FALSE(phone.AuthenticateChannel(Deadline::After(kWait)));
  // Refused in plaintext ("active disconnect requires DTLS"): the repeated connect sent
  // after it is answered first, and the session stays.
  ASSERT_FALSE(phone.SendPlain("disconnect", nullptr));
  Result<Message> still = phone.Connect(Deadline::After(kWait));
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->type(), "session.connected");
  EXPECT_EQ(phone.CountReceived("session.disconnected"), 0u);
  EXPECT_TRUE(sessions_->IsConnected());

  Result<Message> bye = phone.Disconnect(Deadline::After(kWait));
  ASSERT_TRUE(bye.ok());
  EXPECT_TRUE(bye->secure);
  EXPECT_EQ(bye->Text("message"), "bye");
  EXPECT_TRUE(phone.WaitChannelClosed(Deadline::After(kWait)));
  ASSERT_TRUE(WaitEvent("disconnected"));
  EXPECT_FALSE(sessions_->IsConnected());
}

TEST_F(PairingServerTest, DeviceIdsAndNamesThatWouldBreakTheEventLine) {
  StartServer();
  // A connect of this protocol version and one of another version: both refuse ids
  // that would break the event line or the trusted list, and clean the names.
  struct Case {
    // Rows of version 6 go through the simulator's own connect, the others through an envelope
    // built by hand. ok-id comes last, so its pending event follows the incompatible one of
    // old-id, the order in which the waits at the end look for them.
    std::string id;
    int v;
    std::string name = "Phone";
  } cases[] = {
      {"a|b", 6},  {"a,b", 6}, {std::string("a\nb"), 6}, {std::string("a\x7f"), 6},
      {"a|b", 5},  {"a,b", 7}, {std::string("a\tb"), 5},
      {"old-id", 5, "Old|s\tPhone"},
      {"ok-id", 6, "Bob|s\tPhone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " v" + std::to_string(c.v));
    Phone& phone = NewPhone(c.id, c.name);
    if (c.v == 6) {
      Result<Message> r = phone.Connect(Deadline::After(kWait));
      ASSERT_TRUE(r.ok());
      if (c.id == "ok-id") continue;
      EXPECT_EQ(r->type(), "session.incompatible");
      EXPECT_EQ(r->Text("message"), "client identity proof is required; update the phone app");
      continue;
    }
    protocol::Envelope env;
    env.v = c.v;
    env.type = "connect";
    env.device_id = c.id;
    env.device_name = c.name;
    env.ts = 1;
    env.body = protocol::MustBodyJSON(phone.ConnectBody());
    ASSERT_FALSE(phone.SendPlainText(*protocol::Encode(env)));
    Result<Message> r = phone.Await({"session.incompatible"}, Via::kPlain,
                                    Deadline::After(kWait));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Text("message"),
              Sprintf("unsupported protocol version %d (need 6)", c.v));
  }
  // Events queue in order, so the first incompatible one belonging to old-id shows that the
  // refused ids before it raised none. In its name the "|" and the tab have each become one blank.
  auto incompatible = WaitEvent("incompatible");
  ASSERT_TRUE(incompatible);
  EXPECT_EQ(incompatible->device_id, "old-id") << "no event for the refused ids";
  EXPECT_EQ(incompatible->device_name, "Old s Phone");
  EXPECT_EQ(incompatible->which, "client");
  auto pending = WaitEvent("pending");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->device_id, "ok-id") << "no event for the refused ids";
  EXPECT_EQ(pending->device_name, "Bob s Phone");
  std::lock_guard lock(mu_);
  for (const session::Event& e : events_) {
    EXPECT_EQ(e.ToLine().find_first_of("\n\t\x7f"), std::string::npos) << e.ToLine();
  }
}

}  // namespace
}  // namespace padwire::server
