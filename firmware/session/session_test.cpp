/*
 * Drives the session manager through its public calls on a fake clock and checks what each call
 * returns, which events come out and how the session generation moves. The match-code and text
 * helpers are tested on their own first, without a manager. The manager tests share a fixture
 * whose listener collects events in a vector, and they clear it after the setup steps so that an
 * assertion sees just the events of the call under test. Since requests and contested devices
 * lapse with time, the order of connects and clock advances within a test is part of what it
 * checks. Events arrive before the triggering call returns, so the tests read the vector without
 * waiting.
 */
#include "firmware/session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace padwire::session {
namespace {

using namespace std::chrono_literals;
using transport::UdpAddr;

// Already in normalised form (64 lower-case hex digits), so variants with upper case, colons or
// stray letters can be compared against the code it gives.
constexpr char kFP[] = "aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899";
constexpr char kNonce[] = "0123456789abcdef0123456789abcdef";

// The parse result is dereferenced unchecked, so pass only well-formed "ip:port" text.
UdpAddr Addr(const std::string& text) { return *UdpAddr::Parse(text); }

// The defaults match what Code() hashes. A test that passes another key has to derive the expected
// code itself, while another nonce can be handed to Code() as well.
ConnectRequirements Req(const std::string& id, const std::string& nonce = kNonce,
                        const std::string& key = "KEY") {
  ConnectRequirements r;
  r.device_id = id;
  r.public_key_spki = key;
  r.client_version = "1.5.0";
  r.min_host = "1.0.0";
  r.cert_fingerprint = kFP;
  r.pairing_nonce = nonce;
  return r;
}

// Each test gets its own fixture and so a fresh manager: the first pending request has generation
// 1 and its approval gives generation 2.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before a test can add its own listener, so this one is called first for each
    // event.
    manager_.OnEvent([this](Event e) { events_.push_back(std::move(e)); });
  }
  // The order of the parts is fixed, device id and then key text; swapping them gives a different
  // code.
  std::string Code(const std::string& id, const std::string& nonce = kNonce) {
    return DeriveMatchCode(kFP, nonce, {id, "KEY"});
  }
  // Joins type and message so that one comparison checks the number of events, their order and
  // both texts.
  std::vector<std::string> Types() {
    std::vector<std::string> t;
    for (auto& e : events_) t.push_back(e.type + "/" + e.message);
    return t;
  }
  // Phone A pending, then approved.
  uint64_t ConnectA() {
    // Needs a manager that is idle and not keeping "A" for another key. The events of the setup
    // are dropped, so callers start counting from an empty list, and the returned generation is
    // that of the approved session, one above the pending one.
    manager_.RequestConnect(a1_, "A", "Phone A", Req("A"));
    ApproveResult r = manager_.Approve("A", Code("A"));
    EXPECT_FALSE(r.error);
    events_.clear();
    return r.generation;
  }

  // Must stay declared before the manager: members are initialised in declaration order, and the
  // manager is built from this pointer.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Manager manager_{clock_};
  std::vector<Event> events_;
  UdpAddr a1_ = Addr("192.168.1.5:5000");
};

