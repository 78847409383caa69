// The repository and its worker thread against the scripted library: requests, pushes,
// the poll job, limits and teardown.
#include "app/bridge/bridge_repository.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include "app/bridge/app_shutdown.h"
#include "app/bridge/firmware_loader.h"
#include "app/bridge/start_failure.h"
#include "app/bridge/testdata/stub_library.h"
#include "app/bridge/testdata/temporary_data_home.h"

namespace kavora {
namespace {

using namespace std::chrono_literals;
using testing::stubLibrary;

// Waits on the running event loop, so queued worker messages and repository timers are served
// while the condition is tried again and again. Gives false after 30 seconds.
bool eventually(const std::function<bool()>& done) { return QTest::qWaitFor(done, 30000); }

// Holds the outcome of one asynchronous call; an empty result means the callback has not run yet.
// The callback keeps a pointer to this object, so a capture has to stay in place until its call
// has answered.
template <typename T>
struct Capture {
  std::optional<BridgeResult<T>> result;
  BridgeCallback<T> callback() {
    return [this](BridgeResult<T> r) { result = std::move(r); };
  }
  // Returns at once when the callback already ran inside the call, as it does for answers known
  // immediately.
  const BridgeResult<T>& wait() {
    EXPECT_TRUE(eventually([this] { return result.has_value(); }));
    return *result;
  }
};

class BridgeRepositoryStubTest : public ::testing::Test {
 protected:
  // The scripted library is shared by all the tests of the process, so calls recorded by an
  // earlier test are cleared here.
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    stubLibrary().Reset();
  }
  void TearDown() override {
    // The repository goes first: its destructor waits for the worker to shut the bridge down, so
    // texts the worker still has to give back are not counted as outstanding.
    repo_.reset();
    EXPECT_EQ(stubLibrary().TextsOutstanding(), 0);
  }

  // The port and the sensitivity differ from the defaults (4242 instead of 55555, 2.0 instead of
  // 1.0), so a start that ignored loadSettings would show in the recorded calls. The default limit
  // equals the repository's own; the time-out test passes a shorter one.
  BridgeRepository& make(std::chrono::milliseconds request_limit = 30000ms) {
    BridgeRepository::Options options;
    options.resolveLibraryPath = [] { return QStringLiteral(KAVORA_STUB_LIB); };
    options.loadSettings = [] {
      BridgeStartSettings s;
      s.port = 4242;
      s.mouseSensitivity = 2.0;
      return BridgeResult<BridgeStartSettings>::success(s);
    };
    options.requestLimit = request_limit;
    repo_ = std::make_unique<BridgeRepository>(options);
    return *repo_;
  }

  // Blocks until the start has answered and reports its failure text, so a test that needs a
  // running service can simply assert the result.
  bool start(const QStringList& trusted = {}) {
    Capture<bool> c;
    repo_->start(trusted, c.callback());
    const BridgeResult<bool>& r = c.wait();
    EXPECT_TRUE(r.ok()) << r.error().toStdString();
    return r.ok() && r.value();
  }

  QString support() const { return home_.support(); }

