// The worker against a scripted stand-in for the library: which library calls each
// command makes, in which order, and what it answers and pushes.
#include "app/bridge/bridge_worker.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <cerrno>

#include "app/bridge/bridge_repository.h"
#include "app/bridge/start_failure.h"
#include "app/bridge/testdata/stub_library.h"

namespace kavora {
namespace {

using namespace std::chrono_literals;

using testing::stubLibrary;
// The stub is one object shared by the whole test program, so a result set here or a call recorded
// here stays until the next Reset().
testing::StubLibrary& stub() { return stubLibrary(); }

// `args` is taken by value, so the caller's map stays as it was. The id is 7 unless the caller
// gives one. A test of a message without an id has to build its map by hand.
QVariantMap cmd(const QString& type, QVariantMap args = {}) {
  args[QStringLiteral("type")] = type;
  if (!args.contains(QStringLiteral("id"))) args[QStringLiteral("id")] = 7;
  return args;
}

// The worker handled on the test's own thread, every message it sends collected. The
// causes of a failed start are what the test sets, never this machine's own state.
class WorkerHarness {
 public:
  WorkerHarness() {
    // The lambda runs inside the worker's emit on this same thread, so once handle() returns,
    // every message of that command is already in messages_.
    QObject::connect(&worker_, &BridgeWorker::message,
                     [this](const QVariantMap& m) { messages_.append(m); });
  }
  // Sends one command; gives its reply and leaves the pushes it made in pushes().
  QVariantMap send(const QVariantMap& command) {
    // Messages of an earlier command are dropped first, so pushes() afterwards tells of this
    // command alone.
    messages_.clear();
    worker_.handle(command);
    // An empty map stands for "no answer", as for a command without a type or one sent after
    // "dispose".
    if (messages_.isEmpty()) return {};
    // The reply is expected to be the last message of a command, after its pushes. Taking it off
    // the end leaves just the pushes in the list; a push arriving after the reply fails the check
    // below.
    QVariantMap reply = messages_.takeLast();
    EXPECT_EQ(reply.value("type").toString(), QStringLiteral("reply"));
    return reply;
  }
  QList<QVariantMap> pushes() const { return messages_; }
  // Gives each push as "type=value" in the order sent, so a false flag of type nativeConnected
  // reads "nativeConnected=false" and a null or empty value leaves nothing after the sign.
  QStringList pushTexts() const {
    QStringList out;
    for (const QVariantMap& m : messages_) {
      out.append(m.value("type").toString() + "=" + m.value("value").toString());
    }
    return out;
  }
  // ASSERT_TRUE needs a function that returns void, and its failure leaves only init(), not the
  // test that called it.
  void init(const char* path = KAVORA_STUB_LIB) {
    const QVariantMap r = send(cmd("init", {{"libraryPath", QString::fromUtf8(path)}}));
    ASSERT_TRUE(r.value("ok").toBool()) << r.value("error").toString().toStdString();
  }
  BridgeWorker& worker() { return worker_; }

  // Zero means the port can be bound. The worker's probe reads this field when it is called, so a
  // test may set it after init() and before the command.
  int probe_errno = 0;
  bool avahi_up = true;
  QList<int> probed;