TEST(MatchCodeTest, NormalisesFingerprintOnly) {
  const std::string code = DeriveMatchCode(kFP, kNonce, {"dev", "KEY"});
  EXPECT_EQ(code.size(), 64u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string upper = "AABBCCDDEEFF00112233445566778899AABBCCDDEEFF00112233445566778899";
  std::string colons;
  // Puts a colon before each pair except the first, giving "AA:BB:CC" and so on.
  for (size_t i = 0; i < 64; i += 2) colons += (i ? ":" : "") + upper.substr(i, 2);
  EXPECT_EQ(DeriveMatchCode(colons, kNonce, {"dev", "KEY"}), code);
  // The nonce is hashed as text, so upper-case letters change the code although the hex value is
  // the same.
  EXPECT_NE(DeriveMatchCode(kFP, "0123456789ABCDEF0123456789abcdef", {"dev", "KEY"}), code);
  EXPECT_NE(DeriveMatchCode(kFP, kNonce, {"dev", "KEY2"}), code);
  EXPECT_NE(DeriveMatchCode(kFP, kNonce, {"KEY", "dev"}), code);
}

// Known answers a phone computes on its own side, worked out outside this code base:
// SHA-256 over the five inner SHA-256 digests of the label, the normalised fingerprint,
// the nonce, the device id and the key text, e.g. with
//   d() { printf '%s' "$1" | openssl dgst -sha256 -binary; }
//   { d kavora-pairing-v2; d <fp>; d <nonce>; d <id>; d <key>; } | openssl dgst -sha256
// A changed label, input order or hash breaks these while every round trip stays green.
TEST(MatchCodeTest, KnownAnswers) {
  // The first three rows expect one and the same code, because normalising their fingerprints
  // leaves the same 64 digits. The nonce row differs from the first row in letter case alone and
  // still gets another code.
  struct Case {
    const char* what;
    std::string fingerprint, nonce, device_id, key;
    const char* code;
  } cases[] = {
      {"plain", kFP, kNonce, "dev", "KEY",
       "f1dda48b189bf44b2bd3932501e78fe49d58588fc1441d933f84f41c6dfae23f"},
      {"fingerprint upper case with colons",
       "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:"
       "77:88:99",
       kNonce, "dev", "KEY", "f1dda48b189bf44b2bd3932501e78fe49d58588fc1441d933f84f41c6dfae23f"},
      {"fingerprint with blanks and other letters dropped",
       " aabbccddeeff0011 2233445566778899xyz aabbccddeeff00112233445566778899g", kNonce, "dev",
       "KEY", "f1dda48b189bf44b2bd3932501e78fe49d58588fc1441d933f84f41c6dfae23f"},
      {"device id and key swapped", kFP, kNonce, "KEY", "dev",
       "eed02f74396126df2f880986ce22db66dc5c9af7a164612dee289ff7419a31b4"},
      {"nonce is taken as sent", kFP, "0123456789ABCDEF0123456789abcdef", "dev", "KEY",
       "fef2cd6f877f0a6b58bd4fe4f1967c7952c9e910c82ecc7d10290737707b7c46"},
      {"all empty", "", "", "", "",
       "ae69c416657f2a75b044a48e36d575bfa3b754245d386020b684aebffdbd508f"},
      {"device id in UTF-8", kFP, kNonce, "Pixel-\u00e9", "KEY",
       "78e1b50cca8656fa28a6f1ebdd23a5255319ddcf87110dc91067e3a62c8d9872"},
      {"phone-like inputs", "3f0c9a1e7b2d4c5f6a8e9d0b1c2a3e4f5d6c7b8a9f0e1d2c3b4a5f6e7d8c9b0a",
       "9f86d081884c7d659a2feaa0c55ad015", "3b1f8e2a-6c4d-4e9f-a7b0-5d2c1e8f9a60",
       "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEexampleexampleexampleexampleexampleexampleexample"
       "exampleexampleexampleexampleQ==",
       "3fe69f07a8f7752623029ca50f18a5ec7d322fa28b1a5c87c84fd1ffeccb9918"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeriveMatchCode(c.fingerprint, c.nonce, {c.device_id, c.key}), c.code) << c.what;
  }
}

// "abc" against "abcd" guards against a comparison that stops at the shorter length and would call
// a prefix equal.
TEST(MatchCodeTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ABC"));
}

TEST(EventTest, LineHasFourteenFields) {
  // The fields are filled by position, so moving one in the struct changes the line and fails
  // here. Numbers 1 to 5 make a swap among the version fields visible.
  Event e{"pending", "id", "name",   "msg",   "1",     "2",    "3",
          "4",       "5",  "client", "1.5.0", "1.5.0", "code", 42};
  EXPECT_EQ(e.ToLine(), "pending|id|name|msg|1|2|3|4|5|client|1.5.0|1.5.0|code|42");
}

TEST(EventTest, IdsThatWouldBreakTheLineAndCleanedNames) {
  // The id with an embedded NUL is built with an explicit length; from the bare literal the string
  // would end at "a", which fits, and the NUL would go untested. Blanks are refused at the ends
  // but allowed inside.
  struct Case {
    std::string id;
    bool fits;
  } ids[] = {{"phone-1", true},
             {"Pixel 8 \u00e9", true},
             {"", true},
             {"a|b", false},
             {"a,b", false},
             {std::string("a\nb"), false},
             {std::string("a\0b", 3), false},
             {"a\x7f", false},
             {"a\tb", false},
             // The trusted-id list trims blanks, so such an id could never be trusted.
             {" phone", false},
             {"phone ", false},
             {"my phone", true}};
  for (const Case& c : ids) EXPECT_EQ(DeviceIDFitsEventLine(c.id), c.fits) << c.id;

  // Each replaced character becomes its own blank and runs are not merged: "\r\n" gives two blanks
  // and a trailing 0x7f leaves a trailing one. The bytes of UTF-8 characters pass unchanged.
  struct Name {
    std::string in, out;
  } names[] = {{"Bob's Phone", "Bob's Phone"},
               {"a|b\tc\r\nd\x7f", "a b c  d "},
               {std::string("x\0y", 3), "x y"},
               {"Caf\u00e9 \u2014 Pro", "Caf\u00e9 \u2014 Pro"}};
  for (const Name& n : names) {
    EXPECT_EQ(CleanDeviceName(n.in), n.out);
    Event e;
    e.device_name = CleanDeviceName(n.in);
    const std::string line = e.ToLine();
    // Fourteen fields need thirteen separators. As the line escapes nothing, a "|" left in the
    // name would make it fourteen and shift the fields after it.
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 13);
  }
}

