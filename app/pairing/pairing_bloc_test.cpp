// The state holders on the bridge repository with the scripted library in its worker:
// session events are queued in the library and reach the holders through real polls.
#include "app/pairing/pairing_bloc.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "app/bridge/bridge_repository.h"
#include "app/bridge/testdata/stub_library.h"
#include "app/bridge/testdata/temporary_data_home.h"
#include "app/pairing/bridge_service_cubit.h"
#include "app/pairing/state_holders_fixture.h"

namespace kavora {
namespace {

using namespace std::chrono_literals;
using testing::stubLibrary;

// Runs the event loop while it waits, which the polled events and the callbacks need to arrive at
// all. It returns as soon as the condition holds; 30 seconds is only the upper limit.
bool Eventually(const std::function<bool()>& done) { return QTest::qWaitFor(done, 30000); }

// Both codes have 64 characters. The first eight are the hex form of the number shown: 0000002a is
// 42 and 00000063 is 99. The filler letters keep the two codes apart and make upper and lower case
// differ.
const QString kCode = QString("0000002a") + QString(56, 'b');   // shows "42"
const QString kCode2 = QString("00000063") + QString(56, 'c');  // shows "99"

// By default the phone's version equals the host's minimum, 1.5.0 against 1.5.0, and the other
// limits are empty, so a request passes the version checks. A test changes just the field it is
// about.
struct Versions {
  QString client = "1.5.0";
  QString min_host, min_firmware, recommended_host, recommended_firmware, which;
  QString host_min_client = "1.5.0", host_recommended_client;
};

// Builds one event as fourteen fields joined by bars. Their order is fixed, and an empty value
// still keeps its separators, so later fields stay in place: between the two "1.5.0" of a default
// line lie five empty fields. The code is the last field but one.
QString Line(const QString& type, const QString& id, const QString& code = {},
             const Versions& v = {}) {
  return QStringList{type,
                     id,
                     "Phone " + id,
                     "a message",
                     v.client,
                     v.min_host,
                     v.min_firmware,
                     v.recommended_host,
                     v.recommended_firmware,
                     v.which,
                     v.host_min_client,
                     v.host_recommended_client,
                     code,
                     "7"}
      .join('|');
}

// Runs the whole set of state holders on the scripted library. h_ owns them and the raw pointers
// only borrow from it, so they are valid from SetUp until TearDown resets h_.
class StubbedHolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid() && data_home_.isValid());
    // The scripted library is shared by the tests, so its recorded calls and settings are cleared
    // before a new repository uses it. The exact call counts in the tests depend on this.
    stubLibrary().Reset();
    BridgeRepository::Options options;
    options.resolveLibraryPath = [] { return QStringLiteral(KAVORA_STUB_LIB); };
    // A short interval, since each delivered event and each changed status has to wait for a poll.
    options.pollInterval = 20ms;
    h_ = std::make_unique<testing::StateHolders>(options,
                                                 PreferenceStore(dir_.filePath("prefs.conf")));
    repository_ = h_->repository.get();
    device_lists_ = h_->device_lists.get();
    service_ = h_->service.get();
    connection_ = h_->connection.get();
    bloc_ = h_->bloc.get();
  }

  // The holders and their worker end here, while the temporary folders still exist.
  void TearDown() override { h_.reset(); }

  void Start() { ASSERT_EQ(h_->Run(&BridgeServiceCubit::start), BridgeServiceStatus::running); }

  // Queues the lines and waits until the worker's polls have taken them all.
  void Deliver(const QStringList& lines) {
    int seen = 0;
    // Connected before anything is queued, so that no event can slip by uncounted. The lambda
    // refers to a local counter, which is why the connection has to be cut before this method
    // returns.
    auto c = QObject::connect(repository_, &BridgeRepository::eventStream,
                              [&](const BridgeEvent&) { ++seen; });
    for (const QString& line : lines) stubLibrary().QueueEvent(line.toUtf8().constData());
    // Tests look at the bloc right after this returns. That is enough where an event is handled
    // without waiting for the library; where an answer is needed, they wait once more for the
    // resulting state.
    EXPECT_TRUE(Eventually([&] { return seen == lines.size(); }));
    QObject::disconnect(c);
  }

  template <typename S>
  bool Is() const {
    return h_->Is<S>();
  }

  // Goes straight to the bloc, without pairingPickValue, so a test can send a text that is neither
  // the commitment nor one of the numbers shown.
  void Pick(const QString& value) { bloc_->add(PairingCodeSelected{value}); }

  QTemporaryDir dir_;
  testing::TemporaryDataHome data_home_;
  std::unique_ptr<testing::StateHolders> h_;
  BridgeRepository* repository_ = nullptr;
  DeviceListCubit* device_lists_ = nullptr;
  BridgeServiceCubit* service_ = nullptr;
  ConnectionCubit* connection_ = nullptr;
  PairingBloc* bloc_ = nullptr;
};

