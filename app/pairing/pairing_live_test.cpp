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
#include "app/settings/settings_repository.h"
#include "firmware/base/test_services.h"

namespace kavora {
namespace {

constexpr int kWaitMs = 60000;

int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// One phonesim run; its output is collected as it comes.
class Phone {
 public:
  Phone(const QString& command, int port, const QString& state, const QString& device_id,
        int hold_s = 0) {
    QObject::connect(&process_, &QProcess::readyReadStandardOutput,
                     [this] { output_ += QString::fromUtf8(process_.readAllStandardOutput()); });
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(KAVORA_PHONESIM, {command, "--port", QString::number(port), "--state", state,
                                     "--device-id", device_id, "--name", "Sim " + device_id,
                                     "--wait", "45", "--hold", QString::number(hold_s)});
  }
  ~Phone() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  // The number phonesim asks to be picked, once it printed it.
  QString PickedNumber() const {
    static const QRegularExpression pick("pick (\\d\\d) on the desktop");
    QRegularExpressionMatch m = pick.match(output_);
    return m.hasMatch() ? m.captured(1) : QString();
  }
  bool Finished() const { return process_.state() == QProcess::NotRunning; }
  int ExitCode() const { return process_.exitCode(); }
  const QString& output() const { return output_; }

 private:
  QProcess process_;
  QString output_;
};

class LivePairing : public ::testing::Test {
 protected:
  void SetUp() override {
    PADWIRE_REQUIRE_SERVICE("AVAHI");
    ASSERT_TRUE(dir_.isValid());
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      saved_env_.append({var, qgetenv(var)});
      qputenv(var, dir_.filePath(var).toUtf8());
    }
    port_ = FreeUdpPort();
    ASSERT_NE(port_, 0);
    HostSettings host;
    host.port = port_;
    host.saveLogsToFile = false;
    ASSERT_FALSE(SettingsRepository(store_).save(host));

    BridgeRepository::Options options;
    options.loadSettings = BridgeStartSettingsLoader(SettingsRepository(store_));
    options.resolveLibraryPath = [] { return QStringLiteral(KAVORA_PADWIRE_LIB); };
    repository_ = std::make_unique<BridgeRepository>(options);
    device_repository_ = std::make_unique<DeviceListRepository>(store_);
    device_lists_ = std::make_unique<DeviceListCubit>(device_repository_.get());
    compat_ = std::make_unique<CompatCubit>([this] { return repository_->firmwareVersion(); });
    service_ = std::make_unique<BridgeServiceCubit>(repository_.get(), device_lists_.get());
    connection_ = std::make_unique<ConnectionCubit>(repository_.get(), service_.get());
    bloc_ = std::make_unique<PairingBloc>(repository_.get(), compat_.get(), device_lists_.get(),
                                          service_.get());
    QObject::connect(bloc_.get(), &PairingBloc::stateChanged,
                     [this](const PairingState& s) { states_.append(s); });
    QObject::connect(connection_.get(), &ConnectionCubit::stateChanged,
                     [this](bool c) { connected_seen_ |= c; });
    device_lists_->ensureLoaded();
  }

  void TearDown() override {
    if (repository_) {
      bool disposed = false;
      repository_->dispose([&] { disposed = true; });
      EXPECT_TRUE(QTest::qWaitFor([&] { return disposed; }, kWaitMs));
    }
    bloc_.reset();
    connection_.reset();
    service_.reset();
    compat_.reset();
    device_lists_.reset();
    repository_.reset();
    for (const auto& [var, value] : saved_env_) qputenv(var, value);
  }

