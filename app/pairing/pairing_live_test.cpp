// The pairing flow end to end: the real bridge library in the bridge worker, the state
// holders on top, and phonesim as the phone, all on loopback with temporary folders.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/bridge/bridge_repository.h"
#include "app/devices/device_list_cubit.h"
#include "app/pairing/bridge_service_cubit.h"
#include "app/pairing/compat.h"
#include "app/pairing/pairing_bloc.h"
#include "app/pairing/state_holders_fixture.h"
#include "app/settings/settings_repository.h"
#include "firmware/base/test_services.h"

namespace kavora {
namespace {

// Upper limit for the waits on the phone and the holders; each wait ends as soon as its condition
// holds.
constexpr int kWaitMs = 60000;

// One phonesim run; its output is collected as it comes.
class Phone {
 public:
  // Starts the process at once. The output handler is connected before that, so no early line is
  // lost, but it runs only while the test is in the event loop, as in qWaitFor.
  Phone(const QString& command, int port, const QString& state, const QString& device_id,
        int hold_s = 0) {
    QObject::connect(&process_, &QProcess::readyReadStandardOutput,
                     [this] { output_ += QString::fromUtf8(process_.readAllStandardOutput()); });
    // Error output goes into the same text, so a failed check can print all that the phone said.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(KAVORA_PHONESIM, {command, "--port", QString::number(port), "--state", state,
                                     "--device-id", device_id, "--name", "Sim " + device_id,
                                     "--wait", "45", "--hold", QString::number(hold_s)});
  }
  ~Phone() {
    // A test that stops early leaves the phone running. It is killed and waited for, so that it
    // does not reach into the next test.
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  // The number phonesim asks to be picked, once it printed it.
  QString PickedNumber() const {
    // Searches all the output collected so far, so a line that arrives in two pieces is still
    // found: "pick 42 on the desktop" gives "42".
    static const QRegularExpression pick("pick (\\d\\d) on the desktop");
    QRegularExpressionMatch m = pick.match(output_);
    return m.hasMatch() ? m.captured(1) : QString();
  }
  // Also true for a process that could not be started, not just for one that has ended.
  bool Finished() const { return process_.state() == QProcess::NotRunning; }
  int ExitCode() const { return process_.exitCode(); }
  const QString& output() const { return output_; }

 private:
  QProcess process_;
  QString output_;
};

// Each test gets its own port, preference file and data folders, and the phone's state file lies
// in the same temporary folder.
class LivePairing : public ::testing::Test {
 protected:
  void SetUp() override {
    PADWIRE_REQUIRE_SERVICE("AVAHI");
    ASSERT_TRUE(dir_.isValid());
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      // The old values are kept and the folders redirected before the repository exists, so that
      // the library and the worker do not touch the user's own data.
      saved_env_.append({var, qgetenv(var)});
      qputenv(var, dir_.filePath(var).toUtf8());
    }
    port_ = padwire::testing::FreeLoopbackUdpPort();
    ASSERT_NE(port_, 0);
    HostSettings host;
    // The free port is saved as a setting, and the repository's loader reads the same store at
    // start. That is how the service and the simulated phone come to use the same port.
    host.port = port_;
    host.saveLogsToFile = false;
    ASSERT_FALSE(SettingsRepository(store_).save(host));

    BridgeRepository::Options options;
    options.loadSettings = BridgeStartSettingsLoader(SettingsRepository(store_));
    options.resolveLibraryPath = [] { return QStringLiteral(KAVORA_PADWIRE_LIB); };
    h_ = std::make_unique<testing::StateHolders>(options, store_);
    device_lists_ = h_->device_lists.get();
    bloc_ = h_->bloc.get();
  }

  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, and then there may be no
    // holders yet.
    if (h_) {
      bool disposed = false;
      // Disposing finishes later, through a callback, so it is waited for before the holders are
      // destroyed and the environment is put back.
      h_->repository->dispose([&] { disposed = true; });
      EXPECT_TRUE(QTest::qWaitFor([&] { return disposed; }, kWaitMs));
      h_.reset();
    }
    for (const auto& [var, value] : saved_env_) qputenv(var, value);
  }

  void StartService() {
    ASSERT_EQ(h_->Run(&BridgeServiceCubit::start), BridgeServiceStatus::running)
        << h_->service->state().error.value_or("").toStdString();
  }
  void StopService() {
    ASSERT_EQ(h_->Run(&BridgeServiceCubit::stop), BridgeServiceStatus::stopped);
  }

  // Waits for the dialog of `phone`'s request and for the number phonesim shows.
  void AwaitDialog(const Phone& phone) {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return h_->Is<PairingShowNumberMatch>() && !phone.PickedNumber().isEmpty(); },
        kWaitMs))
        << phone.output().toStdString();
  }

  QString StatePath(const char* name) const { return dir_.filePath(name); }

  QTemporaryDir dir_;
  QList<QPair<const char*, QByteArray>> saved_env_;
  PreferenceStore store_{dir_.filePath("prefs.conf")};
  int port_ = 0;
  std::unique_ptr<testing::StateHolders> h_;
  DeviceListCubit* device_lists_ = nullptr;
  PairingBloc* bloc_ = nullptr;
};