TEST_F(StubbedHolders, PendingRequestsOpenReplaceOrAreIgnored) {
  Start();
  stubLibrary().Set("status", 5);  // running, with a phone connected (asking again)
  ASSERT_TRUE(Eventually([&] { return connection_->state(); }));
  // The first three must be dropped: an upper-case code, one of 63 characters and one without a
  // device id. The valid request comes last, so once it has been counted the others have been
  // handled too.
  Deliver({Line("pending", "p", kCode.toUpper()), Line("pending", "p", kCode.left(63)),
           Line("pending", "", kCode), Line("pending", "p", kCode)});
  ASSERT_EQ(h_->states.size(), 1);  // only the valid request
  const PairingSession first = std::get<PairingShowNumberMatch>(h_->states[0]).session;
  EXPECT_EQ(first.deviceId, "p");
  EXPECT_EQ(first.commitment, kCode);
  EXPECT_EQ(first.device.deviceName, "Phone p");
  EXPECT_TRUE(first.warnings.isEmpty());

  Deliver({Line("pending", "p", kCode)});  // the same request again
  // Acknowledging a forced update while the number dialog is open must not close it; neither this
  // nor the repeated request publishes a state.
  bloc_->add(PairingCompatAcknowledged{});
  EXPECT_EQ(h_->states.size(), 1);

  Deliver({Line("pending", "p", kCode2)});  // a new code replaces the session
  ASSERT_EQ(h_->states.size(), 2);
  EXPECT_EQ(bloc_->session()->commitment, kCode2);
  // The generation grows with the new session, which lets a late result of the older request be
  // told apart and dropped.
  EXPECT_GT(bloc_->session()->generation, first.generation);

  // "pending" and "incompatible" without forced issues leave the connected flag and the
  // dialog alone.
  Versions no_side;
  no_side.which = "";
  Deliver({Line("incompatible", "p", {}, no_side)});
  EXPECT_TRUE(connection_->state());
  ASSERT_TRUE(Is<PairingShowNumberMatch>());
  EXPECT_EQ(bloc_->session()->commitment, kCode2);
}

TEST_F(StubbedHolders, AcceptedCodeApprovesAndTrustsThePhone) {
  Start();
  Deliver({Line("pending", "p", kCode)});
  ASSERT_TRUE(Is<PairingShowNumberMatch>());
  Pick("good");  // the code the scripted library accepts
  // The second pick comes while the first is still with the library, so approving_ already holds
  // this session's generation and nothing more is sent. The count of one below checks that.
  Pick("good");
  ASSERT_TRUE(Eventually([&] { return Is<PairingIdle>(); }));
  EXPECT_EQ(stubLibrary().calls().count("ApproveConnection(p,good)"), 1);
  // The idle state alone does not prove that the trusted ids have reached the library, hence a
  // wait of its own.
  EXPECT_TRUE(Eventually([&] { return stubLibrary().calls().contains("SetTrustedClients(p)"); }));
  EXPECT_EQ(device_lists_->actionFor("p"), "approve");
  // Goes through every recorded state, because a wrong PIN shown only briefly by the second pick
  // would be missed in the final state.
  for (const PairingState& s : h_->states) EXPECT_FALSE(std::holds_alternative<PairingWrongPin>(s));
}

TEST_F(StubbedHolders, RefusedCodeIsAWrongPinUntilDismissed) {
  Start();
  Deliver({Line("pending", "p", kCode)});
  // This is the number on the screen, not the full commitment, so the library refuses it.
  Pick("42");
  ASSERT_TRUE(Eventually([&] { return Is<PairingWrongPin>(); }));
  EXPECT_FALSE(bloc_->session().has_value());
  // The events that follow a refusal must not replace the message with the idle state before the
  // user has seen it.
  Deliver({Line("rejected", "p"), Line("disconnected", "p")});
  EXPECT_TRUE(Is<PairingWrongPin>());
  Pick("good");  // no session any more: nothing is sent
  bloc_->add(PairingWrongPinDismissed{});
  EXPECT_TRUE(Is<PairingIdle>());
  EXPECT_FALSE(stubLibrary().calls().contains("ApproveConnection(p,good)"));
  // A wrong pick does not block the phone: its next request is asked about again.
  EXPECT_EQ(device_lists_->actionFor("p"), "ask");
}

