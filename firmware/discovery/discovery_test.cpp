/*
 * Checks how TXT records are built and encoded, how Avahi error codes become messages, and how
 * RegisterService and Advertiser treat success, failure and shutdown. Most cases run against
 * FakeSystem, whose factory hands RegisterService a publisher that answers on cue and records what
 * it was given. Recorder stands one level higher: it notes what Advertiser asks for, then passes
 * the call on to RegisterService with its own FakeSystem. The withdrawn counter ties the cases
 * together, since it shows whether a registration was released exactly once. One test leaves the
 * factory null and points D-Bus at a missing socket instead.
 */
#include "firmware/discovery/discovery.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <avahi-common/error.h>

#include "firmware/compat/compat.h"

namespace padwire::discovery {
namespace {

using namespace std::chrono_literals;

// Ends inside the parenthesis on purpose: each expected text appends the numeric code and the
// closing bracket, as in "-26)".
const std::string kDaemonText =
    "avahi-daemon is not running or cannot be reached. Start avahi-daemon, then start the "
    "service again (Bonjour (Avahi) daemon unreachable: ";
const char* kNotConfirmed =
    "Bonjour (Avahi) did not confirm publication. Check that avahi-daemon is running and start "
    "the service again";

// Restores the process-wide host version after a test changes it.
class HostVersionGuard {
 public:
  // Resetting in the destructor also covers a failed ASSERT, which returns from the test early.
  ~HostVersionGuard() { compat::SetHostVersion(""); }
};

TEST(TxtTest, Records) {
  HostVersionGuard guard;
  compat::SetHostVersion("2.0.1");
  std::vector<std::string> want = {"app=tellivo",      "proto=6",         "fw=1.5.0",
                                   "host=2.0.1",       "min_client=1.5.0", "rec_client=1.5.0"};
  EXPECT_EQ(TxtRecords(), want);
}

TEST(TxtTest, Encode) {
  struct Case {
    std::vector<std::string> records;
    std::string data;   // when ok
    const char* error;  // "" for ok
  };
  // Each record is one length byte followed by its bytes, so "a=b" becomes 03 and three
  // characters. The literal is split after \x03 because the hex escape would otherwise swallow the
  // "a". The third case passes a length of 3 because its last byte is a zero, which would end a
  // plain C string.
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{"a=b"}, std::string("\x03" "a=b"), ""},
      {{"x", ""}, std::string("\x01x\x00", 3), ""},
      {{std::string(255, 'h')}, std::string(1, '\xff') + std::string(255, 'h'), ""},
      {{"ok", std::string(256, 'h')}, "", "Bonjour TXT entry exceeds 255 bytes"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = EncodeTXT(cases[i].records);
    if (*cases[i].error == '\0') {
      ASSERT_TRUE(got.ok()) << i << ": " << got.error().message();
      EXPECT_EQ(*got, cases[i].data) << i;
    } else {
      ASSERT_FALSE(got.ok()) << i;
      EXPECT_EQ(got.error().message(), cases[i].error) << i;
    }
  }
  // 257 records of 1 + 254 bytes fill the 65535 bytes exactly; one more byte is too many.
  std::vector<std::string> full(257, std::string(254, 'z'));
  auto at_limit = EncodeTXT(full);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->size(), 65535u);
  // An empty record still costs its length byte, so the total becomes 65535 + 1 = 65536.
  full.push_back("");
  EXPECT_EQ(EncodeTXT(full).error().message(), "Bonjour TXT data exceeds 65535 bytes");
}

TEST(BonjourErrorTest, Texts) {
  // Two different codes share the long daemon text; the others get only their number.
  EXPECT_EQ(BonjourError(AVAHI_ERR_NO_DAEMON).message(), kDaemonText + "-26)");
  EXPECT_EQ(BonjourError(AVAHI_ERR_DISCONNECTED).message(), kDaemonText + "-23)");
  EXPECT_EQ(BonjourError(AVAHI_ERR_COLLISION).message(), "Bonjour (Avahi) error -8");
  EXPECT_EQ(BonjourError(-12).message(), "Bonjour (Avahi) error -12");
}

// A publisher that answers as the test tells it.
struct FakeSystem {
  // kConfirm and kError report from inside Begin, on the caller's thread, while kConfirmLater
  // reports from a second thread. With kError, Begin itself still returns 0; with kRefuse it
  // returns the code and never reports.
  enum class Answer { kConfirm, kConfirmLater, kError, kSilence, kRefuse };
  Answer answer = Answer::kConfirm;
  int code = 0;
  std::atomic<int> begun{0};
  std::atomic<int> withdrawn{0};
  std::string last_name, last_type, last_txt;
  uint16_t last_port = 0;
  // Copy of the callback from the latest Begin, kept so that a test can deliver further results
  // after registration has finished.
  std::function<void(int)> report;