TEST_F(ManagerTest, RepeatedConnectSameCodeOneEventAndTimerRestarts) {
  ConnectResult first = manager_.RequestConnect(a1_, "A", "Phone A", Req("A"));
  ASSERT_TRUE(first.accepted);
  EXPECT_EQ(first.match_code, Code("A"));
  ASSERT_EQ(events_.size(), 1u);
  const Event& e = events_[0];
  EXPECT_EQ(e.type, "pending");
  EXPECT_EQ(e.message, "awaiting approval");
  EXPECT_EQ(e.device_name, "Phone A");
  EXPECT_EQ(e.client_version, "1.5.0");
  EXPECT_EQ(e.min_host, "1.0.0");
  EXPECT_EQ(e.host_min_client, "1.5.0");
  EXPECT_EQ(e.host_recommended_client, "1.5.0");
  EXPECT_EQ(e.match_code, first.match_code);
  EXPECT_EQ(e.session_gen, 1u);

  // Still within the 60 seconds, so the next connect meets a live request and refreshes it instead
  // of opening a new one.
  clock_->Advance(50s);
  ConnectResult second =
      manager_.RequestConnect(Addr("192.168.1.5:6000"), "A", "Phone A", Req("A"));
  EXPECT_EQ(second.match_code, first.match_code);
  EXPECT_EQ(events_.size(), 1u) << "a new port alone gives no event";

  clock_->Advance(50s);  // 100 s after the first, 50 s after the second
  EXPECT_TRUE(manager_.Pending().found);
  ApproveResult r = manager_.Approve("A", first.match_code);
  EXPECT_FALSE(r.error) << r.error.message();
  // The retry raised no event, yet its address was stored: the approval answers to port 6000, not
  // to the 5000 of the first connect.
  EXPECT_EQ(r.addr.ToString(), "192.168.1.5:6000");
}

// Only the phone's own retry (the byte-identical key, from any address) refreshes its
// request; a connect with another key ends the request, so that a stranger who saw it
// cannot put its own code in its place.
TEST_F(ManagerTest, PendingRequestIsRefreshedOnlyByItsOwnKey) {
  // Both rows use another key, once from the phone's own IP and once from elsewhere, to show that
  // the matching IP does not help.
  struct Case {
    const char* what;
    UdpAddr addr;
    std::string key;
  } cases[] = {
      {"another key, same IP", Addr("192.168.1.5:6000"), "STRANGER"},
      {"another key, another IP", Addr("10.0.0.9:5000"), "STRANGER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_.RequestConnect(a1_, "A", "Phone A", Req("A"));
    events_.clear();
    const uint64_t gen = manager_.Generation();
    // The caller is told only that the bridge is busy; the code stays empty so that the other key
    // gets nothing it could show for approval.
    ConnectResult r =
        manager_.RequestConnect(c.addr, "A", "Intruder", Req("A", std::string(32, 'c'), c.key));
    EXPECT_TRUE(r.busy);
    EXPECT_FALSE(r.accepted);
    EXPECT_TRUE(r.match_code.empty());
    ASSERT_EQ(Types(), std::vector<std::string>{"rejected/rejected"});
    // The event describes the request that was ended, hence the phone's name and not the name sent
    // by the newcomer.
    EXPECT_EQ(events_[0].device_name, "Phone A");
    // Ending a pending request moves the generation on, so a task holding the old number no longer
    // matches.
    EXPECT_EQ(events_[0].session_gen, gen + 1);
    EXPECT_EQ(manager_.CurrentState(), State::kIdle);
    EXPECT_FALSE(manager_.Pending().found);
    // Even the right code is refused now, because the request it belonged to is gone.
    EXPECT_TRUE(manager_.Approve("A", Code("A")).error);
    // Past the window in which the device is kept for the phone (tested on its own).
    clock_->Advance(kPendingLifetime + 1s);
  }

  // The phone moved to another network: the same key and nonce from a new IP address
  // give a second "pending" with the same generation and code, and the new address.
  const ConnectResult first = manager_.RequestConnect(a1_, "A", "Phone A", Req("A"));
  events_.clear();
  const uint64_t gen = manager_.Generation();
  const UdpAddr moved = Addr("10.0.0.9:5000");
  // Leaves 10 seconds of the first request, so the check made 50 seconds after the move passes
  // only if the move restarted the lifetime.
  clock_->Advance(50s);
  ConnectResult again = manager_.RequestConnect(moved, "A", "Phone A", Req("A"));
  EXPECT_TRUE(again.accepted);
  EXPECT_FALSE(again.busy);
  EXPECT_EQ(again.match_code, first.match_code);
  ASSERT_EQ(Types(), std::vector<std::string>{"pending/awaiting approval"});
  EXPECT_EQ(events_[0].session_gen, gen);
  EXPECT_EQ(events_[0].match_code, first.match_code);
  // A refresh belongs to the same request and so keeps the generation, even when address or nonce
  // change.
  EXPECT_EQ(manager_.Generation(), gen);
  EXPECT_TRUE(manager_.IsPendingFrom(moved, "A"));
  EXPECT_FALSE(manager_.IsPendingFrom(a1_, "A"));
  clock_->Advance(50s);  // the 60 seconds count from the refresh
  EXPECT_TRUE(manager_.Pending().found);

  // The phone's own retry with a new nonce from a new port: a new code and event.
  events_.clear();
  // The nonce goes into the code, so the user must be shown the new one; that is why this refresh
  // raises an event although the IP address stays the same.
  const std::string nonce2(32, 'd');
  ConnectResult retry =
      manager_.RequestConnect(Addr("10.0.0.9:5001"), "A", "Phone A", Req("A", nonce2));
  EXPECT_TRUE(retry.accepted);
  EXPECT_EQ(retry.match_code, Code("A", nonce2));
  ASSERT_EQ(Types(), std::vector<std::string>{"pending/awaiting approval"});
  EXPECT_EQ(events_[0].session_gen, gen);
  ApproveResult approved = manager_.Approve("A", retry.match_code);
  EXPECT_FALSE(approved.error);
  // The approval goes to the address of the latest accepted connect, the third one this request
  // has had.
  EXPECT_EQ(approved.addr.ToString(), "10.0.0.9:5001");
}

// A recovery is a second request from the phone that is already connected. It is bound more
// tightly than a pending request: the key and the IP address must both match, while the port may
// change.
TEST_F(ManagerTest, RecoveryIsRefreshedOnlyByItsOwnKeyFromItsOwnIP) {
  const uint64_t gen = ConnectA();
  const UdpAddr a2 = Addr("192.168.1.5:7000");
  const std::string nonce2(32, 'e');
  manager_.RequestConnect(a2, "A", "Phone A2", Req("A", nonce2));
  // Each pair breaks one of the two conditions: another key from the same IP, then the right key
  // from another IP. For a pending request the second pair would have been a plain refresh.
  for (const auto& [addr, key] :
       {std::pair{Addr("192.168.1.5:7001"), "STRANGER"}, std::pair{Addr("10.0.0.9:7000"), "KEY"}}) {
    SCOPED_TRACE(addr.ToString() + " " + key);
    events_.clear();
    ConnectResult r =
        manager_.RequestConnect(addr, "A", "Intruder", Req("A", std::string(32, 'c'), key));
    EXPECT_TRUE(r.busy);
    ASSERT_EQ(Types(), std::vector<std::string>{"rejected/rejected"});
    EXPECT_EQ(events_[0].device_name, "Phone A2");
    // Unlike an ended pending request, an ended recovery leaves the generation alone, because the
    // connection it was asked on goes on.
    EXPECT_EQ(events_[0].session_gen, gen);
    EXPECT_TRUE(manager_.IsCurrent("A", gen));
    EXPECT_FALSE(manager_.Pending().found);
    // The next connect asks again, as one would from a connected phone (past the window
    // in which the device is kept for it, tested on its own).
    clock_->Advance(kPendingLifetime + 1s);
    // Opens the recovery again, for the next pair to conflict with and, after the last pair, for
    // the retry below to refresh.
    manager_.RequestConnect(a2, "A", "Phone A2", Req("A", nonce2));
  }
  // The phone's own retry from a new port with a new nonce replaces its code.
  events_.clear();
  const std::string nonce3(32, 'f');
  ConnectResult retry =
      manager_.RequestConnect(Addr("192.168.1.5:7002"), "A", "Phone A2", Req("A", nonce3));
  EXPECT_TRUE(retry.accepted);
  EXPECT_EQ(retry.match_code, Code("A", nonce3));
  ASSERT_EQ(Types(), std::vector<std::string>{"pending/awaiting approval"});
  ApproveResult r = manager_.Approve("A", retry.match_code);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.addr.ToString(), "192.168.1.5:7002");
}