 private:
  // Both functions capture `this` and use the fields above. Those are declared before worker_, so
  // they are built before it and destroyed after it.
  BridgeWorker worker_{BridgeWorker::Diagnostics{[this](int port) {
                                                   probed.append(port);
                                                   return probe_errno;
                                                 },
                                                 [this] { return avahi_up; }}};
  QList<QVariantMap> messages_;
};

class BridgeWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { stub().Reset(); }
  // Runs after the test body, when its harness is gone. Each text the library handed out must have
  // been given back by then, including on failed and empty paths.
  void TearDown() override { EXPECT_EQ(stub().TextsOutstanding(), 0) << "texts not released"; }
};

// A complete set of good arguments. The empty string among the trusted clients is deliberate
// input: the expected call is SetTrustedClients(a,b), so empty ids must be left out.
QVariantMap fullStart() {
  return {{"port", 4242},
          {"sensitivity", 1.5},
          {"saveLogsToFile", false},
          {"hostVersion", "1.5.0"},
          {"pluginsPath", "/p"},
          {"dataPath", "/d"},
          {"trustedClients", QVariantList{"a", "", "b"}},
          {"highMs", 100},
          {"normalMs", 200},
          {"lowMs", 3000}};
}

// One start and everything seen of it. `script` sets the stub's results before the command is
// sent, and `calls` lists the expected library calls joined by semicolons.
struct StartCase {
  const char* name;
  std::function<void()> script;
  QVariantMap args;
  QString calls;
  QStringList pushes;
  QString error;    // empty: success
  int probe_errno;  // what binding the port again gives after a failed StartUDP
  bool avahi_up;
};

// Every start with a library makes these calls; the order that matters is checked apart.
const QString kPrefix =
    "SetHostVersion(1.5.0);GetFirmwareVersion;SetPluginsPath(/p);SetDataPath(/d);"
    "SetTrustedClients(a,b);SetLogFileEnabled(false);SetPollingPolicy(100,200,3000);"
    "StopMulticast;StartUDP(4242,1.50,false)";

TEST_F(BridgeWorkerTest, StartCallsTheLibraryInOrderAndAnswersEachOutcome) {
  const QString fingerprint(64, QLatin1Char('a'));
  // A failed StartUDP is followed by a second StopMulticast, and a failed StartMulticast by
  // StopUDP, so nothing half started stays up. The firmware version is pushed in both cases,
  // because it is read before either service starts. The last case gives only port and
  // sensitivity: no path call is made, and the polling policy falls back to 250, 1000 and 15000.
  const std::vector<StartCase> cases = {
      {"success",
       [] {},
       fullStart(),
       kPrefix + ";StartMulticast(4242);GetCertFingerprint",
       {"firmwareVersion=9.8.7", "status=running", "certFingerprint=" + fingerprint},
       "",
       0,
       true},
      {"StartUDP false, port taken",
       [] { stub().Set("startUDP", 0); },
       fullStart(),
       kPrefix + ";StopMulticast",
       {"firmwareVersion=9.8.7", "status=error"},
       "UDP port 4242 is already in use by another program. Choose another port in Settings.",
       EADDRINUSE,
       true},
      {"StartUDP false, port not permitted",
       [] { stub().Set("startUDP", 0); },
       fullStart(),
       kPrefix + ";StopMulticast",
       {"firmwareVersion=9.8.7", "status=error"},
       "Kavora PC is not permitted to use UDP port 4242 on this computer. Choose a port from "
       "1024 to 65535 in Settings.",
       EACCES,
       true},
      {"StartUDP false, port free",
       [] { stub().Set("startUDP", 0); },
       fullStart(),
       kPrefix + ";StopMulticast",
       {"firmwareVersion=9.8.7", "status=error"},
       "The host service could not start on UDP port 4242. Turn on Save logs to file in "
       "Settings and start again to record the reason in kavora.log.",
       0,
       true},
      {"StartMulticast false, no daemon",
       [] { stub().Set("startMulticast", 0); },
       fullStart(),
       kPrefix + ";StartMulticast(4242);StopUDP",
       {"firmwareVersion=9.8.7", "status=error"},
       "The Avahi daemon (avahi-daemon) is not running, so phones cannot find this computer. "
       "Start avahi-daemon, then start the service again.",
       0,
       false},
      {"StartMulticast false, daemon answers",
       [] { stub().Set("startMulticast", 0); },
       fullStart(),
       kPrefix + ";StartMulticast(4242);StopUDP",
       {"firmwareVersion=9.8.7", "status=error"},
       "Could not publish Kavora on the local network. Allow Kavora PC in Avahi (make sure "
       "avahi-daemon is running), then try Start Service again. Details are in kavora.log.",
       0,
       true},
      {"no port",
       [] {},
       [] {
         // All other arguments stay good, so the error can only come from the missing port. The
         // case expects no calls and no pushes: the argument is refused before the library is
         // touched.
         QVariantMap a = fullStart();
         a.remove("port");
         return a;
       }(),
       "",
       {},
       "Invalid argument \"port\": expected an integer",
       0,
       true},
      {"mistyped sensitivity",
       [] {},
       [] {
         QVariantMap a = fullStart();
         // A text that is no number must be refused, not read as 0, and again before the first
         // library call.
         a["sensitivity"] = "fast";
         return a;
       }(),
       "",
       {},
       "Invalid argument \"sensitivity\": expected a number",
       0,
       true},
      {"empty paths and defaults",
       [] {},
       {{"port", 0}, {"sensitivity", 1}},
       "SetHostVersion();GetFirmwareVersion;SetTrustedClients();SetLogFileEnabled(true);"
       "SetPollingPolicy(250,1000,15000);StopMulticast;StartUDP(0,1.00,false);"
       "StartMulticast(0);GetCertFingerprint",
       {"firmwareVersion=9.8.7", "status=running", "certFingerprint=" + fingerprint},
       "",
       0,
       true},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the forced results and recorded calls of the case before; otherwise a StartUDP set to
    // fail would fail in the later cases too.
    stub().Reset();
    WorkerHarness h;
    h.init();
    c.script();
    h.probe_errno = c.probe_errno;
    h.avahi_up = c.avahi_up;
    const QVariantMap reply = h.send(cmd("start", c.args));
    // The port is probed only after a failed StartUDP, and then the port asked for.
    const QStringList calls = stub().callList();
    // Of the expected call lists, only those of a failed StartUDP end with StopMulticast: success
    // ends with GetCertFingerprint and a failed StartMulticast with StopUDP. These cases all use
    // fullStart(), hence port 4242.
    EXPECT_EQ(h.probed, calls.endsWith("StopMulticast") ? QList<int>{4242} : QList<int>{});
    // Each call once with its arguments; their order only where it matters.
    EXPECT_EQ(testing::sortedCalls(calls),
              testing::sortedCalls(c.calls.split(u';', Qt::SkipEmptyParts)));
    // A start refused for its arguments made no calls, so there is no order to check.
    if (!calls.isEmpty()) {
      EXPECT_EQ(testing::startOrderFault(calls), QString());
    }
    // Unlike the calls, pushes are compared in the exact order they were sent.
    EXPECT_EQ(h.pushTexts(), c.pushes);
    EXPECT_EQ(reply.value("id").toInt(), 7);
    // A reply carries either a value or an error, never both, and each branch checks that the
    // other key is absent.
    if (c.error.isEmpty()) {
      EXPECT_TRUE(reply.value("ok").toBool());
      EXPECT_EQ(reply.value("value"), QVariant(true));
      EXPECT_FALSE(reply.contains("error"));
    } else {
      EXPECT_FALSE(reply.value("ok").toBool());
      EXPECT_EQ(reply.value("error").toString(), c.error);
      EXPECT_FALSE(reply.contains("value"));
    }
  }
}

TEST_F(BridgeWorkerTest, WithoutTheLibraryCommandsThatNeedItMakeNoCall) {
  WorkerHarness h;
  for (const char* type : {"start", "reloadPlugins", "pollDiagnostics", "approve", "reject",
                           "setPollingPolicy", "setLogFileEnabled"}) {
    // The commands are sent without arguments, so "start" lacks its port as well. The missing
    // library must be reported ahead of any bad argument.
    const QVariantMap r = h.send(cmd(type));
    EXPECT_FALSE(r.value("ok").toBool()) << type;
    EXPECT_EQ(r.value("error").toString(), QStringLiteral("Firmware not loaded")) << type;
  }
  // These answer ok and do nothing.
  for (const char* type : {"dropClient", "setTrustedClients", "poll", "ensureAdvertisingStopped"}) {
    const QVariantMap r = h.send(cmd(type));
    EXPECT_TRUE(r.value("ok").toBool()) << type;
    EXPECT_FALSE(r.contains("value")) << type;
  }
  // Stop still tells the main side that nothing runs.
  const QVariantMap stopped = h.send(cmd("stop"));
  // The answer is true although nothing was running, so the main side can send "stop" in any
  // state.
  EXPECT_EQ(stopped.value("value"), QVariant(true));
  EXPECT_EQ(h.pushTexts(), (QStringList{"nativeConnected=false", "status=stopped"}));
  EXPECT_EQ(stub().calls(), QString());
}

TEST_F(BridgeWorkerTest, MessageShapes) {
  WorkerHarness h;
  // No type: no reply at all; not a map: ignored.
  EXPECT_TRUE(h.send({{"id", 3}}).isEmpty());
  // A type that is present but null counts as no type.
  EXPECT_TRUE(h.send({{"id", 3}, {"type", QVariant()}}).isEmpty());
  // send() takes only maps, so this text goes to the worker directly.
  h.worker().handle(QVariant(QStringLiteral("start")));
  // No id: answered with -1.
  QVariantMap r = h.send({{"type", "poll"}});
  EXPECT_EQ(r.value("id").toLongLong(), -1);
  EXPECT_TRUE(r.value("ok").toBool());
  r = h.send(cmd("frobnicate"));
  EXPECT_FALSE(r.value("ok").toBool());
  EXPECT_EQ(r.value("error").toString(), QStringLiteral("Unknown command: frobnicate"));
}

TEST_F(BridgeWorkerTest, PollPassesPushEventsAndOnlyChangesOfTheConnectedFlag) {
  WorkerHarness h;
  h.init();
  // Polling is off until a start succeeds.
  h.send(cmd("poll"));
  // The library is loaded here, yet the poll makes no call: a successful start turns polling on,
  // not "init".
  EXPECT_EQ(stub().calls(), QString());
  h.send(cmd("start", {{"port", 1}, {"sensitivity", 1.0}}));
  // Drops the calls made by the start, so that the list checked below holds those of a single poll
  // pass.
  stub().Reset();

  h.send(cmd("poll"));
  // The first pass pushes the flag even when it is false, because no earlier value is known to
  // compare it with. The second pass finds it unchanged and stays silent.
  EXPECT_EQ(h.pushTexts(), QStringList{"nativeConnected=false"});
  EXPECT_EQ(testing::sortedCalls(stub().callList()),
            (QStringList{"GetStatus", "PollConnectionEvent"}));
  h.send(cmd("poll"));
  EXPECT_TRUE(h.pushes().isEmpty());

  stub().QueueEvent("connected|id1|Phone");
  stub().QueueEvent("");
  stub().Set("status", 7);
  h.send(cmd("poll"));
  // The event comes before the flag, though both arise in the same pass.
  EXPECT_EQ(h.pushTexts(), (QStringList{"event=connected|id1|Phone", "nativeConnected=true"}));
  // An empty line counts as no event (and is still released).
  h.send(cmd("poll"));
  EXPECT_TRUE(h.pushes().isEmpty());

  // After a stop the flag is pushed again by the next start's first pass.
  h.send(cmd("stop"));
  EXPECT_EQ(h.pushTexts(), (QStringList{"nativeConnected=false", "status=stopped"}));
  h.send(cmd("poll"));
  EXPECT_TRUE(h.pushes().isEmpty());
  h.send(cmd("start", {{"port", 1}, {"sensitivity", 1.0}}));
  h.send(cmd("poll"));
  // The stub's status is still 7, and true was already pushed before the stop. It is pushed again
  // because the stop made the worker forget the last value.
  EXPECT_EQ(h.pushTexts(), QStringList{"nativeConnected=true"});
}

TEST_F(BridgeWorkerTest, CommandsPassTheirArgumentsAndAnswerTheLibrarysResult) {
  WorkerHarness h;
  h.init();
  EXPECT_EQ(h.send(cmd("approve", {{"deviceId", "d1"}, {"code", "good"}})).value("value"),
            QVariant(true));
  // A refusal by the library is a normal answer with the value false, not an error reply.
  EXPECT_EQ(h.send(cmd("approve", {{"deviceId", "d1"}, {"code", "bad"}})).value("value"),
            QVariant(false));
  EXPECT_EQ(h.send(cmd("reject", {{"deviceId", "d2"}})).value("value"), QVariant(true));
  h.send(cmd("dropClient", {{"deviceId", "d3"}}));
  // The id holding a comma is left out, and the library gets x and w.
  h.send(cmd("setTrustedClients", {{"ids", QVariantList{"x", "y,z", "w"}}}));
  // Without `ids` the library is still called, with an empty list.
  h.send(cmd("setTrustedClients"));
  stub().Set("reloadPlugins", 0);
  EXPECT_EQ(h.send(cmd("reloadPlugins")).value("value"), QVariant(false));
  EXPECT_EQ(h.send(cmd("setPollingPolicy", {{"highMs", 50}, {"normalMs", 100}, {"lowMs", 1000}}))
                .value("value"),
            QVariant(true));
  EXPECT_EQ(h.send(cmd("setLogFileEnabled", {{"enabled", true}})).value("value"), QVariant(true));
  EXPECT_EQ(h.send(cmd("pollDiagnostics")).value("value").toString(),
            QStringLiteral(R"({"core:media":{"failures":1,"runs":12,"skipped":3}})"));
  h.send(cmd("ensureAdvertisingStopped"));
  // Each command makes exactly one call here, so the full list is compared in order. No start came
  // before: these commands need the library loaded, not the service running.
  EXPECT_EQ(stub().calls(),
            QStringLiteral("ApproveConnection(d1,good);ApproveConnection(d1,bad);"
                           "RejectConnection(d2);DropClient(d3);SetTrustedClients(x,w);"
                           "SetTrustedClients();ReloadPlugins;SetPollingPolicy(50,100,1000);"
                           "SetLogFileEnabled(true);GetPollDiagnostics;StopMulticast"));
}

TEST_F(BridgeWorkerTest, ATextWithANulIsRefusedNotCutShort) {
  WorkerHarness h;
  h.init();
  // The length 7 keeps the NUL and what follows it in the string. Passed on as a C string, the id
  // would end at the NUL and the library would approve "d1".
  const QVariantMap r =
      h.send(cmd("approve", {{"deviceId", QString::fromUtf8("d1\0evil", 7)}, {"code", "good"}}));
  EXPECT_FALSE(r.value("ok").toBool());
  EXPECT_EQ(r.value("error").toString(), QStringLiteral("text argument holds a NUL character"));
  EXPECT_EQ(stub().calls(), QString());
}

TEST_F(BridgeWorkerTest, NullTextsGiveTheirEmptyForms) {
  WorkerHarness h;
  h.init();
  // From here the library gives null for its texts. The diagnostics then read as an empty JSON
  // object, and a start still succeeds with an empty version and fingerprint.
  stub().Set("nullTexts", 1);
  EXPECT_EQ(h.send(cmd("pollDiagnostics")).value("value").toString(), QStringLiteral("{}"));
  h.send(cmd("start", {{"port", 1}, {"sensitivity", 1.0}}));
  EXPECT_EQ(h.pushTexts(), (QStringList{"firmwareVersion=", "status=running", "certFingerprint="}));
}

TEST_F(BridgeWorkerTest, LibraryLoadFailures) {
  {
    WorkerHarness h;
    const QVariantMap r = h.send(cmd("init", {{"libraryPath", "/nonexistent/libpadwire.so"}}));
    EXPECT_FALSE(r.value("ok").toBool());
    EXPECT_EQ(r.value("error").toString(), StartFailureText(StartFailure::libraryMissing, {}));
    // A failed "init" leaves the worker alive but without a library, so later commands are
    // answered as if "init" had never been sent.
    EXPECT_EQ(h.send(cmd("start", {{"port", 1}, {"sensitivity", 1.0}})).value("error").toString(),
              QStringLiteral("Firmware not loaded"));
  }
  {
    // A library without GetHostVersion cannot be bound, though the app never calls it.
    WorkerHarness h;
    const QVariantMap r = h.send(cmd("init", {{"libraryPath", KAVORA_STUB_MISSING_LIB}}));
    EXPECT_FALSE(r.value("ok").toBool());
    EXPECT_EQ(r.value("error").toString(),
              StartFailureText(StartFailure::libraryTooOld, {0, KAVORA_STUB_MISSING_LIB, true}));
    EXPECT_EQ(h.send(cmd("reloadPlugins")).value("error").toString(),
              QStringLiteral("Firmware not loaded"));
  }
  {
    // "ensureAdvertisingStopped" opens the library itself; a later "init" only answers.
    WorkerHarness h;
    EXPECT_TRUE(h.send(cmd("ensureAdvertisingStopped", {{"libraryPath", KAVORA_STUB_LIB}}))
                    .value("ok")
                    .toBool());
    // The path does not exist, yet the answer is true: with a library already open, the new path
    // is not tried.
    EXPECT_EQ(h.send(cmd("init", {{"libraryPath", "/nonexistent"}})).value("value"),
              QVariant(true));
    EXPECT_EQ(stub().calls(), QStringLiteral("StopMulticast"));
  }
}

TEST_F(BridgeWorkerTest, DisposeShutsTheBridgeDownAndEndsTheWorker) {
  WorkerHarness h;
  h.init();
  // The spy must be in place before "dispose" is sent, since finished() is emitted while that
  // command is being handled.
  QSignalSpy finished(&h.worker(), &BridgeWorker::finished);
  EXPECT_TRUE(h.send(cmd("dispose")).value("ok").toBool());
  EXPECT_EQ(finished.count(), 1);
  EXPECT_EQ(stub().calls(), QStringLiteral("ShutdownBridge"));
  // After "dispose" a command gets no reply at all, not even an error, so a caller must not wait
  // for one.
  EXPECT_TRUE(h.send(cmd("poll")).isEmpty());
}

}  // namespace
}  // namespace kavora