  std::function<std::unique_ptr<Publisher>()> Factory() {
    // The factory and its publishers hold a bare pointer to this object, so it must outlive every
    // registration made through it.
    return [this] { return std::make_unique<Fake>(this); };
  }
  // How long RegisterService waits for the answer: short only where none ever comes; a
  // loaded machine may take long to run the result thread of a late confirmation.
  std::chrono::milliseconds ConfirmWait() const {
    return answer == Answer::kSilence ? std::chrono::milliseconds(30)
                                      : std::chrono::milliseconds(15000);
  }

  class Fake : public Publisher {
   public:
    explicit Fake(FakeSystem* sys) : sys_(sys) {}
    ~Fake() override { Withdraw(); }
    int Begin(const std::string& name, const std::string& type, uint16_t port,
              const std::string& txt, Report report) override {
      sys_->begun++;
      sys_->last_name = name;
      sys_->last_type = type;
      sys_->last_port = port;
      sys_->last_txt = txt;
      sys_->report = report;
      switch (sys_->answer) {
        case Answer::kConfirm:
          report(0);
          break;
        case Answer::kConfirmLater:
          // The callback is captured by value because the parameter is gone once Begin returns.
          later_ = std::thread([report] {
            std::this_thread::sleep_for(5ms);
            report(0);
          });
          break;
        case Answer::kError:
          report(sys_->code);
          break;
        case Answer::kSilence:
          break;
        case Answer::kRefuse:
          return sys_->code;
      }
      return 0;
    }
    void Withdraw() override {
      // Joining comes first so that the late report has finished before Withdraw returns.
      // Destroying a thread that is still joinable would also terminate the process.
      if (later_.joinable()) later_.join();
      // An explicit withdrawal followed by the destructor counts once, so the counter gives the
      // number of publishers withdrawn, not the number of calls.
      if (!withdrawn_) {
        withdrawn_ = true;
        sys_->withdrawn++;
      }
    }

   private:
    FakeSystem* sys_;
    std::thread later_;
    bool withdrawn_ = false;
  };
};

TEST(RegisterServiceTest, Outcomes) {
  struct Case {
    const char* label;
    FakeSystem::Answer answer;
    int code;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"confirmed", FakeSystem::Answer::kConfirm, 0, ""},
      {"confirmed from the result thread", FakeSystem::Answer::kConfirmLater, 0, ""},
      {"error result", FakeSystem::Answer::kError, AVAHI_ERR_INVALID_SERVICE_NAME,
       "Bonjour (Avahi) error -10"},
      {"no confirmation", FakeSystem::Answer::kSilence, 0, kNotConfirmed},
      {"daemon unreachable", FakeSystem::Answer::kRefuse, AVAHI_ERR_NO_DAEMON,
       kDaemonText + "-26)"},
      {"refused", FakeSystem::Answer::kRefuse, AVAHI_ERR_ACCESS_DENIED, "Bonjour (Avahi) error -20"},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.answer = c.answer;
    sys.code = c.code;
    RegisterOptions options{sys.Factory(), sys.ConfirmWait()};
    auto got = RegisterService("desk", 55555, {"app=tellivo"}, options);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message();
      EXPECT_EQ(sys.withdrawn.load(), 0) << c.label;
      EXPECT_TRUE(got->addresses.empty());
      got->registration->Shutdown();
      // The second Shutdown must change nothing: the count checked below stays at 1.
      got->registration->Shutdown();
      EXPECT_EQ(sys.withdrawn.load(), 1) << c.label;
    } else {
      ASSERT_FALSE(got.ok()) << c.label;
      EXPECT_EQ(got.error().message(), c.error) << c.label;
      EXPECT_EQ(sys.withdrawn.load(), 1) << c.label << ": a failed registration is withdrawn";
    }
    EXPECT_EQ(sys.last_name, "desk");
    EXPECT_EQ(sys.last_type, "_tellivo._udp");
    EXPECT_EQ(sys.last_port, 55555);
    // 0x0b is 11, the length of "app=tellivo".
    EXPECT_EQ(sys.last_txt, std::string("\x0b" "app=tellivo"));
  }
}

TEST(RegisterServiceTest, BadInputNeverReachesTheSystem) {
  FakeSystem sys;
  RegisterOptions options{sys.Factory(), sys.ConfirmWait()};
  EXPECT_EQ(RegisterService("d", 0, {}, options).error().message(), "invalid Bonjour port: 0");
  EXPECT_EQ(RegisterService("d", 65536, {}, options).error().message(),
            "invalid Bonjour port: 65536");
  // Port 1 is valid, so this call gets past the port check and fails on the 256-byte record.
  EXPECT_EQ(RegisterService("d", 1, {std::string(256, 'x')}, options).error().message(),
            "Bonjour TXT entry exceeds 255 bytes");
  EXPECT_EQ(sys.begun.load(), 0);
}

TEST(RegisterServiceTest, LateResultsAfterConfirmationAreHarmless) {
  FakeSystem sys;
  // kConfirm is the default answer and arrives inside Begin, so the one-second wait is not used
  // up.
  auto got = RegisterService("d", 9, {}, RegisterOptions{sys.Factory(), 1s});
  ASSERT_TRUE(got.ok());
  sys.report(0);
  sys.report(AVAHI_ERR_DISCONNECTED);  // logged once, then reporting ends
  sys.report(AVAHI_ERR_FAILURE);
  got->registration->Shutdown();
  EXPECT_EQ(sys.withdrawn.load(), 1);
}