// A phone that proved its stored key is not held out by a request nobody verified.
TEST_F(ManagerTest, VerifiedPhoneEndsAnotherDevicesPendingRequest) {
  manager_.RequestConnect(Addr("10.0.0.2:1"), "B", "Stranger", Req("B"));
  events_.clear();
  VerifiedResult r = manager_.ConnectVerified(a1_, "A", "Phone A", Req("A"));
  ASSERT_TRUE(r.accepted);
  EXPECT_FALSE(r.busy);
  // The end of B is delivered before the connection of A, so a listener that tracks one device at
  // a time sees them in a usable order.
  ASSERT_EQ(Types(), (std::vector<std::string>{"rejected/rejected", "connected/verified"}));
  EXPECT_EQ(events_[0].device_id, "B");
  EXPECT_EQ(events_[1].session_gen, r.generation);
  EXPECT_TRUE(manager_.IsCurrent("A", r.generation));
  // B's code was right a moment ago, but its request ended when A connected.
  EXPECT_TRUE(manager_.Approve("B", Code("B")).error);
}

// A stranger whose connect ended the phone's request must not take its place with a
// second connect: for a while the device is left to the phone that made the ended
// request (its key from its IP address); others are busy and raise no event.
TEST_F(ManagerTest, EndedRequestLeavesTheDeviceToItsPhoneForAWhile) {
  const UdpAddr stranger = Addr("10.0.0.9:5000");
  const ConnectRequirements ground = Req("A", std::string(32, 'c'), "STRANGER");
  // Worked out beforehand because the refused connects return no code; it is used below to show
  // that the stranger's code approves nothing.
  const std::string stranger_code = DeriveMatchCode(kFP, ground.pairing_nonce, {"A", "STRANGER"});
  // Each row must leave the manager idle with device "A" kept for "KEY". Where the phone's request
  // ends while some phone is connected, the row disconnects that phone as its last step.
  struct Case {
    const char* what;
    // Leaves a request of phone A (192.168.1.5, "KEY") ended by a conflicting connect.
    std::function<void()> end;
  } cases[] = {
      {"pending request ended by a stranger",
       [&] {
         manager_.RequestConnect(a1_, "A", "Phone A", Req("A"));
         EXPECT_TRUE(manager_.RequestConnect(stranger, "A", "Intruder", ground).busy);
       }},
      {"recovery ended by a stranger",
       [&] {
         ConnectA();
         manager_.RequestConnect(Addr("192.168.1.5:7000"), "A", "Phone A", Req("A"));
         EXPECT_TRUE(manager_.RequestConnect(stranger, "A", "Intruder", ground).busy);
         // Ending the recovery kept the session, so it is closed here. With no live recovery left,
         // this goes to idle and not to a new pending request.
         manager_.Disconnect("A");
       }},
      {"pending request moved by a replay of its key, then ended by a stranger",
       [&] {
         manager_.RequestConnect(a1_, "A", "Phone A", Req("A"));
         // The same key from the stranger's address counts as the phone's own retry and moves the
         // request there. The conflict on the next line then comes from the very address the
         // request holds, so keeping the device by address would favour the wrong side.
         EXPECT_TRUE(manager_.RequestConnect(stranger, "A", "Intruder", Req("A")).accepted);
         EXPECT_TRUE(manager_.RequestConnect(stranger, "A", "Intruder", ground).busy);
       }},
      {"pending request ended by a verified phone",
       [&] {
         manager_.RequestConnect(a1_, "A", "Phone A", Req("A"));
         EXPECT_TRUE(manager_.ConnectVerified(Addr("10.0.0.2:1"), "B", "B", Req("B")).accepted);
         // B connected when it ended A's request; it has to go before the manager is idle, and A's
         // device stays kept meanwhile.
         manager_.Disconnect("B");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the stranger's request that the end of the previous round leaves pending.
    manager_.Reset();
    c.end();
    ASSERT_EQ(manager_.CurrentState(), State::kIdle);
    events_.clear();
    const uint64_t gen = manager_.Generation();
    // The second sender shares the phone's IP address and is still refused, because its key
    // differs.
    for (const auto& [addr, key] :
         {std::pair{stranger, "STRANGER"}, std::pair{Addr("192.168.1.5:5001"), "STRANGER"}}) {
      SCOPED_TRACE(addr.ToString() + " " + key);
      ConnectResult r =
          manager_.RequestConnect(addr, "A", "Intruder", Req("A", ground.pairing_nonce, key));
      EXPECT_TRUE(r.busy);
      EXPECT_FALSE(r.accepted);
      EXPECT_TRUE(r.match_code.empty());
    }
    // A refused connect must leave no trace: no event for the user, no generation step, and
    // nothing pending that could be approved by mistake.
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(manager_.Generation(), gen);
    EXPECT_FALSE(manager_.Pending().found);
    EXPECT_TRUE(manager_.Approve("A", stranger_code).error);

    // The device is kept for the phone's key, not its address: from another network it
    // is the phone's request (a stranger who sent that key first cannot lock it out).
    ASSERT_TRUE(manager_.RequestConnect(Addr("10.0.0.9:5001"), "A", "Phone A", Req("A")).accepted);
    // The pending code is the one derived from "KEY", which proves that the request belongs to the
    // phone although it came from the stranger's IP.
    EXPECT_EQ(manager_.Pending().match_code, Code("A"));
    events_.clear();

    // The phone's own retry (new port, new nonce) is a new request the user can approve;
    // a stranger's connect now neither ends it nor shows anything.
    const std::string nonce2(32, 'd');
    ConnectResult retry =
        manager_.RequestConnect(Addr("192.168.1.5:6001"), "A", "Phone A", Req("A", nonce2));
    ASSERT_TRUE(retry.accepted);
    ASSERT_EQ(Types(), std::vector<std::string>{"pending/awaiting approval"});
    EXPECT_EQ(events_[0].match_code, Code("A", nonce2));
    events_.clear();
    // The same connect that ended the first request is now just turned away, since the device is
    // already kept for the phone's key.
    EXPECT_TRUE(manager_.RequestConnect(stranger, "A", "Intruder", ground).busy);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(manager_.Pending().match_code, Code("A", nonce2));

    // Once the phone's request has lapsed and the window passed, a connect from
    // elsewhere is handled as before.
    clock_->Advance(kPendingLifetime + 1s);
    ConnectResult later = manager_.RequestConnect(stranger, "A", "Intruder", ground);
    EXPECT_TRUE(later.accepted);
    // A single event: the lapse of the phone's request raised none, and the stranger's connect
    // opened a request of its own.
    ASSERT_EQ(Types(), std::vector<std::string>{"pending/awaiting approval"});
    EXPECT_EQ(events_[0].match_code, stranger_code);
    events_.clear();
  }
}

// Other devices are not held out by a device's window, and the windows kept are few:
// when they are all taken, a conflicting connect is refused without ending the request.
TEST_F(ManagerTest, ContestedDevicesAreBounded) {
  const UdpAddr stranger = Addr("10.0.0.9:5000");
  // Opens a request and ends it with another key, which takes up one of the limited places. Both
  // connects use the same nonce, so the key alone makes the conflict.
  auto contest = [&](const std::string& id) {
    EXPECT_TRUE(manager_.RequestConnect(a1_, id, "Phone", Req(id)).accepted) << id;
    EXPECT_TRUE(manager_.RequestConnect(stranger, id, "Intruder", Req(id, kNonce, "S")).busy);
  };
  // The clock stands still, so none of the windows for "D0" to "D15" lapses and all 16 places are
  // in use afterwards.
  for (size_t i = 0; i < kMaxContestedDevices; ++i) contest("D" + std::to_string(i));
  ASSERT_EQ(manager_.CurrentState(), State::kIdle);

  events_.clear();
  ASSERT_TRUE(manager_.RequestConnect(a1_, "E", "Phone E", Req("E")).accepted);
  // A seventeenth window finds no place. Ending the request without one would leave "E" open to
  // the stranger's next connect, so the request stays and the sender is just busy.
  EXPECT_TRUE(manager_.RequestConnect(stranger, "E", "Intruder", Req("E", kNonce, "S")).busy);
  ASSERT_EQ(Types(), std::vector<std::string>{"pending/awaiting approval"});
  EXPECT_EQ(manager_.Pending().match_code, Code("E"));
  // The surviving request can still be approved with its own code.
  EXPECT_FALSE(manager_.Approve("E", Code("E")).error);
  manager_.Disconnect("E");

  // Lapsed windows are dropped, which makes room again.
  clock_->Advance(kPendingLifetime + 1s);
  events_.clear();
  contest("F");
  // The rejection shows that "F" got a place: without one its request would have stayed pending,
  // as that of "E" did.
  ASSERT_EQ(Types(), (std::vector<std::string>{"pending/awaiting approval", "rejected/rejected"}));
  EXPECT_TRUE(manager_.RequestConnect(stranger, "F", "Intruder", Req("F", kNonce, "S")).busy);
  // "D0" was kept against this key before the clock moved; its window has lapsed, so the same
  // sender is accepted.
  EXPECT_TRUE(manager_.RequestConnect(stranger, "D0", "Intruder", Req("D0", kNonce, "S")).accepted);
}

TEST_F(ManagerTest, SecondPhoneIsBusyWhilePendingOrConnected) {
  manager_.RequestConnect(a1_, "A", "Phone A", Req("A"));
  // The approval at the end of the first round turns the pending request into a connection for the
  // second. In the second round it finds nothing to approve, and its result is not looked at.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "pending" : "connected");
    events_.clear();
    const uint64_t gen = manager_.Generation();
    ConnectResult r = manager_.RequestConnect(Addr("10.0.0.2:1"), "B", "B", Req("B"));
    EXPECT_TRUE(r.busy);
    EXPECT_FALSE(r.accepted);
    // A verified phone is held out only by a connected one (a pending request of
    // another device gives way to it).
    if (round == 1) {
      // Left out of the pending round because there it would end A's request and spoil the checks
      // that follow.
      EXPECT_TRUE(manager_.ConnectVerified(Addr("10.0.0.2:1"), "B", "B", Req("B")).busy);
    }
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(manager_.Generation(), gen);
    manager_.Approve("A", Code("A"));
  }
}

TEST_F(ManagerTest, ApproveOutcomes) {
  // A row without an error text expects success. The 60 and 61 second rows fix the limit: a
  // request exactly 60 seconds old can still be approved, one second more is too late. Changed
  // letter case or added blanks count as a wrong code, so the code is compared as given.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& code)> code;
    std::chrono::seconds wait;
    const char* error;
    const char* message;
  } cases[] = {
      {"right code", [](auto c) { return c; }, 0s, nullptr, "connected"},
      {"exactly 60 s", [](auto c) { return c; }, 60s, nullptr, "connected"},
      {"61 s", [](auto c) { return c; }, 61s, kMatchLockedOut, "pairing locked out"},
      {"upper case",
       [](auto c) {
         for (char& ch : c) ch = static_cast<char>(std::toupper(ch));
         return c;
       },
       0s, kMatchCodeMismatch, "incorrect match code"},
      {"blanks", [](auto c) { return " " + c + " "; }, 0s, kMatchCodeMismatch,
       "incorrect match code"},
      {"two digits", [](auto) { return std::string("42"); }, 0s, kMatchCodeMismatch,
       "incorrect match code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.Reset();
    events_.clear();
    ConnectResult cr = manager_.RequestConnect(a1_, "A", "Phone A", Req("A"));
    const uint64_t pending_gen = manager_.Generation();
    clock_->Advance(c.wait);
    ApproveResult r = manager_.Approve("A", c.code(cr.match_code));
    // Address and generation are filled in on failure too, so the caller can still answer the
    // phone whose request was refused.
    EXPECT_EQ(r.addr.ToString(), a1_.ToString());
    EXPECT_EQ(r.generation, pending_gen + 1);
    // The pending event and then one for the outcome. This holds for the 61 second row as well: a
    // lapsed request met by Approve raises a rejection, whereas one found by Pending() disappears
    // silently.
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1].message, c.message);
    EXPECT_EQ(events_[1].device_name, "Phone A");
    EXPECT_EQ(events_[1].session_gen, pending_gen + 1);
    if (c.error == nullptr) {
      EXPECT_FALSE(r.error);
      EXPECT_TRUE(manager_.IsManualCurrent("A", r.generation));
      EXPECT_TRUE(manager_.IsAuthorized(a1_, "A"));
    } else {
      EXPECT_TRUE(r.error.Is(c.error)) << r.error.message();
      EXPECT_EQ(events_[1].type, "rejected");
      EXPECT_EQ(manager_.CurrentState(), State::kIdle) << "the request is gone";
      // One wrong code uses up the request, so guessing on is not possible; even the right code
      // now needs a new connect.
      EXPECT_TRUE(manager_.Approve("A", cr.match_code).error);
    }
  }
}