TEST_F(StubbedHolders, ForcedUpdateRejectsAndSoftOneWarns) {
  Start();
  Versions old_phone;
  // 1.0.0 is below the host's minimum of 1.5.0, so this phone must update and no number dialog may
  // open.
  old_phone.client = "1.0.0";
  Deliver({Line("pending", "old", kCode, old_phone)});
  ASSERT_TRUE(Eventually([&] { return Is<PairingCompatRequired>(); }));
  QList<CompatIssue> issues = std::get<PairingCompatRequired>(bloc_->state()).issues;
  ASSERT_EQ(issues.size(), 1);
  EXPECT_EQ(issues[0].which, CompatWhich::client);
  EXPECT_TRUE(issues[0].message.startsWith("Phone app v"));
  // Checked without another wait: by the time the notice is shown, the library must already have
  // been told to reject the phone.
  EXPECT_TRUE(stubLibrary().calls().contains("RejectConnection(old)"));
  bloc_->add(PairingCompatAcknowledged{});
  EXPECT_TRUE(Is<PairingIdle>());

  Versions soft;
  // The phone's 1.5.0 meets the minimum of 1.5.0 but is below the recommended 1.6.0, which is a
  // warning and not a refusal. The dialog still opens and carries the warnings, the phone's first
  // and then the PC's.
  soft.host_recommended_client = "1.6.0";
  soft.recommended_host = "9.0.0";
  Deliver({Line("pending", "soft", kCode, soft)});
  ASSERT_TRUE(Is<PairingShowNumberMatch>());
  EXPECT_EQ(bloc_->session()->warnings,
            (QStringList{"Phone app update recommended (v1.6.0). Ask the user to update Kavora.",
                         "Kavora PC update recommended (v9.0.0)."}));

  // The library's own verdict: the firmware (the scripted library reports 9.8.7) is too
  // old for this phone.
  Versions needs_firmware;
  needs_firmware.which = "firmware";
  Deliver({Line("incompatible", "new", {}, needs_firmware)});
  ASSERT_TRUE(Is<PairingCompatRequired>());
  EXPECT_EQ(std::get<PairingCompatRequired>(bloc_->state()).issues,
            (QList<CompatIssue>{{CompatSeverity::force, CompatWhich::firmware,
                                 "Kavora PC firmware is outdated for the connecting phone."}}));
}

TEST_F(StubbedHolders, UserRejectionAndBlockedPhones) {
  Start();
  Deliver({Line("pending", "p", kCode)});
  bloc_->add(PairingUserRejected{});
  ASSERT_TRUE(Eventually([&] { return Is<PairingIdle>(); }));
  // Rejecting by hand also blocks the phone, which the second half of this test builds on.
  EXPECT_EQ(device_lists_->actionFor("p"), "reject");
  EXPECT_TRUE(stubLibrary().calls().contains("RejectConnection(p)"));

  // Forgets the dialog of the first request, so that the loop at the end judges only what the
  // second one showed.
  h_->states.clear();
  // The text stops at the bracket so that it matches the call whatever ids are sent. The number so
  // far is the base for expecting exactly one more.
  const qsizetype synced = stubLibrary().calls().count("SetTrustedClients(");
  Deliver({Line("pending", "p", kCode2)});
  // Rejected, kept blocked and the trusted ids sent again, without a dialog.
  ASSERT_TRUE(Eventually([&] {
    const QString calls = stubLibrary().calls();
    // Two rejections: the user's own and the automatic one for the blocked phone's new request.
    return calls.count("RejectConnection(p)") == 2 &&
           calls.count("SetTrustedClients(") == synced + 1;
  }));
  for (const PairingState& s : h_->states) {
    EXPECT_FALSE(std::holds_alternative<PairingShowNumberMatch>(s));
  }
}

TEST_F(StubbedHolders, ServiceStopClearsTheDialogAndTheConnectedFlag) {
  Start();
  stubLibrary().Set("status", 4);  // a phone is connected
  ASSERT_TRUE(Eventually([&] { return connection_->state(); }));
  Deliver({Line("pending", "p", kCode)});
  ASSERT_TRUE(Is<PairingShowNumberMatch>());
  EXPECT_TRUE(connection_->state());  // a pending request does not change the flag
  bool stopped = false;
  service_->stop([&] { stopped = true; });
  ASSERT_TRUE(Eventually([&] { return stopped; }));
  // These checks follow the stop's callback directly, so the dialog, the session and the connected
  // flag must all be cleared before the callback runs.
  EXPECT_TRUE(Is<PairingIdle>());
  EXPECT_FALSE(bloc_->session().has_value());
  EXPECT_FALSE(connection_->state());
  EXPECT_EQ(service_->state(), (BridgeServiceState{BridgeServiceStatus::stopped, false, {}}));
}