TEST(AvahiPublisherTest, UnreachableBusSaysTheDaemonMustRun) {
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old ? old : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/padwire-test-bus", 1);
  auto got = RegisterService("d", 55555, TxtRecords(), RegisterOptions{nullptr, 2s});
  // The environment is restored before the assertions, since a failed ASSERT would return and
  // leave the bad address to later tests. A variable that was unset is removed again, not set to
  // an empty string.
  if (old) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ASSERT_FALSE(got.ok());
  // rfind with position 0 tests for a prefix; the error code that follows is left open.
  EXPECT_EQ(got.error().message().rfind(kDaemonText, 0), 0u) << got.error().message();
}

// Registrations made by the advertiser under test.
struct Recorder {
  struct Call {
    std::string name;
    int port;
    std::vector<std::string> txt;
  };
  std::vector<Call> calls;
  FakeSystem sys;

  RegisterFunc Func() {
    return [this](const std::string& name, int port, const std::vector<std::string>& txt) {
      // Recorded before registering, so failed attempts are counted too.
      calls.push_back({name, port, txt});
      // The options are built anew for each call, so a change to sys.answer takes effect, with its
      // matching wait, at the next registration.
      return RegisterService(name, port, txt, RegisterOptions{sys.Factory(), sys.ConfirmWait()});
    };
  }
};

TEST(AdvertiserTest, StartChecksAndNames) {
  Recorder rec;
  Advertiser adv(rec.Func());
  // The wording "discovery port" differs from RegisterService's "Bonjour port": Advertiser refuses
  // the value itself, and the register function is not called.
  EXPECT_EQ(adv.Start("desk", 0).message(), "invalid discovery port: 0");
  EXPECT_EQ(adv.Start("desk", 70000).message(), "invalid discovery port: 70000");
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_FALSE(adv.Running());

  // An empty name falls back to "Tellivo".
  ASSERT_TRUE(adv.Start("", 55555).ok());
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].name, "Tellivo");
  EXPECT_EQ(rec.calls[0].txt, TxtRecords());
  EXPECT_TRUE(adv.Running());

  // A second Start replaces the registration.
  ASSERT_TRUE(adv.Start("desk", 50000).ok());
  EXPECT_EQ(rec.sys.withdrawn.load(), 1);
  EXPECT_EQ(adv.Name(), "desk");
  EXPECT_EQ(adv.Port(), 50000);
}

TEST(AdvertiserTest, FailuresAreWrappedAndLeaveItStopped) {
  HostVersionGuard guard;
  Recorder rec;
  Advertiser adv(rec.Func());
  // "host=" plus 300 digits makes a 305-byte record, over the limit of 255, so encoding fails
  // before a publisher is begun.
  compat::SetHostVersion(std::string(300, '9'));
  Error err = adv.Start("desk", 55555);
  EXPECT_EQ(err.message(), "mdns register: Bonjour TXT entry exceeds 255 bytes");
  // The prefix changes the message, yet the wrapped cause can still be matched.
  EXPECT_TRUE(err.Is("Bonjour TXT entry exceeds 255 bytes"));
  EXPECT_FALSE(adv.Running());

  compat::SetHostVersion("");
  rec.sys.answer = FakeSystem::Answer::kSilence;
  EXPECT_EQ(adv.Start("desk", 55555).message(), std::string("mdns register: ") + kNotConfirmed);
  EXPECT_FALSE(adv.Running());
}

TEST(AdvertiserTest, RefreshAndStop) {
  HostVersionGuard guard;
  Recorder rec;
  Advertiser adv(rec.Func());
  ASSERT_TRUE(adv.Refresh().ok());  // not advertising: nothing is registered
  EXPECT_TRUE(rec.calls.empty());

  ASSERT_TRUE(adv.Start("desk", 55555).ok());
  compat::SetHostVersion("3.1.0");
  ASSERT_TRUE(adv.Refresh().ok());
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[1].name, "desk");
  EXPECT_EQ(rec.calls[1].port, 55555);
  // Index 3 is the host record in the order that TxtTest.Records fixes.
  EXPECT_EQ(rec.calls[1].txt[3], "host=3.1.0");
  EXPECT_EQ(rec.sys.withdrawn.load(), 1);  // the old record was withdrawn first

  adv.Stop();
  EXPECT_FALSE(adv.Running());
  EXPECT_EQ(rec.sys.withdrawn.load(), 2);
  adv.Stop();
  EXPECT_EQ(rec.sys.withdrawn.load(), 2);
  // Stop also ends refreshing: the call succeeds but must not bring the registration back.
  ASSERT_TRUE(adv.Refresh().ok());
  EXPECT_EQ(rec.calls.size(), 2u);
}

}  // namespace
}  // namespace padwire::discovery