TEST_F(ManagerTest, NothingToApproveOrReject) {
  // Being connected is not enough for an approval: without a recovery there is no request to act
  // on, the returned address stays invalid and the connection raises no event.
  ConnectA();
  ApproveResult a = manager_.Approve("A", "x");
  EXPECT_EQ(a.error.message(), "no pending connection for A");
  EXPECT_FALSE(a.addr.valid());
  EXPECT_EQ(manager_.Reject("Z").error.message(), "no pending connection for Z");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(manager_.ApproveTrusted("A").error.message(),
            "trusted approval requires verified identity proof");
}

TEST_F(ManagerTest, RejectPendingGoesIdleRejectRecoveryKeepsConnection) {
  manager_.RequestConnect(a1_, "A", "Phone A", Req("A"));
  RejectResult r = manager_.Reject("A");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.addr.ToString(), a1_.ToString());
  EXPECT_EQ(manager_.CurrentState(), State::kIdle);
  EXPECT_EQ(events_.back().type + "/" + events_.back().message, "rejected/rejected");

  const uint64_t gen = ConnectA();
  const UdpAddr a2 = Addr("192.168.1.5:7000");
  manager_.RequestConnect(a2, "A", "Phone A2", Req("A", "ffffffffffffffffffffffffffffffff"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].session_gen, gen) << "recovery keeps the generation";
  // While a recovery waits, the pending address is that of the new request and not the one the
  // phone is connected from.
  EXPECT_TRUE(manager_.IsPendingFrom(a2, "A"));
  EXPECT_FALSE(manager_.IsPendingFrom(a1_, "A"));
  r = manager_.Reject("A");
  // The refusal has to reach the recovery's address, since that is where the phone is waiting for
  // an answer.
  EXPECT_EQ(r.addr.ToString(), a2.ToString());
  EXPECT_TRUE(manager_.IsCurrent("A", gen));
  EXPECT_EQ(events_.back().device_name, "Phone A2");
  EXPECT_EQ(events_.back().session_gen, gen);
}

