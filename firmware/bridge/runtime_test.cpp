/*
 * Drives Runtime through its public calls with real servers on local UDP ports, while a fake
 * registration function stands in for the system's mDNS service. The fixture gives each test a new
 * runtime, a free port and its own temporary folder, which a test must pass to SetDataPath before
 * files are read or written there. Results are read from the status word, the stored settings, the
 * running server, the files on disk and captured log lines. The last two tests cover threads that
 * start and stop the service at the same time.
 */
#include "firmware/bridge/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "firmware/base/atomic_file.h"
#include "firmware/base/failing_writes.h"
#include "firmware/base/wait_until.h"
#include "firmware/bridge/log_capture_test_util.h"
#include "firmware/core/native/pointer/pointer_fake.h"
#include "firmware/transport/udp_socket.h"

namespace padwire::bridge {
namespace {

using testutil::WaitUntil;

// Listening on port 0 lets the system choose a free port. The probe is closed before returning so
// that the runtime can bind the same number; nothing reserves it in between.
int FreePort() {
  auto probe = transport::UdpSocket::Listen(0);
  EXPECT_TRUE(probe.ok());
  int port = (*probe)->LocalPort();
  (*probe)->Close();
  return port;
}

class FakeRegistration : public discovery::Registration {
 public:
  void Shutdown() override {}
};

// Counts the registration attempts, including refused ones, and either fails with "refused" or
// hands back an object whose shutdown does nothing. The counter is held by pointer, so it must
// outlive the runtime that uses the function.
discovery::RegisterFunc FakeRegister(std::atomic<int>* count, bool fail = false) {
  return [count, fail](const std::string&, int,
                       const std::vector<std::string>&) -> Result<discovery::Registered> {
    ++*count;
    if (fail) return Error("refused");
    discovery::Registered r;
    r.registration = std::make_unique<FakeRegistration>();
    return r;
  };
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders. Leftovers from an earlier run with the same id are removed next.
    dir_ = std::filesystem::temp_directory_path() /
           ("runtime_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    RuntimeOptions options;
    options.register_service = FakeRegister(&registrations_);
    rt_ = std::make_unique<Runtime>(std::move(options));
    port_ = FreePort();
  }
  void TearDown() override {
    // The runtime goes first because its destructor stops the server and the file log, which may
    // still use the folder.
    rt_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string PolicyFile() const { return (dir_ / "polling-policy.json").string(); }

  // A phone pending approval, through the shared session manager.
  std::string RequestFrom(const std::string& device) {
    // Asks the session manager directly, so no datagram is sent and no running server is needed.
    // The returned match code is what Approve expects for this device.
    session::ConnectRequirements req;
    req.device_id = device;
    req.pairing_nonce = std::string(32, 'b');
    auto res = rt_->sessions()->RequestConnect(*transport::UdpAddr::Parse("127.0.0.1:40100"),
                                               device, "Phone " + device, req);
    EXPECT_TRUE(res.accepted);
    return res.match_code;
  }

  std::filesystem::path dir_;
  // Declared before rt_ and therefore destroyed after it, because the runtime's registration
  // function points at this counter.
  std::atomic<int> registrations_{0};
  std::unique_ptr<Runtime> rt_;
  int port_ = 0;
};

// Expected values are sums of the status bits: 1 for the UDP service, 2 for the advertisement and
// 4 for a connected session.
TEST_F(RuntimeTest, StatusBitsFollowServiceAdvertisementAndSession) {
  EXPECT_EQ(rt_->Status(), 0);
  ASSERT_TRUE(rt_->StartUDP(port_, false).ok());
  EXPECT_EQ(rt_->Status(), 1);
  ASSERT_TRUE(rt_->StartMulticast(port_).ok());
  EXPECT_EQ(rt_->Status(), 3);
  std::string code = RequestFrom("p1");
  // A request that only waits for approval does not set the connected bit; approving it takes the
  // value from 3 to 7.
  EXPECT_EQ(rt_->Status(), 3);
  ASSERT_TRUE(rt_->Approve("p1", code).ok());
  EXPECT_EQ(rt_->Status(), 7);
  ASSERT_TRUE(rt_->StopUDP().ok());
  EXPECT_EQ(rt_->Status(), 0);  // advertisement, service and session end together
  // Advertising does not depend on the UDP service, so only bit 2 is set here.
  ASSERT_TRUE(rt_->StartMulticast(0).ok());
  EXPECT_EQ(rt_->Status(), 2);
  rt_->StopDiscovery();
  EXPECT_EQ(rt_->Status(), 0);
}

TEST_F(RuntimeTest, FailedAdvertisementLeavesBitClear) {
  std::atomic<int> count{0};
  RuntimeOptions options;
  options.register_service = FakeRegister(&count, /*fail=*/true);
  Runtime rt(std::move(options));
  testutil::StderrCapture capture;
  // Port 0 is replaced by the default before it is logged and advertised, hence 55555 in the
  // expected line.
  Error err = rt.StartMulticast(0);
  std::string log = capture.Text();
  EXPECT_EQ(err.message(), "mdns register: refused");
  EXPECT_NE(log.find("[discovery] starting mDNS advertisement on port 55555"), std::string::npos);
  EXPECT_NE(log.find("[discovery] mDNS advertisement start failed: mdns register: refused"),
            std::string::npos);
  EXPECT_EQ(rt.Status(), 0);
  // The runtime has no port check of its own for discovery; this error comes back from the
  // advertiser.
  EXPECT_EQ(rt.StartMulticast(70000).message(), "invalid discovery port: 70000");
}

TEST_F(RuntimeTest, StartRulesAndServerOnlyCalls) {
  EXPECT_EQ(rt_->CertFingerprint(), "");
  EXPECT_EQ(rt_->PollDiagnostics(), "{}");
  // Each of these calls needs a server and must report its absence the same way, without looking
  // at the arguments.
  for (const char* name : {"approve", "trusted", "reject", "reload"}) {
    Error err = std::string(name) == "approve"   ? rt_->Approve("x", "y")
                : std::string(name) == "trusted" ? rt_->ApproveTrusted("x")
                : std::string(name) == "reject"  ? rt_->Reject("x")
                                                 : rt_->ReloadPlugins();
    EXPECT_EQ(err.message(), "server not running") << name;
  }
  rt_->DropClient("x");  // nothing while stopped

  // The values lie just below the range, just above it and well beyond it. 0 is left out because
  // it selects the default port.
  for (int bad : {-1, 65536, 70000}) {
    Error err = rt_->StartUDP(bad, false);
    EXPECT_EQ(err.message(),
              Sprintf("invalid udp port: %d (must be 1-65535, or 0 for 55555)", bad));
    EXPECT_EQ(rt_->Status(), 0);
  }
  ASSERT_TRUE(rt_->StartUDP(port_, false).ok());
  EXPECT_EQ(rt_->StartUDP(port_, false).message(), "udp already running");
  // A server that runs but has no polls to report gives the same empty object as a stopped one.
  EXPECT_EQ(rt_->PollDiagnostics(), "{}");
  EXPECT_TRUE(rt_->ReloadPlugins().ok());
  EXPECT_EQ(rt_->Approve("nobody", "x").message(), "no pending connection for nobody");
  ASSERT_TRUE(rt_->StopUDP().ok());
  // The second stop finds no server and still succeeds.
  EXPECT_TRUE(rt_->StopUDP().ok());
}

// The backends given for testing reach the built-in capabilities of the next start, and
// each start takes the ones set at that moment.
TEST_F(RuntimeTest, BackendsForTestingServeTheNextStart) {
  namespace pt = core::native::pointer;
  // Sends one pointer move through the running server's capabilities. The grant is made on each
  // call because the server may be a new one that knows nothing of earlier grants.
  auto move_once = [&] {
    auto srv = rt_->CurrentServer();
    if (!srv) return Error("no server");
    if (auto st = srv->Capabilities()->Grant("phone:t", {"core.pointer.control"})) {
      return st->ToError();
    }
    auto r =
        srv->Capabilities()->Call(Deadline::After(std::chrono::seconds(3)), "phone:t",
                                  "core.pointer", "move", R"({"dx":1,"dy":2,"sensitivity":1})");
    return r.ok() ? Error() : r.error().ToError();
  };
  auto first = std::make_shared<pt::RecordingInjector>();
  auto second = std::make_shared<pt::RecordingInjector>();

  core::Backends backends;
  backends.pointer = first;
  rt_->SetBackendsForTesting(backends);
  ASSERT_TRUE(rt_->StartUDP(port_, false).ok());
  {
    Error err = move_once();
    ASSERT_FALSE(err) << err.message();
  }
  backends.pointer = second;
  // StartUDP handed the earlier backends to the server when it was created, so the next move still
  // reaches first.
  rt_->SetBackendsForTesting(backends);  // only for the next start
  {
    Error err = move_once();
    ASSERT_FALSE(err) << err.message();
  }
  ASSERT_TRUE(rt_->StopUDP().ok());
  // Both moves made during the first run went to the first injector: one before the switch and one
  // after it.
  EXPECT_EQ(first->gestures().size(), 2u);
  EXPECT_TRUE(second->gestures().empty());

  ASSERT_TRUE(rt_->StartUDP(port_, false).ok());
  {
    Error err = move_once();
    ASSERT_FALSE(err) << err.message();
  }
  ASSERT_TRUE(rt_->StopUDP().ok());
  // The count of the first injector stays at 2, which shows that the restarted server uses only
  // the second one.
  EXPECT_EQ(first->gestures().size(), 2u);
  ASSERT_EQ(second->gestures().size(), 1u);
  EXPECT_EQ(second->gestures()[0], (pt::Gesture{"move", 1, 2}));
}

TEST_F(RuntimeTest, StartFailureLeavesTheRuntimeStopped) {
  // Occupies the port so that the server cannot bind it.
  auto holder = transport::UdpSocket::Listen(static_cast<uint16_t>(port_));
  ASSERT_TRUE(holder.ok());
  testutil::StderrCapture capture;
  Error err = rt_->StartUDP(port_, false);
  std::string log = capture.Text();
  EXPECT_FALSE(err.ok());
  EXPECT_NE(log.find("[bridge] UDP server startup failed: "), std::string::npos);
  EXPECT_EQ(rt_->Status(), 0);
  (*holder)->Close();
  // Once the port is free the same runtime can start, so the failed attempt left no server behind
  // that would answer "udp already running".
  EXPECT_TRUE(rt_->StartUDP(port_, false).ok());
}

TEST_F(RuntimeTest, TrustedIdTextRules) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Spaces, tabs and line breaks around an id are trimmed and empty parts are dropped, so " , "
  // style gaps never become ids.
  const Case cases[] = {
      {"  a , b ,, ", {"a", "b"}},    {"", {}}, {" \t ", {}}, {",,,", {}}, {"one", {"one"}},
      {"x,\ty\n,z", {"x", "y", "z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTrustedIds(c.text), c.want) << c.text;
    rt_->SetTrustedClients(c.text);
    EXPECT_EQ(rt_->TrustedIds(), c.want) << c.text;
  }
}

TEST_F(RuntimeTest, PolicyIsValidatedSavedAndApplied) {
  rt_->SetDataPath(dir_.string());
  // 40 is below the lower limit of 50 ms. Validation comes before storing and saving, so neither
  // the file nor the current policy may change.
  Error err = rt_->SetPollingPolicy(40, 1000, 15000);
  EXPECT_EQ(err.message(), "high polling interval must be 50\u20132000 ms");
  EXPECT_FALSE(std::filesystem::exists(PolicyFile()));
  EXPECT_EQ(rt_->CurrentPolicy(), poll::DefaultPolicy());

  ASSERT_TRUE(rt_->SetPollingPolicy(100, 200, 3000).ok());
  auto saved = ReadFile(PolicyFile());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, R"({"high_ms":100,"normal_ms":200,"low_ms":3000})");
  struct stat st {};
  ASSERT_EQ(stat(PolicyFile().c_str(), &st), 0);
  // The file must be open to its owner only, and so must the folder that saving creates.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(rt_->StartUDP(port_, false).ok());
  auto settings = rt_->CurrentServer()->Settings();
  EXPECT_EQ(settings.mode, "basic");
  EXPECT_EQ(settings.high_ms, 100);
  // Changing the policy while the server runs must reach its settings at once, without a restart.
  ASSERT_TRUE(rt_->SetPollingPolicy(150, 300, 4000).ok());
  settings = rt_->CurrentServer()->Settings();
  EXPECT_EQ(settings.mode, "advanced");
  EXPECT_EQ(settings.low_ms, 4000);
}

// Every start reads the policy file. At the next start a file that does not parse or
// validate is ignored: the policy the previous start read stays.
TEST_F(RuntimeTest, PolicyFileAtStart) {
  // Valid but meant to differ from the default policy, so that falling back to defaults cannot be
  // mistaken for keeping the earlier policy.
  const poll::Policy previous{60, 600, 6000};
  struct Case {
    std::string content;
    poll::Policy want;
  };
  // Covers a valid file, one that parses but fails validation, text that is not JSON, a wrong
  // value type, a missing key, a wrong top-level type, and valid numbers next to an array nested
  // 30000 deep.
  const Case cases[] = {
      {R"({"high_ms":70,"normal_ms":700,"low_ms":7000})", {70, 700, 7000}},
      {R"({"high_ms":100,"normal_ms":50,"low_ms":15000})", previous},
      {"not json", previous},
      {R"({"high_ms":"70","normal_ms":700,"low_ms":7000})", previous},
      {R"({"normal_ms":700,"low_ms":7000})", previous},
      {R"([1,2,3])", previous},
      {R"({"high_ms":70,"normal_ms":700,"low_ms":7000,"x":)" + std::string(30000, '[') +
           std::string(30000, ']') + "}",
       previous},
  };
  std::filesystem::create_directories(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    RuntimeOptions options;
    options.register_service = FakeRegister(&registrations_);
    // A new runtime for each case keeps the policy read in one case from showing up in the next.
    Runtime rt(std::move(options));
    rt.SetDataPath(dir_.string());
    // The first start loads this policy into memory. The file is then replaced while the service
    // is stopped, so the second start has to choose between the new content and what it already
    // holds.
    ASSERT_TRUE(WriteFileAtomic(PolicyFile(), poll::PolicyToJson(previous).dump()).ok());
    testutil::StderrCapture capture;
    ASSERT_TRUE(rt.StartUDP(port_, false).ok());
    ASSERT_EQ(rt.CurrentPolicy(), previous);
    ASSERT_TRUE(rt.StopUDP().ok());

    ASSERT_TRUE(WriteFileAtomic(PolicyFile(), c.content).ok());
    ASSERT_TRUE(rt.StartUDP(port_, false).ok());
    capture.Text();
    EXPECT_EQ(rt.CurrentPolicy(), c.want);
    // Compares the running server too, since it receives its own copy of the policy at the start.
    EXPECT_EQ(rt.CurrentServer()->Settings().normal_ms, c.want.normal_ms);
    ASSERT_TRUE(rt.StopUDP().ok());
  }
}

TEST_F(RuntimeTest, NoDataPathNeitherReadsNorWritesThePolicy) {
  ASSERT_TRUE(rt_->SetPollingPolicy(100, 200, 3000).ok());
  EXPECT_EQ(rt_->CurrentPolicy(), (poll::Policy{100, 200, 3000}));
  // With an empty data path a save could only land in the working directory, so that is where the
  // test looks.
  EXPECT_FALSE(std::filesystem::exists("polling-policy.json"));
}

TEST_F(RuntimeTest, SavingIntoAnUnusableFolderIsOnlyLogged) {
  std::filesystem::create_directories(dir_);
  std::string file_as_dir = (dir_ / "plain-file").string();
  // An ordinary file used as a parent folder makes creating "sub" fail, whatever rights the test
  // runs with.
  std::ofstream(file_as_dir) << "x";
  rt_->SetDataPath(file_as_dir + "/sub");
  testutil::StderrCapture capture;
  // The call still succeeds: the policy counts as set once it is validated and stored, and saving
  // it is a side step.
  EXPECT_TRUE(rt_->SetPollingPolicy(100, 200, 3000).ok());
  EXPECT_NE(capture.Text().find("[bridge] create settings directory: "), std::string::npos);
  EXPECT_EQ(rt_->CurrentPolicy(), (poll::Policy{100, 200, 3000}));
}

// The running server takes a new policy even when its file cannot be written; the
// failure is logged with the step that failed and the file keeps the policy it held.
TEST_F(RuntimeTest, PolicyFileWriteFailureWhileRunningIsOnlyLogged) {
  rt_->SetDataPath(dir_.string());
  ASSERT_TRUE(rt_->SetPollingPolicy(100, 200, 3000).ok());
  const std::string before = *ReadFile(PolicyFile());
  ASSERT_TRUE(rt_->StartUDP(port_, false).ok());
  // Saving writes to this companion file before renaming it over the real one, so blocking either
  // step gives a different failure.
  const std::string tmp = PolicyFile() + ".tmp";
  struct Case {
    const char* what;
    std::function<std::shared_ptr<void>()> fail;  // the failure lasts while this is held
    const char* want;
    const char* not_want;
  } cases[] = {
      {"temporary file cannot be written",
       [&] {
         std::filesystem::create_directory(tmp);  // open(2) refuses a folder
         // A shared_ptr made from a null pointer with a deleter still runs the deleter when the
         // last copy goes, so the folder is removed once the case lets go of it.
         return std::shared_ptr<void>(nullptr, [&](void*) { std::filesystem::remove(tmp); });
       },
       "[bridge] save polling policy: open ", "[bridge] commit polling policy"},
      {"rename fails", [] { return std::make_shared<testutil::FailingWrites>(); },
       "[bridge] commit polling policy: rename ", "[bridge] save polling policy"},
  };
  // Raised before each use, giving 4001 and then 4002, so a policy left over from the previous
  // case cannot satisfy the checks.
  int low = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log;
    {
      // Held only within this block, so the failure is lifted before the file is read again below.
      std::shared_ptr<void> failing = c.fail();
      testutil::StderrCapture capture;
      EXPECT_TRUE(rt_->SetPollingPolicy(150, 300, ++low).ok());
      log = capture.Text();
    }
    EXPECT_NE(log.find(c.want), std::string::npos) << log;
    EXPECT_EQ(log.find(c.not_want), std::string::npos) << log;
    EXPECT_EQ(rt_->CurrentPolicy(), (poll::Policy{150, 300, low}));
    EXPECT_EQ(rt_->CurrentServer()->Settings().low_ms, low);
    // A failed save must leave the earlier content whole, neither emptied nor half replaced.
    EXPECT_EQ(*ReadFile(PolicyFile()), before);
  }
}

// File logging is on from load: a start with a data path writes the log file unless the
// caller turned it off first.
TEST_F(RuntimeTest, FileLoggingIsOnFromLoad) {
  rt_->SetDataPath(dir_.string());
  testutil::StderrCapture capture;
  ASSERT_TRUE(rt_->StartUDP(port_, false).ok());
  ASSERT_TRUE(rt_->StopUDP().ok());
  EXPECT_NE(capture.Text().find("[bridge] persistent log file: "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "logs" / "kavora.log"));

  // The first run's folder is removed so that its absence at the end shows that the second run
  // wrote no log.
  std::filesystem::remove_all(dir_ / "logs");
  ASSERT_TRUE(rt_->SetLogFileEnabled(false).ok());
  ASSERT_TRUE(rt_->StartUDP(port_, false).ok());
  ASSERT_TRUE(rt_->StopUDP().ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));
}

TEST_F(RuntimeTest, LogFileSwitchWhileStoppedOnlyStores) {
  rt_->SetDataPath(dir_.string());
  EXPECT_TRUE(rt_->SetLogFileEnabled(false).ok());
  EXPECT_TRUE(rt_->SetLogFileEnabled(true).ok());
  // Switching file logging on while stopped must not create the folder; the start below does that
  // with the stored choice.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));
  testutil::StderrCapture capture;
  ASSERT_TRUE(rt_->StartUDP(port_, false).ok());
  ASSERT_TRUE(rt_->StopUDP().ok());
  std::string log = capture.Text();
  EXPECT_NE(log.find("[bridge] persistent log file: "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "logs" / "kavora.log"));
}

TEST_F(RuntimeTest, SessionEventsReachTheQueueCoalesced) {
  EXPECT_FALSE(rt_->PollEvent(std::chrono::milliseconds(0)).has_value());
  // The four steps queue "pending", "incompatible", "rejected" and a second "pending". The last
  // one erases the first, so three events remain, beginning with "incompatible".
  RequestFrom("p1");
  rt_->sessions()->NotifyIncompatible("old", "Old", "client", "too old", {});
  rt_->sessions()->Reject("p1");
  RequestFrom("p1");
  auto first = rt_->PollEvent(std::chrono::milliseconds(0));
  ASSERT_TRUE(first.has_value());
  // The first "pending" of p1 was replaced by the second, queued after the others.
  EXPECT_EQ(first->type, "incompatible");
  EXPECT_EQ(rt_->PollEvent(std::chrono::milliseconds(0))->type, "rejected");
  auto pending = rt_->PollEvent(std::chrono::milliseconds(0));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->type, "pending");
  EXPECT_EQ(pending->session_gen, 3u);
  EXPECT_FALSE(rt_->PollEvent(std::chrono::milliseconds(0)).has_value());