TEST_F(StubbedHolders, StartsAndStopsRunInTheOrderAsked) {
  int finished = 0;
  QList<BridgeServiceStatus> order;
  // The four requests are made back to back without waiting. Each callback notes the status at its
  // own moment, so the list shows whether a request was finished before the next one took effect.
  service_->start([&] { order.append(service_->state().status), ++finished; });
  service_->start([&] { order.append(service_->state().status), ++finished; });
  service_->stop([&] { order.append(service_->state().status), ++finished; });
  service_->start([&] { order.append(service_->state().status), ++finished; });
  ASSERT_TRUE(Eventually([&] { return finished == 4; }));
  EXPECT_EQ(order, (QList<BridgeServiceStatus>{
                       BridgeServiceStatus::running, BridgeServiceStatus::running,
                       BridgeServiceStatus::stopped, BridgeServiceStatus::running}));
  // Only the first start and the one after the stop open the port; the second start finds the
  // service already running.
  EXPECT_EQ(stubLibrary().calls().count("StartUDP"), 2);
  EXPECT_FALSE(service_->state().busy);
}

TEST_F(StubbedHolders, FailedStartEndsInTheStateAndARunningStatusClearsIt) {
  stubLibrary().Set("startUDP", 0);
  bool done = false;
  service_->start([&] { done = true; });
  ASSERT_TRUE(Eventually([&] { return done; }));
  EXPECT_EQ(service_->state().status, BridgeServiceStatus::error);
  EXPECT_FALSE(service_->state().busy);
  // The worker's sentence for the failed StartUDP (which one depends on the real port).
  const QString error = service_->state().error.value_or(QString());
  EXPECT_TRUE(error.startsWith("Bad state: ") && error.contains(" UDP port 55555"))
      << error.toStdString();

  stubLibrary().Set("startUDP", 1);
  // Drops the states of the failed attempt, so that the exact list below covers the second start
  // alone.
  h_->service_states.clear();
  done = false;
  service_->start([&] { done = true; });
  ASSERT_TRUE(Eventually([&] { return done; }));
  // busy with the error cleared, then the repository's "running", then not busy.
  EXPECT_EQ(h_->service_states,
            (QList<BridgeServiceState>{{BridgeServiceStatus::error, true, {}},
                                       {BridgeServiceStatus::running, true, {}},
                                       {BridgeServiceStatus::running, false, {}}}));
}

TEST(BridgeServiceCubit, StartPastTheRequestLimitEndsInTheTimeoutText) {
  QTemporaryDir dir;
  stubLibrary().Reset();
  // StartUDP takes 1500 ms against a request limit of 300 ms, so the request times out while the
  // library is still busy. The limit has to be set before the repository is built, so this test
  // does not use the fixture.
  stubLibrary().Set("startUdpDelayMs", 1500);
  BridgeRepository::Options options;
  options.resolveLibraryPath = [] { return QStringLiteral(KAVORA_STUB_LIB); };
  options.requestLimit = 300ms;
  testing::TemporaryDataHome data_home;
  {
    testing::StateHolders h(options, PreferenceStore(dir.filePath("prefs.conf")));
    EXPECT_EQ(h.Run(&BridgeServiceCubit::start), BridgeServiceStatus::error);
    EXPECT_EQ(h.service->state(),
              (BridgeServiceState{BridgeServiceStatus::error, false,
                                  QString("TimeoutException: Bridge worker request timed out: "
                                          "start")}));
  }
}

TEST(BridgeServiceState, CopyWith) {
  BridgeServiceState failed{BridgeServiceStatus::error, false, QString("x")};
  EXPECT_EQ(failed.copyWith(std::nullopt, true).error, "x");
  EXPECT_EQ(failed.copyWith(std::nullopt, std::nullopt, QString("y")).error, "y");
  // The last argument clears the error and wins even when a new text is passed with it. An empty
  // optional, as in the other calls, keeps the old value.
  EXPECT_FALSE(failed.copyWith(std::nullopt, std::nullopt, QString("y"), true).error);
  EXPECT_EQ(failed.copyWith(BridgeServiceStatus::running).status, BridgeServiceStatus::running);
}

}  // namespace
}  // namespace kavora