TEST_F(ManagerTest, RecoveryApprovalMovesTheSession) {
  const uint64_t gen = ConnectA();
  const std::string nonce2 = "ffffffffffffffffffffffffffffffff";
  const UdpAddr a2 = Addr("192.168.1.5:7000");
  ConnectResult cr = manager_.RequestConnect(a2, "A", "Phone A2", Req("A", nonce2));
  // The same request again only refreshes the recovery.
  EXPECT_EQ(manager_.RequestConnect(a2, "A", "Phone A2", Req("A", nonce2)).match_code,
            cr.match_code);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(manager_.Pending().match_code, cr.match_code);
  ApproveResult r = manager_.Approve("A", cr.match_code);
  ASSERT_FALSE(r.error);
  // Approving the recovery starts a new session generation, although the device stays the same.
  EXPECT_EQ(r.generation, gen + 1);
  EXPECT_EQ(r.addr.ToString(), a2.ToString());
  EXPECT_TRUE(manager_.IsManualCurrent("A", gen + 1));
  EXPECT_EQ(manager_.PairingIdentity("A", gen + 1).pairing_nonce, nonce2);
  // The identity is given out per generation, so a task still holding the old number cannot read
  // the key or nonce of the new session.
  EXPECT_FALSE(manager_.PairingIdentity("A", gen).ok);
}