  // Pending reads the session manager and not the queue, so the request is still found after its
  // event has been polled.
  auto info = rt_->Pending();
  EXPECT_TRUE(info.found);
  EXPECT_EQ(info.device_name, "Phone p1");
}

TEST_F(RuntimeTest, StartAndStopRacingNeverCollideOnThePort) {
  std::atomic<int> bad{0};
  std::string bad_text;
  std::mutex bad_mu;
  // Either thread may stop the server that the other one started. "udp already running" is
  // therefore a normal answer, while any other error, such as a port still in use, counts as a
  // collision.
  auto worker = [&] {
    for (int i = 0; i < 25; ++i) {
      Error err = rt_->StartUDP(port_, false);
      if (err && err.message() != "udp already running") {
        // Both workers may report an error, and a std::string cannot be written from two threads
        // without a lock.
        std::lock_guard lock(bad_mu);
        bad_text = err.message();
        ++bad;
      }
      rt_->StopUDP();
    }
  };
  testutil::StderrCapture capture;
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  capture.Text();
  EXPECT_EQ(bad.load(), 0) << bad_text;
}

// A start that comes while the previous server is still stopping: the old server's
// media poll run is held, so its stop (which ends by resetting the session) is under
// way while the start is asked for.
TEST_F(RuntimeTest, OldStopDoesNotResetTheNextServersSession) {
  std::promise<void> release;
  // A shared future can be copied, which the backend needs in order to be stored as a copyable
  // function, and more than one call may wait on it.
  std::shared_future<void> released = release.get_future().share();
  // Shared ownership keeps the flag valid for as long as a backend still holds its copy.
  auto held = std::make_shared<std::atomic<bool>>(false);
  core::Backends backends;
  backends.pointer = std::make_shared<core::native::pointer::RecordingInjector>();
  backends.media_snapshot = [held, released](const Deadline&) {
    *held = true;
    released.wait();
    return capability::CapResult<nlohmann::json>(nlohmann::json::object());
  };
  rt_->SetBackendsForTesting(backends);
  ASSERT_TRUE(rt_->StartUDP(port_, false).ok());
  auto old_server = rt_->CurrentServer();
  ASSERT_FALSE(old_server->Capabilities()->Grant("phone:t", {"core.media.all"}));
  // Subscribing to playback makes the server poll the media snapshot, which then blocks in the
  // backend above.
  auto sub = old_server->Capabilities()->Subscribe("phone:t", "core.media", "playback");
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(WaitUntil([&] { return held->load(); }));

  auto stopped = std::async(std::launch::async, [&] { return rt_->StopUDP(); });
  // StopUDP clears srv_ before it stops the old server, so a cleared bit shows that the stop is
  // under way and already holds lifecycle_mu_. Without this wait the start could come first and be
  // refused as already running.
  ASSERT_TRUE(WaitUntil([&] { return (rt_->Status() & kStatusUDP) == 0; }));
  auto started = std::async(std::launch::async, [&] { return rt_->StartUDP(port_, false); });
  // A slower machine can only make this pass wrongly, never fail wrongly.
  const bool started_during_stop =
      started.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  EXPECT_FALSE(started_during_stop) << "the start did not wait for the stop under way";
  std::string code;
  if (started_during_stop) {
    // The faulty order: a phone connects to the new server before the old stop ends.
    code = RequestFrom("p2");
    EXPECT_TRUE(rt_->Approve("p2", code).ok());
  }
  // Must come before the two get() calls: the stop waits for the held poll and the start waits for
  // the stop, so neither would return.
  release.set_value();
  EXPECT_TRUE(stopped.get().ok());
  ASSERT_TRUE(started.get().ok());
  if (!started_during_stop) {
    // In the right order the phone can connect only now, after the old stop has ended and the new
    // server runs.
    code = RequestFrom("p2");
    ASSERT_TRUE(rt_->Approve("p2", code).ok());
  }
  EXPECT_NE(rt_->CurrentServer(), old_server);
  // The session belongs to the new server's run, so a late reset by the old stop would show here
  // as a missing connected bit.
  EXPECT_EQ(rt_->Status() & kStatusConnected, kStatusConnected);
}

}  // namespace
}  // namespace padwire::bridge
