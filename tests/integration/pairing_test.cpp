// Pairing end to end: libpadwire.so opened with dlopen and driven as the desktop app
// drives it, with the phone simulator on loopback.
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "firmware/base/atomic_file.h"
#include "firmware/transport/udp_socket.h"
#include "tests/integration/padwire_library.h"
#include "tools/phonesim/phonesim.h"

namespace {

using padwire::Deadline;
using padwire::Error;
using padwire::Result;
using padwire::phonesim::Message;
using padwire::phonesim::Phone;
using padwire::phonesim::PhoneOptions;
using padwire::phonesim::PhoneState;
using padwire::phonesim::Via;
using padwire::transport::UdpAddr;

// An upper bound for one wait, not a pause: each call builds its own Deadline from it, so a test
// with several waits can run for longer than ten seconds before it fails.
constexpr auto kWait = std::chrono::seconds(10);

// The exports the tests call, one slot each. BindExport casts an untyped dlsym address to the
// slot's type, so the compiler cannot notice a signature that differs from the library's; a
// changed export has to be changed here by hand. The char* results belong to the caller and go
// back through FreeCString.
struct Api {
  bool (*StartUDP)(int, double, bool);
  bool (*StopUDP)();
  char* (*PollConnectionEvent)();
  int (*GetStatus)();
  bool (*ApproveConnection)(const char*, const char*);
  bool (*RejectConnection)(const char*);
  char* (*GetCertFingerprint)();
  void (*SetDataPath)(const char*);
  void (*SetTrustedClients)(const char*);
  void (*DropClient)(const char*);
  void (*FreeCString)(char*);
};
// Shared by the whole program and null until SetUpTestSuite fills it. Take reads it too, so it
// cannot be used before then.
Api api{};

using padwire::testutil::BindExport;

// Copies the library's string before giving it back, since the pointer is dead after FreeCString.
// Null becomes "", so a caller cannot tell a null result from an empty string.
std::string Take(char* s) {
  if (s == nullptr) return "";
  std::string out(s);
  api.FreeCString(s);
  return out;
}

// The five fields the tests look at, out of the fourteen an event line carries.
struct Event {
  std::string type, device_id, device_name, message, match_code;
};

// Splits on every bar and keeps empty fields, so "a||b" gives "a", "" and "b". Dropping the empty
// ones would shift the positions that the result is read from.
std::optional<Event> ParseEvent(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    // On the last field bar is npos, and the huge length that results is cut by substr to the end
    // of the line.
    f.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // Fourteen fields means exactly thirteen bars. A bar inside a name would add a field, and the
  // line is then refused instead of being read with shifted positions.
  if (f.size() != 14) return std::nullopt;
  return Event{f[0], f[1], f[2], f[3], f[12]};
}

class PairingTest : public ::testing::Test {
 protected:
  // An ASSERT inside BindExport returns from that call alone, so the remaining names are still
  // looked up and each missing export is reported by its name.
  static void SetUpTestSuite() {
    BindExport(api.StartUDP, "StartUDP");
    BindExport(api.StopUDP, "StopUDP");
    BindExport(api.PollConnectionEvent, "PollConnectionEvent");
    BindExport(api.GetStatus, "GetStatus");
    BindExport(api.ApproveConnection, "ApproveConnection");
    BindExport(api.RejectConnection, "RejectConnection");
    BindExport(api.GetCertFingerprint, "GetCertFingerprint");
    BindExport(api.SetDataPath, "SetDataPath");
    BindExport(api.SetTrustedClients, "SetTrustedClients");
    BindExport(api.DropClient, "DropClient");
    BindExport(api.FreeCString, "FreeCString");
  }