TEST_F(ManagerTest, RecoveryWrongOrLateCodeKeepsConnection) {
  // The first round sends a wrong code in time, the second the right code one second too late.
  for (auto wait : {0s, 61s}) {
    const uint64_t gen = ConnectA();
    ConnectResult cr = manager_.RequestConnect(a1_, "A", "A2", Req("A", std::string(32, 'e')));
    clock_->Advance(wait);
    ApproveResult r = manager_.Approve("A", wait == 0s ? "wrong" : cr.match_code);
    EXPECT_TRUE(r.error.Is(wait == 0s ? kMatchCodeMismatch : kMatchLockedOut));
    // The generation is still that of the connection. Failing to approve a pending request would
    // have moved it by one.
    EXPECT_EQ(r.generation, gen);
    EXPECT_TRUE(manager_.IsCurrent("A", gen));
    EXPECT_FALSE(manager_.Pending().found);
    // Returns to idle so that ConnectA() can open a fresh request in the next round.
    manager_.Disconnect("A");
  }
}

TEST_F(ManagerTest, DisconnectWithLiveRecoveryBecomesPending) {
  ConnectA();
  ConnectResult cr = manager_.RequestConnect(Addr("192.168.1.5:7000"), "A", "Phone A2",
                                             Req("A", std::string(32, 'e')));
  events_.clear();
  manager_.Disconnect("A");
  ASSERT_EQ(Types(),
            (std::vector<std::string>{"disconnected/disconnected", "pending/awaiting approval"}));
  // Both events carry one generation: the disconnect and the recovery's change into a pending
  // request are a single step.
  EXPECT_EQ(events_[0].session_gen, events_[1].session_gen);
  // The code is carried over, so a user who already has it on screen can go on and approve it.
  EXPECT_EQ(events_[1].match_code, cr.match_code);
  PendingInfo p = manager_.Pending();
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.match_code, cr.match_code);
  EXPECT_EQ(p.device_name, "Phone A2");
  EXPECT_FALSE(manager_.Approve("A", cr.match_code).error);
}