  testing::TemporaryDataHome home_;
  std::unique_ptr<BridgeRepository> repo_;
};

TEST_F(BridgeRepositoryStubTest, StartPollsUntilStopAndAStartWhileRunningSendsNothing) {
  BridgeRepository& repo = make();
  QSignalSpy statuses(&repo, &BridgeRepository::statusStream);
  QSignalSpy connected(&repo, &BridgeRepository::nativeConnectedStream);
  ASSERT_TRUE(start({"a", "b"}));
  EXPECT_TRUE(repo.isRunning());
  EXPECT_EQ(repo.firmwareVersion(), QStringLiteral("9.8.7"));
  // The worker's push first, then the repository's own setting.
  ASSERT_EQ(statuses.count(), 2);
  EXPECT_EQ(statuses[0][0].value<BridgeServiceStatus>(), BridgeServiceStatus::running);
  EXPECT_EQ(statuses[1][0].value<BridgeServiceStatus>(), BridgeServiceStatus::running);
  // What the repository passes from its settings and folders; the worker's order is
  // the worker test's.
  const QStringList calls = stubLibrary().callList();
  const QStringList wanted = {"SetHostVersion(1.5.0)",
                              "SetPluginsPath(" + support() + "/plugins)",
                              "SetDataPath(" + support() + ")",
                              "SetTrustedClients(a,b)",
                              "SetLogFileEnabled(true)",
                              "SetPollingPolicy(250,1000,15000)",
                              "StartUDP(4242,2.00,false)",
                              "StartMulticast(4242)"};
  // Each call has to occur exactly once, at any position; the order is judged by startOrderFault()
  // below.
  for (const QString& call : wanted) {
    EXPECT_EQ(calls.count(call), 1)
        << call.toStdString() << " in " << calls.join(';').toStdString();
  }
  EXPECT_EQ(testing::startOrderFault(calls), QString());
  // The poll job runs: its first pass always reports the connected flag.
  ASSERT_TRUE(eventually([&] { return connected.count() == 1; }));
  EXPECT_FALSE(connected[0][0].toBool());
  // Three reads show that the job repeats: with the default interval of 250 ms they span about
  // half a second.
  ASSERT_TRUE(eventually(
      [] { return stubLibrary().calls().count(QStringLiteral("PollConnectionEvent")) >= 3; }));

  // Clears the StartUDP of the first start, so finding one below could only come from the second.
  // The 50 ms give a wrongly sent command time to reach the worker.
  stubLibrary().Reset();
  ASSERT_TRUE(start());
  QTest::qWait(50);
  EXPECT_FALSE(stubLibrary().calls().contains(QStringLiteral("StartUDP")));

  Capture<bool> stopped;
  repo.stop(stopped.callback());
  ASSERT_TRUE(stopped.wait().ok());
  EXPECT_EQ(repo.status(), BridgeServiceStatus::stopped);
  stubLibrary().Reset();
  // Longer than one poll interval (300 ms against 250 ms), so a job that survived the stop would
  // have polled by now.
  QTest::qWait(300);
  EXPECT_FALSE(stubLibrary().calls().contains(QStringLiteral("PollConnectionEvent")));
}

TEST_F(BridgeRepositoryStubTest, EventsAndTheConnectedFlagFollowTheLibrary) {
  BridgeRepository& repo = make();
  QSignalSpy events(&repo, &BridgeRepository::eventStream);
  QSignalSpy connected(&repo, &BridgeRepository::nativeConnectedStream);
  ASSERT_TRUE(start());
  // The initial false has to be out before the status changes. Otherwise the first pass could
  // already see the phone connected, and only one value would ever be emitted.
  ASSERT_TRUE(eventually([&] { return connected.count() == 1; }));
  stubLibrary().QueueEvent("pending|d1|Pixel|msg|2.0.0||||||||0123|5");
  // Differs from the line before in its last two fields, the last one not being a number. It
  // produces no event: three lines are queued and two events are expected, the second of them the
  // "connected" one.
  stubLibrary().QueueEvent("pending|d1|Pixel|msg|2.0.0||||||||code|not-a-number");
  stubLibrary().QueueEvent("connected|d1|Pixel");
  // The worker tests the status against the mask 4, and 5 & 4 is 4, so this value counts as
  // connected.
  stubLibrary().Set("status", 5);
  ASSERT_TRUE(eventually([&] { return events.count() == 2 && connected.count() == 2; }));
  const BridgeEvent first = events[0][0].value<BridgeEvent>();
  EXPECT_EQ(first.type, QStringLiteral("pending"));
  // The code is carried as text; read as a number it would lose its leading zero.
  EXPECT_EQ(first.matchCode, QStringLiteral("0123"));
  EXPECT_EQ(events[1][0].value<BridgeEvent>().type, QStringLiteral("connected"));
  EXPECT_TRUE(connected[1][0].toBool());
  EXPECT_TRUE(repo.nativeConnected());
}

TEST_F(BridgeRepositoryStubTest, AnUnusablePluginsFolderFailsTheStartWithItsReason) {
  BridgeRepository& repo = make();
  ASSERT_TRUE(QDir().mkpath(support()));
  // The link leads to a folder that exists, so the refusal comes from its being a link and not
  // from a missing target. The support folder has to be made first, since the link is created
  // inside it.
  ASSERT_TRUE(QFile::link(QDir::tempPath(), support() + QStringLiteral("/plugins")));
  Capture<bool> c;
  repo.start({}, c.callback());
  ASSERT_FALSE(c.wait().ok());
  EXPECT_EQ(c.result->error(), "Bad state: The plugins folder " + support() +
                                   "/plugins cannot be used: it is a symbolic link");
  EXPECT_EQ(repo.status(), BridgeServiceStatus::error);
}

TEST_F(BridgeRepositoryStubTest, AFailedStartLeavesErrorAndNoPollJob) {
  BridgeRepository& repo = make();
  // Makes the scripted StartUDP refuse, which sends the worker down its failure branch: probe the
  // port, stop the advertisement, push the error status and throw.
  stubLibrary().Set("startUDP", 0);
  Capture<bool> c;
  repo.start({}, c.callback());
  ASSERT_FALSE(c.wait().ok());
  // The worker's probe of the real port decides which sentence; both name the port.
  EXPECT_TRUE(c.result->error().startsWith(QStringLiteral("Bad state: ")) &&
              c.result->error().contains(QStringLiteral(" UDP port 4242")))
      << c.result->error().toStdString();
  EXPECT_EQ(repo.status(), BridgeServiceStatus::error);
  // Outlasts the 250 ms poll interval, so a job registered in spite of the failure would show up.
  QTest::qWait(300);
  EXPECT_FALSE(stubLibrary().calls().contains(QStringLiteral("PollConnectionEvent")));
}

TEST_F(BridgeRepositoryStubTest, ALibraryThatCannotBeOpenedFailsTheStartWithWhatToDo) {
  BridgeRepository::Options options;
  options.resolveLibraryPath = [] { return QStringLiteral("/nonexistent/libpadwire.so"); };
  repo_ = std::make_unique<BridgeRepository>(options);
  Capture<bool> c;
  repo_->start({}, c.callback());
  ASSERT_FALSE(c.wait().ok());
  // The expected sentence is built from an empty context while the worker fills in the path, so
  // this failure's text must not depend on the path.
  EXPECT_EQ(c.result->error(),
            QStringLiteral("Bad state: ") + StartFailureText(StartFailure::libraryMissing, {}));
  EXPECT_EQ(repo_->status(), BridgeServiceStatus::error);
  // Nothing was opened, so every later library command says so.
  Capture<bool> approve;
  repo_->approve(QStringLiteral("d1"), QStringLiteral("good"), approve.callback());
  EXPECT_EQ(approve.wait().error(), QStringLiteral("Bad state: Firmware not loaded"));
}

TEST_F(BridgeRepositoryStubTest, ASettingsFailureLeavesTheStatusAlone) {
  BridgeRepository::Options options;
  options.loadSettings = [] {
    return BridgeResult<BridgeStartSettings>::failure(QStringLiteral("no settings"));
  };
  repo_ = std::make_unique<BridgeRepository>(options);
  QSignalSpy statuses(repo_.get(), &BridgeRepository::statusStream);
  Capture<bool> c;
  repo_->start({}, c.callback());
  // The text arrives exactly as loadSettings gave it, without a "Bad state: " prefix.
  EXPECT_EQ(c.wait().error(), QStringLiteral("no settings"));
  EXPECT_EQ(statuses.count(), 0);
}

TEST_F(BridgeRepositoryStubTest, AStartPastItsLimitIsUndoneAndTheNextStartWorks) {
  BridgeRepository& repo = make(2000ms);
  QSignalSpy statuses(&repo, &BridgeRepository::statusStream);
  // With a limit of 2000 ms the request gives up while the worker still has about 4000 ms to spend
  // inside StartUDP. The worker cannot be interrupted there, so the undoing stop has to queue
  // behind the start.
  stubLibrary().Set("startUdpDelayMs", 6000);
  Capture<bool> slow;
  repo.start({}, slow.callback());
  ASSERT_FALSE(slow.wait().ok());
  EXPECT_EQ(slow.result->error(),
            QStringLiteral("TimeoutException: Bridge worker request timed out: start"));
  EXPECT_EQ(repo.status(), BridgeServiceStatus::error);
  // The library finishes the start, then the stop queued behind it.
  ASSERT_TRUE(eventually([] { return stubLibrary().calls().endsWith("ShutdownBridge"); }));
  ASSERT_TRUE(eventually([&] { return repo.status() == BridgeServiceStatus::stopped; }));
  // The worker does push "running" when the late start completes, before it handles the queued
  // stop. The repository has to swallow that push, or the window would show a service the user was
  // told had failed.
  for (const QList<QVariant>& s : statuses) {
    EXPECT_NE(s[0].value<BridgeServiceStatus>(), BridgeServiceStatus::running);
  }
  QTest::qWait(300);
  EXPECT_FALSE(stubLibrary().calls().contains(QStringLiteral("PollConnectionEvent")));

  // A new start has to show its "running" again, so the mark left by the abandoned start must be
  // gone by now.
  ASSERT_TRUE(start());
  EXPECT_TRUE(repo.isRunning());
  ASSERT_TRUE(eventually(
      [] { return stubLibrary().calls().count(QStringLiteral("PollConnectionEvent")) >= 1; }));
}

TEST_F(BridgeRepositoryStubTest, RequestsBeforeTheWorkerAndStopWithoutOne) {
  BridgeRepository& repo = make();
  Capture<QVariant> early;
  // A plain request does not spawn the worker; without one it fails instead of waiting for it.
  repo.request(QStringLiteral("poll"), {}, early.callback());
  EXPECT_EQ(early.wait().error(), QStringLiteral("Bad state: Bridge worker not ready"));

  QSignalSpy connected(&repo, &BridgeRepository::nativeConnectedStream);
  // Two stops in a row both succeed but report the connected flag once: the first false is emitted
  // as the first value, the second is no change.
  for (int i = 0; i < 2; ++i) {
    Capture<bool> c;
    repo.stop(c.callback());
    ASSERT_TRUE(c.wait().ok());
    EXPECT_TRUE(c.result->value());
  }
  EXPECT_EQ(connected.count(), 1);
  // Nothing to send them to: they succeed without a worker.
  bool dropped = false;
  // The result is checked without running the event loop, so the callback has to come before
  // dropClient() returns.
  repo.dropClient(QStringLiteral("d1"), [&](BridgeDone r) { dropped = r.ok(); });
  EXPECT_TRUE(dropped);
  // Starts as true, so the false below proves that the callback ran.
  bool reloaded = true;
  repo.reloadPlugins([&](bool r) { reloaded = r; });
  EXPECT_FALSE(reloaded);
  EXPECT_EQ(stubLibrary().calls(), QString());
}

// A damaged firmware copy is passed over once per start of the worker's library, and the
// user is told once which file was skipped.
TEST_F(BridgeRepositoryStubTest, ASkippedFirmwareCopyIsNoticedOnce) {
  const QString sidecar = FirmwareLoader::sidecarPath();
  QFile file(sidecar);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // The literal is split because E is a hexadecimal digit and would otherwise be taken into the
  // escape. The file gets the four bytes that open an ELF file and nothing after them, which makes
  // it a damaged library.
  file.write(
      "\x7f"
      "ELF");
  file.close();
  // Default options leave the path resolver unset, so the repository chooses the library through
  // FirmwareLoader and meets the damaged copy.
  repo_ = std::make_unique<BridgeRepository>(BridgeRepository::Options{});
  QSignalSpy notices(repo_.get(), &BridgeRepository::libraryNoticeStream);
  for (int i = 0; i < 2; ++i) {
    bool opened = false;
    repo_->ensureAdvertisingStopped([&] { opened = true; });
    ASSERT_TRUE(eventually([&] { return opened; }));
  }
  ASSERT_EQ(notices.size(), 1);
  EXPECT_EQ(repo_->libraryNotice(), notices[0][0].toString());
  EXPECT_TRUE(repo_->libraryNotice().startsWith("Skipped the bridge library " + sidecar +
                                                " because it is "))
      << repo_->libraryNotice().toStdString();
}

TEST_F(BridgeRepositoryStubTest, ToggleCallsAndDiagnostics) {
  BridgeRepository& repo = make();
  // Opens the library without starting the service; the calls below need a bound library but no
  // running bridge.
  bool opened = false;
  repo.ensureAdvertisingStopped([&] { opened = true; });
  ASSERT_TRUE(eventually([&] { return opened; }));
  struct PolicyCase {
    int high, normal, low;
    bool sent;
  };
  // The cases sit on the edges: 50 is accepted for high and 49 is not, 60000 is accepted for low
  // and 60001 is not, and a high of 300 above a normal of 200 is refused. A refused policy gives
  // false without any library call.
  for (const PolicyCase& p : {PolicyCase{49, 100, 1000, false}, PolicyCase{300, 200, 1000, false},
                              PolicyCase{50, 100, 1000, true}, PolicyCase{2000, 10000, 60000, true},
                              PolicyCase{50, 100, 60001, false}}) {
    stubLibrary().Reset();
    std::optional<bool> got;
    repo.setPollingPolicy(p.high, p.normal, p.low, [&](bool r) { got = r; });
    ASSERT_TRUE(eventually([&] { return got.has_value(); }));
    EXPECT_EQ(*got, p.sent) << p.high << "/" << p.normal << "/" << p.low;
    EXPECT_EQ(stubLibrary().calls().contains(QStringLiteral("SetPollingPolicy")), p.sent);
  }
  std::optional<QMap<QString, PollDiagnostic>> diagnostics;
  repo.pollDiagnostics([&](QMap<QString, PollDiagnostic> d) { diagnostics = d; });
  ASSERT_TRUE(eventually([&] { return diagnostics.has_value(); }));
  EXPECT_EQ(diagnostics->value(QStringLiteral("core:media")), (PollDiagnostic{12, 3, 1}));

  Capture<bool> approved;
  repo.approve(QStringLiteral("d1"), QStringLiteral("good"), approved.callback());
  EXPECT_TRUE(approved.wait().value());
  Capture<bool> refused;
  // The explicit length of 4 keeps the NUL and the x behind it. Without a length the text would
  // end at the NUL and go through as a plain d1.
  repo.approve(QString::fromUtf8("d1\0x", 4), QStringLiteral("good"), refused.callback());
  EXPECT_EQ(refused.wait().error(),
            QStringLiteral("Bad state: text argument holds a NUL character"));
}

TEST_F(BridgeRepositoryStubTest, DisposeFailsWhatIsPendingAndClosesTheSignals) {
  BridgeRepository& repo = make();
  ASSERT_TRUE(start());
  QSignalSpy statuses(&repo, &BridgeRepository::statusStream);
  bool disposed = false;
  repo.dispose([&] { disposed = true; });
  // Queued behind the shutdown: its reply is still on the way when the teardown runs.
  Capture<QVariant> pending;
  repo.request(QStringLiteral("poll"), {}, pending.callback());
  ASSERT_TRUE(eventually([&] { return disposed; }));
  // No further waiting here: pending requests have to be failed before dispose() reports that it
  // is done.
  ASSERT_TRUE(pending.result.has_value());
  EXPECT_EQ(pending.result->error(), QStringLiteral("Bad state: BridgeRepository disposed"));
  EXPECT_EQ(repo.status(), BridgeServiceStatus::stopped);
  // One ShutdownBridge comes from the repository's shutdown command, the other from the worker's
  // own handling of "dispose".
  EXPECT_TRUE(stubLibrary().calls().endsWith(QStringLiteral("ShutdownBridge;ShutdownBridge")));
  // Closed: nothing is emitted any more, and nothing reaches the worker.
  const qsizetype seen = statuses.count();
  repo.shutdown();
  Capture<bool> after;
  repo.approve(QStringLiteral("d1"), QStringLiteral("good"), after.callback());
  EXPECT_EQ(after.wait().error(), QStringLiteral("Bad state: BridgeRepository disposed"));
  QTest::qWait(50);
  EXPECT_EQ(statuses.count(), seen);
}

TEST_F(BridgeRepositoryStubTest, DestroyingTheRepositoryMidCallReachesNoDestroyedObject) {
  BridgeRepository::Options options;
  options.resolveLibraryPath = [] { return QStringLiteral(KAVORA_STUB_LIB); };
  // Far below the 1500 ms that StartUDP is held up, so the destructor gives up waiting while the
  // worker is still inside the call.
  options.quitLimit = 100ms;
  repo_ = std::make_unique<BridgeRepository>(options);
  ASSERT_TRUE(start());
  stubLibrary().Set("startUdpDelayMs", 1500);
  Capture<QVariant> slow;
  // Both commands go through request() because start() sends nothing while the service runs. They
  // share one capture, which outlives the repository reset below.
  repo_->request(QStringLiteral("stop"), {}, slow.callback());
  repo_->request(QStringLiteral("start"), {{"port", 1}, {"sensitivity", 1.0}}, slow.callback());
  // The stub records the call before its delay is over, which is what lets the test destroy the
  // repository in the middle of it.
  ASSERT_TRUE(eventually([] { return stubLibrary().calls().endsWith("StartUDP(1,1.00,false)"); }));
  repo_.reset();  // the worker is inside StartUDP and is left to finish
  // It finishes the start, pushes into nothing, then disposes and ends its thread.
  ASSERT_TRUE(eventually([] { return stubLibrary().calls().endsWith("ShutdownBridge"); }));
  // Leaves the worker's thread time to end and runs the event loop, so a message to a destroyed
  // object would surface inside this test.
  QTest::qWait(200);
}

TEST_F(BridgeRepositoryStubTest, AppShutdownRunsOnceAndOnATerminationSignal) {
  BridgeRepository& repo = make();
  AppShutdown& shutdown = AppShutdown::instance();
  // The shutdown object is one instance for the whole process, so its state is reset before use
  // and again at the end, when the repository it points to is about to go.
  shutdown.resetForTest();
  shutdown.setRepository(&repo);
  ASSERT_TRUE(start());
  stubLibrary().Reset();
  int finished = 0;
  // The second request joins the first: both callbacks run, but the bridge is shut down once.
  shutdown.shutdown([&] { ++finished; });
  shutdown.shutdown([&] { ++finished; });
  ASSERT_TRUE(eventually([&] { return finished == 2; }));
  EXPECT_EQ(stubLibrary().calls().count(QStringLiteral("ShutdownBridge")), 1);
  EXPECT_EQ(repo.status(), BridgeServiceStatus::stopped);

  // A logout: SIGHUP reaches the event loop, the bridge is shut down and disposed of.
  shutdown.resetForTest();
  shutdown.setRepository(&repo);
  // Works on the same repository because the first shutdown stopped the bridge without disposing
  // of it.
  ASSERT_TRUE(start());
  stubLibrary().Reset();
  int handled = 0;
  shutdown.installSignalHandlers([&](int signal) { handled = signal; });
  // A return value of 0 says only that the signal was delivered. The shutdown itself runs later
  // from the event loop, hence the wait that follows.
  ASSERT_EQ(raise(SIGHUP), 0);
  ASSERT_TRUE(eventually([&] { return handled == SIGHUP; }));
  EXPECT_TRUE(repo.isDisposed());
  EXPECT_TRUE(shutdown.isDone());
  EXPECT_TRUE(stubLibrary().calls().contains(QStringLiteral("ShutdownBridge")));
  shutdown.resetForTest();
}

}  // namespace
}  // namespace kavora