  void SetUp() override {
    ASSERT_NE(api.StartUDP, nullptr);
    // Process id and test name together keep parallel runs and the tests of one run out of each
    // other's stored keys.
    dir_ = std::filesystem::temp_directory_path() /
           ("padwire_pairing_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    api.SetDataPath(dir_.c_str());
    api.SetTrustedClients("");
    // Port 0 lets the system pick a free port. The probe is closed before StartUDP because the
    // library has to bind that same number itself.
    auto probe = padwire::transport::UdpSocket::Listen(0);
    ASSERT_TRUE(probe.ok());
    port_ = (*probe)->LocalPort();
    (*probe)->Close();
    ASSERT_TRUE(api.StartUDP(port_, 1.0, false));
    while (api.PollConnectionEvent() != nullptr) {
    }
    // Read once the service has started. A null result would arrive here as "" and fail the length
    // check.
    fingerprint_ = Take(api.GetCertFingerprint());
    ASSERT_EQ(fingerprint_.size(), 64u);
  }

  // The phones go first, while the service still runs. Events are drained after StopUDP, so those
  // it queues are freed as well; the library stays loaded between tests, and so does the trusted
  // list, which is emptied for the next one.
  void TearDown() override {
    phones_.clear();
    api.StopUDP();
    while (char* e = api.PollConnectionEvent()) api.FreeCString(e);
    api.SetTrustedClients("");
    std::filesystem::remove_all(dir_);
  }

  // The id counts only when no state is passed; a returning phone comes with its earlier state and
  // an empty id. Failures are EXPECTs because a function that returns a value cannot use ASSERT.
  Phone& NewPhone(const std::string& id, bool auto_ack = true, bool no_ems = false,
                  std::optional<PhoneState> state = std::nullopt) {
    if (!state) {
      Result<PhoneState> made = padwire::phonesim::NewPhoneState(id, "Phone " + id);
      EXPECT_TRUE(made.ok());
      state = *made;
    }
    PhoneOptions opts;
    opts.host = *UdpAddr::Parse("127.0.0.1:" + std::to_string(port_));
    opts.auto_ack_rejections = auto_ack;
    opts.disable_extended_master_secret = no_ems;
    Result<std::unique_ptr<Phone>> phone = Phone::Open(*state, opts);
    EXPECT_TRUE(phone.ok()) << phone.error().message();
    // The vector holds pointers, so its growth moves those and not the phones: references handed
    // out earlier stay valid until TearDown clears the vector.
    phones_.push_back(std::move(*phone));
    return *phones_.back();
  }

  // The next session event, waiting for it as the app's poll job would.
  Event NextEvent() {
    // One deadline spans all the polls. A malformed line is recorded as a failure and skipped, and
    // the wait goes on for the next event.
    Deadline d = Deadline::After(kWait);
    while (!d.Done()) {
      if (char* line = api.PollConnectionEvent()) {
        std::optional<Event> e = ParseEvent(Take(line));
        EXPECT_TRUE(e.has_value());
        if (e) return *e;
      }
      d.SleepFor(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no session event";
    // The empty type matches no expected event, so the caller's own check fails too.
    return {};
  }

  // Looks at one bit of the status: 6 counts as connected, 3 does not.
  bool Connected() { return (api.GetStatus() & 4) != 0; }

  // A first pairing by code, through to the registered key; the phone stays connected.
  void PairByCode(Phone& phone) {
    Result<Message> pending = phone.Connect(Deadline::After(kWait));
    ASSERT_TRUE(pending.ok()) << pending.error().message();
    ASSERT_EQ(pending->type(), "session.pending");
    Event e = NextEvent();
    ASSERT_EQ(e.type, "pending");
    EXPECT_EQ(e.device_id, phone.state().device_id);
    EXPECT_EQ(e.match_code, phone.match_code());
    EXPECT_EQ(pending->Text("cert_fingerprint"), fingerprint_);
    // Approves with the id and code taken from the event, as all the app would have to go on.
    ASSERT_TRUE(api.ApproveConnection(e.device_id.c_str(), e.match_code.c_str()));
    EXPECT_EQ(NextEvent().type, "connected");
    Result<Message> approved = phone.AwaitApproval(Deadline::After(kWait));
    ASSERT_TRUE(approved.ok()) << approved.error().message();
    ASSERT_EQ(approved->type(), "session.connected");
    EXPECT_TRUE(approved->Flag("register_identity"));
    // These calls return an Error that is true on failure, so ASSERT_FALSE means success. The key
    // is registered last, over a channel that is already open and authenticated.
    ASSERT_FALSE(phone.OpenChannel(Deadline::After(kWait)));
    ASSERT_FALSE(phone.AuthenticateChannel(Deadline::After(kWait)));
    ASSERT_FALSE(phone.RegisterIdentity(Deadline::After(kWait)));
  }

  // A file that cannot be read gives "", in which no key is found.
  std::string StoredKeys() {
    auto text = padwire::ReadFile((dir_ / "dtls" / "client_keys.json").string());
    return text.ok() ? *text : "";
  }

  std::filesystem::path dir_;
  int port_ = 0;
  std::string fingerprint_;
  std::vector<std::unique_ptr<Phone>> phones_;
};

TEST_F(PairingTest, FirstPairingByCodeThenTrustedReconnectionWithoutDialog) {
  Phone& phone = NewPhone("phone-a");
  PairByCode(phone);
  EXPECT_TRUE(Connected());
  EXPECT_EQ(phone.fingerprint(), fingerprint_);
  EXPECT_NE(StoredKeys().find(phone.state().public_key_spki), std::string::npos);

  // The app approves the phone; it leaves and comes back.
  api.SetTrustedClients(" phone-a , ");
  Result<Message> bye = phone.Disconnect(Deadline::After(kWait));
  ASSERT_TRUE(bye.ok()) << bye.error().message();
  EXPECT_EQ(bye->Text("message"), "bye");
  EXPECT_TRUE(bye->secure);
  EXPECT_EQ(NextEvent().type, "disconnected");
  EXPECT_TRUE(phone.WaitChannelClosed(Deadline::After(kWait)));
  EXPECT_FALSE(Connected());

  // The same device id, key and pinned fingerprint, which is what lets the host recognise the
  // phone.
  PhoneState again = phone.state();
  Phone& back = NewPhone("", true, false, again);
  // There is no callback to approve a code, so this can succeed only through the proof of the key.
  Result<padwire::phonesim::SessionOutcome> outcome = back.Pair(nullptr, Deadline::After(kWait));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_TRUE(outcome->by_proof);
  EXPECT_FALSE(outcome->registered);
  Event e = NextEvent();
  EXPECT_EQ(e.type, "connected") << "no pending event, no dialog";
  EXPECT_EQ(e.message, "verified");
  EXPECT_TRUE(Connected());
}

TEST_F(PairingTest, WrongCodeIsRejectedUntilThePhoneAcknowledges) {
  Phone& phone = NewPhone("phone-w", /*auto_ack=*/false);
  ASSERT_TRUE(phone.Connect(Deadline::After(kWait)).ok());
  Event e = NextEvent();
  ASSERT_EQ(e.type, "pending");
  std::string wrong = e.match_code;
  // Changes the first digit to one it surely is not: 0421 becomes 1421, and 7421 becomes 0421.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_FALSE(api.ApproveConnection("phone-w", wrong.c_str()));
  Event rejected = NextEvent();
  EXPECT_EQ(rejected.type, "rejected");
  EXPECT_EQ(rejected.message, "incorrect match code");

  // With automatic acknowledgement off, the second copy shows that the host repeats the rejection.
  for (int copies = 1; copies <= 2; ++copies) {
    Result<Message> m = phone.Await({"session.rejected"}, Via::kPlain, Deadline::After(kWait));
    ASSERT_TRUE(m.ok()) << "copy " << copies;
    EXPECT_EQ(m->Text("message"), "incorrect match code");
  }
  ASSERT_FALSE(phone.Ack());
  const size_t at_ack = phone.CountReceived("session.rejected");
  // A second phone rejected after the acknowledgement keeps the time on the resends' own
  // pace: by its fourth copy, three resend intervals on, the first phone's resends
  // would have gone on too. One copy may already have been on its way at the ack.
  Phone& marker = NewPhone("phone-m", /*auto_ack=*/false);
  // Getting "pending" here also shows that the rejected phone no longer holds the place; otherwise
  // the answer would be busy.
  ASSERT_TRUE(marker.Connect(Deadline::After(kWait)).ok());
  ASSERT_EQ(NextEvent().type, "pending");
  ASSERT_TRUE(api.RejectConnection("phone-m"));
  for (int copies = 1; copies <= 4; ++copies) {
    ASSERT_TRUE(marker.Await({"session.rejected"}, Via::kPlain, Deadline::After(kWait)).ok())
        << "marker copy " << copies;
  }
  // With 2 copies at the acknowledgement, 3 still pass, while resends that went on would have made
  // about 5.
  EXPECT_LE(phone.CountReceived("session.rejected"), at_ack + 1);
  EXPECT_LT(phone.CountReceived("session.rejected"), 13u);
  EXPECT_FALSE(Connected());
}

TEST_F(PairingTest, SecondPhoneIsBusyWhileOneIsPending) {
  Phone& first = NewPhone("phone-1");
  ASSERT_TRUE(first.Connect(Deadline::After(kWait)).ok());
  EXPECT_EQ(NextEvent().type, "pending");
  Phone& second = NewPhone("phone-2");
  Result<Message> busy = second.Connect(Deadline::After(kWait));
  // An ok result means that an answer came, not that the phone was let in; the refusal is in the
  // message type.
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->type(), "session.busy");
  EXPECT_EQ(busy->Text("message"), "another device is connected or pending");
}

TEST_F(PairingTest, ChangedKeyOfATrustedPhoneAsksForTheNumberAgain) {
  Phone& phone = NewPhone("phone-k");
  PairByCode(phone);
  api.SetTrustedClients("phone-k");
  ASSERT_TRUE(phone.Disconnect(Deadline::After(kWait)).ok());
  EXPECT_EQ(NextEvent().type, "disconnected");

  // Same device id and pin, new key: it is challenged, but its proof fails.
  Result<PhoneState> impostor = padwire::phonesim::NewPhoneState("phone-k", "Phone k");
  ASSERT_TRUE(impostor.ok());
  impostor->pinned_fingerprint = fingerprint_;
  Phone& other = NewPhone("", true, false, *impostor);
  Result<Message> challenge = other.Connect(Deadline::After(kWait));
  ASSERT_TRUE(challenge.ok()) << challenge.error().message();
  ASSERT_EQ(challenge->type(), "session.challenge");
  // Only the sending succeeds here. The host's verdict on the proof is the "session.pending" that
  // follows.
  ASSERT_FALSE(other.SendProof(*challenge));
  Result<Message> pending = other.Await({"session.pending"}, Via::kPlain, Deadline::After(kWait));
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->Text("message"), "identity changed; select the phone's number on the PC");
  EXPECT_FALSE(other.AcceptPending(*pending)) << "the code belongs to the new key's request";
  EXPECT_EQ(NextEvent().type, "pending");
}

TEST_F(PairingTest, DropClientEndsTheSessionAndForgetsThePhone) {
  Phone& phone = NewPhone("phone-d");
  PairByCode(phone);
  api.SetTrustedClients("phone-d");
  api.DropClient("phone-d");
  Result<Message> m = phone.Await({"session.disconnected"}, Via::kSecure, Deadline::After(kWait));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Text("message"), "blocked by host");
  EXPECT_EQ(NextEvent().type, "disconnected");
  EXPECT_TRUE(phone.WaitChannelClosed(Deadline::After(kWait)));
  EXPECT_FALSE(Connected());
  EXPECT_EQ(StoredKeys().find(phone.state().public_key_spki), std::string::npos);