  void StartService() {
    bool done = false;
    service_->start([&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
    ASSERT_EQ(service_->state().status, BridgeServiceStatus::running)
        << service_->state().error.value_or("").toStdString();
  }

  void StopService() {
    bool done = false;
    service_->stop([&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
    ASSERT_EQ(service_->state().status, BridgeServiceStatus::stopped);
  }

  // Waits for the dialog of `phone`'s request and for the number phonesim shows.
  void AwaitDialog(const Phone& phone) {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return std::holds_alternative<PairingShowNumberMatch>(bloc_->state()) &&
                 !phone.PickedNumber().isEmpty();
        },
        kWaitMs))
        << phone.output().toStdString();
  }

  bool Showed(auto kind) const {
    for (const PairingState& s : states_) {
      if (std::holds_alternative<decltype(kind)>(s)) return true;
    }
    return false;
  }

  QString StatePath(const char* name) const { return dir_.filePath(name); }

  QTemporaryDir dir_;
  QList<QPair<const char*, QByteArray>> saved_env_;
  PreferenceStore store_{dir_.filePath("prefs.conf")};
  int port_ = 0;
  std::unique_ptr<BridgeRepository> repository_;
  std::unique_ptr<DeviceListRepository> device_repository_;
  std::unique_ptr<DeviceListCubit> device_lists_;
  std::unique_ptr<CompatCubit> compat_;
  std::unique_ptr<BridgeServiceCubit> service_;
  std::unique_ptr<ConnectionCubit> connection_;
  std::unique_ptr<PairingBloc> bloc_;
  QList<PairingState> states_;
  bool connected_seen_ = false;
};

TEST_F(LivePairing, PhonePairsByItsNumberAndReconnectsAsTrustedAfterARestart) {
  StartService();
  // Held for a while so that the service's polls see the phone connected.
  Phone phone("pair", port_, StatePath("phone-a.json"), "sim-a", 2);
  AwaitDialog(phone);

  const PairingSession session = *bloc_->session();
  EXPECT_EQ(session.deviceId, "sim-a");
  const QString shown = *pairingDisplayCode(session.commitment);
  QStringList options = buildMatchCodeOptions(shown);
  ASSERT_TRUE(options.contains(phone.PickedNumber()));
  // A double click: the same pick twice approves once and is no wrong PIN.
  const QString value = pairingPickValue(session, phone.PickedNumber());
  EXPECT_EQ(value, session.commitment);
  bloc_->add(PairingCodeSelected{value});
  bloc_->add(PairingCodeSelected{value});

  ASSERT_TRUE(QTest::qWaitFor([&] { return phone.Finished(); }, kWaitMs));
  EXPECT_EQ(phone.ExitCode(), 0) << phone.output().toStdString();
  EXPECT_TRUE(phone.output().contains("paired by number match")) << phone.output().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::holds_alternative<PairingIdle>(bloc_->state()); },
                              kWaitMs));
  EXPECT_FALSE(Showed(PairingWrongPin{}));
  EXPECT_TRUE(connected_seen_);
  EXPECT_EQ(DeviceIds(device_lists_->state().whitelist), QStringList{"sim-a"});
  DeviceListRepository stored(store_);
  EXPECT_TRUE(stored.isWhitelisted("sim-a"));

  StopService();
  EXPECT_FALSE(connection_->state());
  StartService();
  states_.clear();
  Phone again("connect", port_, StatePath("phone-a.json"), "sim-a");
  ASSERT_TRUE(QTest::qWaitFor([&] { return again.Finished(); }, kWaitMs));
  EXPECT_EQ(again.ExitCode(), 0) << again.output().toStdString();
  EXPECT_TRUE(again.output().contains("connected as a trusted phone"))
      << again.output().toStdString();
  EXPECT_FALSE(Showed(PairingShowNumberMatch{}));
}

TEST_F(LivePairing, DecoyPickIsAWrongPinAndRejectsThePhone) {
  StartService();
  Phone phone("pair", port_, StatePath("phone-b.json"), "sim-b");
  AwaitDialog(phone);
  const PairingSession session = *bloc_->session();
  QString decoy;
  for (const QString& option : buildMatchCodeOptions(phone.PickedNumber())) {
    if (option != phone.PickedNumber()) decoy = option;
  }
  EXPECT_EQ(pairingPickValue(session, decoy), decoy);
  bloc_->add(PairingCodeSelected{pairingPickValue(session, decoy)});

  ASSERT_TRUE(QTest::qWaitFor([&] { return phone.Finished(); }, kWaitMs));
  EXPECT_NE(phone.ExitCode(), 0) << phone.output().toStdString();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return std::holds_alternative<PairingWrongPin>(bloc_->state()); }, kWaitMs));
  EXPECT_EQ(std::get<PairingWrongPin>(bloc_->state()).message, "Wrong PIN");
  EXPECT_FALSE(bloc_->session().has_value());
  EXPECT_EQ(device_lists_->actionFor("sim-b"), "ask");

  // The rejection's session events do not hide the message; dismissing it does.
  QTest::qWait(1000);
  EXPECT_TRUE(std::holds_alternative<PairingWrongPin>(bloc_->state()));
  bloc_->add(PairingWrongPinDismissed{});
  EXPECT_TRUE(std::holds_alternative<PairingIdle>(bloc_->state()));
}

TEST_F(LivePairing, BlockedPhoneIsRejectedWithoutADialog) {
  Device blocked;
  blocked.deviceId = "sim-c";
  blocked.deviceName = "old name";
  ASSERT_FALSE(device_lists_->addToBlacklist(blocked));
  StartService();
  Phone phone("pair", port_, StatePath("phone-c.json"), "sim-c");
  ASSERT_TRUE(QTest::qWaitFor([&] { return phone.Finished(); }, kWaitMs));
  EXPECT_NE(phone.ExitCode(), 0) << phone.output().toStdString();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return device_repository_->blacklist().value(0).deviceName == "Sim sim-c"; },
      kWaitMs));  // the stored name is refreshed from the request
  EXPECT_FALSE(Showed(PairingShowNumberMatch{}));
  EXPECT_TRUE(std::holds_alternative<PairingIdle>(bloc_->state()));
  EXPECT_EQ(device_lists_->actionFor("sim-c"), "reject");
  EXPECT_TRUE(device_lists_->state().whitelist.isEmpty());
}

}  // namespace
}  // namespace kavora