TEST_F(ManagerTest, ResetAndExpiryAreSilent) {
  manager_.RequestConnect(a1_, "A", "Phone A", Req("A"));
  events_.clear();
  const uint64_t gen = manager_.Generation();
  manager_.Reset();
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(manager_.Pending().found);
  // Reset raises no event, so the generation is how a running task notices that its session ended.
  EXPECT_EQ(manager_.Generation(), gen + 1);

  manager_.RequestConnect(a1_, "A", "Phone A", Req("A"));
  events_.clear();
  clock_->Advance(61s);
  EXPECT_FALSE(manager_.Pending().found);
  EXPECT_TRUE(events_.empty());
  // Read after Pending() has met the lapsed request, which by then is cleared.
  EXPECT_EQ(manager_.CurrentState(), State::kIdle);
}

TEST_F(ManagerTest, VerifiedConnectionIsNotManual) {
  VerifiedResult v = manager_.ConnectVerified(a1_, "A", "Phone A", Req("A"));
  ASSERT_TRUE(v.accepted);
  EXPECT_TRUE(manager_.IsCurrent("A", v.generation));
  // A session counts as manual when a user approved its code; this one came from a verified
  // identity, so it is current but not manual.
  EXPECT_FALSE(manager_.IsManualCurrent("A", v.generation));
  EXPECT_EQ(Types(), std::vector<std::string>{"connected/verified"});
  // A duplicate needs the same device, address and nonce. The next two checks change the nonce and
  // then just the port, and either is enough to make it a new connect.
  EXPECT_TRUE(manager_.IsDuplicateConnect(a1_, "A", kNonce));
  EXPECT_FALSE(manager_.IsDuplicateConnect(a1_, "A", ""));
  EXPECT_FALSE(manager_.IsDuplicateConnect(Addr("192.168.1.5:1"), "A", kNonce));
  Endpoint ep = manager_.ClientEndpoint();
  EXPECT_TRUE(ep.found);
  EXPECT_EQ(ep.device_id, "A");
}

TEST_F(ManagerTest, IncompatibleKeepsState) {
  ConnectRequirements req = Req("A");
  manager_.NotifyIncompatible("A", "Phone A", "client", "too old", req);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].type, "incompatible");
  EXPECT_EQ(events_[0].which, "client");
  EXPECT_EQ(events_[0].message, "too old");
  EXPECT_EQ(events_[0].match_code, "");
  // Still the initial value: reporting an incompatible phone opens no request and so takes no
  // generation.
  EXPECT_EQ(events_[0].session_gen, 0u);
  EXPECT_EQ(manager_.CurrentState(), State::kIdle);
}

TEST_F(ManagerTest, ListenersRunOutsideTheLockInOrder) {
  std::vector<std::string> order;
  // A listener that calls back into the manager: its own event comes after the current one.
  ListenerId id = manager_.OnEvent([&](Event e) {
    order.push_back("second:" + e.type);
    // This works because listeners run without the manager's lock; if it were held here, the call
    // would block on itself. The event it causes is queued and delivered before Approve() below
    // returns, so the phone is already gone by then.
    if (e.type == "connected") manager_.Disconnect("A");
  });
  manager_.RequestConnect(a1_, "A", "Phone A", Req("A"));
  manager_.Approve("A", Code("A"));
  EXPECT_EQ(Types(), (std::vector<std::string>{"pending/awaiting approval", "connected/connected",
                                               "disconnected/disconnected"}));
  EXPECT_EQ(order, (std::vector<std::string>{"second:pending", "second:connected",
                                             "second:disconnected"}));
  // Also ends the listener's use of "order", a local that is destroyed before the fixture's
  // manager.
  manager_.RemoveListener(id);
  manager_.RequestConnect(a1_, "A", "Phone A", Req("A"));
  EXPECT_EQ(order.size(), 3u) << "a removed listener is not called";
  // Three events from before plus the new pending one: removing one listener leaves the fixture's
  // own in place.
  EXPECT_EQ(events_.size(), 4u);
}

}  // namespace
}  // namespace padwire::session