  // Its next connect gets a number, not a challenge.
  api.SetTrustedClients("phone-d");
  // The phone is on the trusted list again and brings its old key, so a number instead of a
  // challenge can only come from the forgotten key.
  Phone& back = NewPhone("", true, false, phone.state());
  Result<Message> r = back.Connect(Deadline::After(kWait));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->type(), "session.pending");
}

TEST_F(PairingTest, ClientWithoutExtendedMasterSecretIsRefused) {
  Phone& phone = NewPhone("phone-e", true, /*no_ems=*/true);
  ASSERT_TRUE(phone.Connect(Deadline::After(kWait)).ok());
  Event e = NextEvent();
  // Approval runs over plain messages before the channel exists, so the phone gets as far as
  // "connected" and is refused only at OpenChannel.
  ASSERT_TRUE(api.ApproveConnection(e.device_id.c_str(), e.match_code.c_str()));
  EXPECT_EQ(NextEvent().type, "connected");
  ASSERT_TRUE(phone.AwaitApproval(Deadline::After(kWait)).ok());
  Error err = phone.OpenChannel(Deadline::After(kWait));
  EXPECT_TRUE(err);
  // The failed channel also ends the approved session, so the app is told and the host does not
  // stay connected.
  Event ended = NextEvent();
  EXPECT_EQ(ended.type, "disconnected");
  EXPECT_FALSE(Connected());
}

}  // namespace