TEST_F(LivePairing, PhonePairsByItsNumberAndReconnectsAsTrustedAfterARestart) {
  StartService();
  // Held for a while so that the service's polls see the phone connected.
  Phone phone("pair", port_, StatePath("phone-a.json"), "sim-a", 5);
  AwaitDialog(phone);

  // A copy, because the approval clears the session in the bloc while the test still needs it.
  const PairingSession session = *bloc_->session();
  EXPECT_EQ(session.deviceId, "sim-a");
  const QString shown = *pairingDisplayCode(session.commitment);
  QStringList options = buildMatchCodeOptions(shown);
  ASSERT_TRUE(options.contains(phone.PickedNumber()));
  // A double click: the same pick twice approves once and is no wrong PIN.
  const QString value = pairingPickValue(session, phone.PickedNumber());
  // The right number is turned into the full commitment, which is what the library accepts.
  EXPECT_EQ(value, session.commitment);
  bloc_->add(PairingCodeSelected{value});
  bloc_->add(PairingCodeSelected{value});

  ASSERT_TRUE(QTest::qWaitFor([&] { return phone.Finished(); }, kWaitMs));
  EXPECT_EQ(phone.ExitCode(), 0) << phone.output().toStdString();
  EXPECT_TRUE(phone.output().contains("paired by number match")) << phone.output().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return h_->Is<PairingIdle>(); }, kWaitMs));
  EXPECT_FALSE(h_->Showed<PairingWrongPin>());
  // Reads the recorded flag and not the current one, since the phone may already have gone again.
  EXPECT_TRUE(h_->connected_seen);
  EXPECT_EQ(DeviceIds(device_lists_->state().whitelist), QStringList{"sim-a"});
  // A second repository on the same store shows that the phone was saved and is not merely listed
  // in memory.
  DeviceListRepository stored(store_);
  EXPECT_TRUE(stored.isWhitelisted("sim-a"));

  StopService();
  EXPECT_FALSE(h_->connection->state());
  StartService();
  // From here on the record covers only the reconnection, which must not open a dialog.
  h_->states.clear();
  // Uses the state file and device id of the first run, so the service meets the phone it has
  // already paired with.
  Phone again("connect", port_, StatePath("phone-a.json"), "sim-a");
  ASSERT_TRUE(QTest::qWaitFor([&] { return again.Finished(); }, kWaitMs));
  EXPECT_EQ(again.ExitCode(), 0) << again.output().toStdString();
  EXPECT_TRUE(again.output().contains("connected as a trusted phone"))
      << again.output().toStdString();
  EXPECT_FALSE(h_->Showed<PairingShowNumberMatch>());
}

TEST_F(LivePairing, DecoyPickIsAWrongPinAndRejectsThePhone) {
  StartService();
  Phone phone("pair", port_, StatePath("phone-b.json"), "sim-b");
  AwaitDialog(phone);
  const PairingSession session = *bloc_->session();
  QString decoy;
  for (const QString& option : buildMatchCodeOptions(phone.PickedNumber())) {
    // Keeps the last number that is not the phone's; which of the decoys it is makes no
    // difference.
    if (option != phone.PickedNumber()) decoy = option;
  }
  EXPECT_EQ(pairingPickValue(session, decoy), decoy);
  bloc_->add(PairingCodeSelected{pairingPickValue(session, decoy)});

  ASSERT_TRUE(QTest::qWaitFor([&] { return phone.Finished(); }, kWaitMs));
  EXPECT_NE(phone.ExitCode(), 0) << phone.output().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return h_->Is<PairingWrongPin>(); }, kWaitMs));
  EXPECT_EQ(std::get<PairingWrongPin>(bloc_->state()).message, "Wrong PIN");
  EXPECT_FALSE(bloc_->session().has_value());
  // The pick was wrong, but the phone is not blocked and may ask again.
  EXPECT_EQ(device_lists_->actionFor("sim-b"), "ask");

  // The rejection's session event does not hide the message; dismissing it does.
  ASSERT_TRUE(QTest::qWaitFor([&] { return h_->event_types.contains("rejected"); }, kWaitMs))
      << h_->event_types.join(",").toStdString();
  EXPECT_TRUE(h_->Is<PairingWrongPin>());
  bloc_->add(PairingWrongPinDismissed{});
  EXPECT_TRUE(h_->Is<PairingIdle>());
}

TEST_F(LivePairing, BlockedPhoneIsRejectedWithoutADialog) {
  Device blocked;
  blocked.deviceId = "sim-c";
  // Differs from the name the phone will send, "Sim sim-c", so that the refresh can be seen.
  blocked.deviceName = "old name";
  ASSERT_FALSE(device_lists_->addToBlacklist(blocked));
  StartService();
  Phone phone("pair", port_, StatePath("phone-c.json"), "sim-c");
  ASSERT_TRUE(QTest::qWaitFor([&] { return phone.Finished(); }, kWaitMs));
  EXPECT_NE(phone.ExitCode(), 0) << phone.output().toStdString();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return h_->device_repository->blacklist().value(0).deviceName == "Sim sim-c"; },
      kWaitMs));  // the stored name is refreshed from the request
  EXPECT_FALSE(h_->Showed<PairingShowNumberMatch>());
  EXPECT_TRUE(h_->Is<PairingIdle>());
  EXPECT_EQ(device_lists_->actionFor("sim-c"), "reject");
  EXPECT_TRUE(device_lists_->state().whitelist.isEmpty());
}

}  // namespace
}  // namespace kavora
