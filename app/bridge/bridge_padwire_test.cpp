// The bridge client against the real libpadwire.so, opened from the support folder as the
// app opens it, with the phone simulator on loopback.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/bridge/app_shutdown.h"
#include "app/bridge/bridge_repository.h"
#include "app/bridge/firmware_loader.h"
#include "app/bridge/testdata/temporary_data_home.h"
#include "firmware/base/test_services.h"
#include "firmware/transport/udp_socket.h"
#include "tools/phonesim/phonesim.h"
#include "tools/phonesim/plugin_install.h"

namespace kavora {
namespace {

namespace fs = std::filesystem;
using padwire::Deadline;
using padwire::phonesim::Phone;

// Each simulator call gets a fresh deadline of this length, so a slow step takes no time from the
// next one.
constexpr auto kWait = std::chrono::seconds(20);

// Runs the event loop while it waits, which delivers the repository's callbacks and signals to
// this thread; a plain sleep would never see them. Gives false after 30 seconds.
bool eventually(const std::function<bool()>& done) { return QTest::qWaitFor(done, 30000); }

int freePort() {
  // Port 0 lets the system pick an unused port. The probe is closed before the number is returned,
  // so that the library can bind it.
  auto probe = padwire::transport::UdpSocket::Listen(0);
  EXPECT_TRUE(probe.ok());
  int port = (*probe)->LocalPort();
  (*probe)->Close();
  return port;
}

// Tests the port by binding it, and closes the probe again so that the check itself does not
// occupy it.
bool portFree(int port) {
  auto probe = padwire::transport::UdpSocket::Listen(port);
  if (!probe.ok()) return false;
  (*probe)->Close();
  return true;
}

// Live (not yet reaped) children of this process.
std::vector<int> children() {
  std::vector<int> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    // Names that are not numbers, such as "self", convert to 0 and are skipped.
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    // A process can end between the directory read and this open; it is then left out.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or ")", so parsing starts
    // after the last one: "42 (a) b) S 7" gives state S and parent 7.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == getpid()) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

// Gives each test its own data home, port and repository. The repository is declared last and so
// destroyed first, while the data home still exists.
class BridgePadwireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PADWIRE_REQUIRE_SERVICE("AVAHI");
    ASSERT_TRUE(home_.isValid());
    // The library as an updated firmware copy in the support folder.
    ASSERT_TRUE(QFile::link(QStringLiteral(PADWIRE_LIB_PATH), FirmwareLoader::sidecarPath()));
    port_ = freePort();
    BridgeRepository::Options options;
    // Captures the port by value, so the loader does not depend on the fixture. Settings other
    // than these two keep their defaults.
    options.loadSettings = [port = port_] {
      BridgeStartSettings s;
      s.port = port;
      s.saveLogsToFile = false;
      return BridgeResult<BridgeStartSettings>::success(s);
    };
    repo_ = std::make_unique<BridgeRepository>(options);
  }

  void TearDown() override {
    // Disposal finishes through a callback once the worker has answered, so the repository must
    // stay alive until then. The pointer is null when a test has already disposed of it.
    if (repo_) {
      bool disposed = false;
      repo_->dispose([&] { disposed = true; });
      EXPECT_TRUE(eventually([&] { return disposed; }));
      repo_.reset();
    }
  }

  void start(const QStringList& trusted = {}) {
    std::optional<BridgeResult<bool>> r;
    repo_->start(trusted, [&](BridgeResult<bool> got) { r = got; });
    ASSERT_TRUE(eventually([&] { return r.has_value(); }));
    // A start that the library refuses is still ok() but carries false, so both the result and its
    // value are checked.
    ASSERT_TRUE(r->ok()) << r->error().toStdString();
    ASSERT_TRUE(r->value());
  }

  testing::TemporaryDataHome home_;
  int port_ = 0;
  std::unique_ptr<BridgeRepository> repo_;
};

TEST_F(BridgePadwireTest, StartAndStopOpenAndCloseThePort) {
  QSignalSpy statuses(repo_.get(), &BridgeRepository::statusStream);
  bool checked = false;
  // When this succeeds the repository marks the library as opened, so the start() below goes
  // straight to its start request without "init".
  repo_->ensureAdvertisingStopped([&] { checked = true; });
  ASSERT_TRUE(eventually([&] { return checked; }));
  start();
  EXPECT_TRUE(repo_->isRunning());
  EXPECT_EQ(repo_->firmwareVersion(), QStringLiteral("1.5.0"));
  EXPECT_FALSE(portFree(port_));
  // The library keeps its identity in the support folder.
  EXPECT_TRUE(fs::exists(fs::path(home_.path().toStdString()) / "com.kavora.pcApp" / "dtls"))
      << "no host identity in the support folder";

  std::optional<BridgeResult<bool>> stopped;
  repo_->stop([&](BridgeResult<bool> r) { stopped = r; });
  ASSERT_TRUE(eventually([&] { return stopped.has_value(); }));
  ASSERT_TRUE(stopped->ok());
  EXPECT_EQ(repo_->status(), BridgeServiceStatus::stopped);
  EXPECT_TRUE(portFree(port_));
  // And it starts again.
  start();
  EXPECT_FALSE(portFree(port_));
}

// Another program holds the port: the start says so and what to do, in place of the
// library's bare false.
TEST_F(BridgePadwireTest, APortHeldByAnotherProgramIsNamedAsTheCause) {
  auto local = padwire::transport::UdpAddr::Parse("0.0.0.0:" + std::to_string(port_));
  ASSERT_TRUE(local.ok());
  // The socket has to stay open until the start has answered, or the bind would find no conflict.
  auto held = padwire::transport::UdpSocket::ListenOn(*local);
  ASSERT_TRUE(held.ok()) << held.error().message();
  std::optional<BridgeResult<bool>> r;
  repo_->start({}, [&](BridgeResult<bool> got) { r = got; });
  ASSERT_TRUE(eventually([&] { return r.has_value(); }));
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), QStringLiteral("Bad state: UDP port %1 is already in use by another "
                                       "program. Choose another port in Settings.")
                            .arg(port_));
  EXPECT_EQ(repo_->status(), BridgeServiceStatus::error);
  (*held)->Close();
  start();  // the port free again, the next start runs
}

// No Avahi daemon answers: the start says that, not the advice for a refused publication.
// The D-Bus library reads the system bus address once per process, so this runs on its own
// (ctest kavora_bridge_no_avahi_test), with an address where no bus listens.
TEST_F(BridgePadwireTest, DISABLED_AnAbsentAvahiDaemonIsNamedAsTheCause) {
  std::optional<BridgeResult<bool>> r;
  repo_->start({}, [&](BridgeResult<bool> got) { r = got; });
  ASSERT_TRUE(eventually([&] { return r.has_value(); }));
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(),
            QStringLiteral("Bad state: The Avahi daemon (avahi-daemon) is not running, so phones "
                           "cannot find this computer. Start avahi-daemon, then start the "
                           "service again."));
  EXPECT_EQ(repo_->status(), BridgeServiceStatus::error);
  EXPECT_TRUE(portFree(port_));  // the UDP server was stopped again
}

TEST_F(BridgePadwireTest, TheConnectedFlagFollowsAPhonePairedThroughTheRepository) {
  // Both spies exist before start(), because the first connected value, false, is emitted during
  // it and would otherwise be missed.
  QSignalSpy events(repo_.get(), &BridgeRepository::eventStream);
  QSignalSpy connected(repo_.get(), &BridgeRepository::nativeConnectedStream);
  start();
  // Repeated equal values are not emitted again, so exactly one signal is expected until a phone
  // connects.
  ASSERT_TRUE(eventually([&] { return connected.count() == 1; }));
  EXPECT_FALSE(connected[0][0].toBool());

  auto state = padwire::phonesim::NewPhoneState("", "Bridge Test Phone");
  ASSERT_TRUE(state.ok());
  padwire::phonesim::PhoneOptions opts;
  opts.host = *padwire::transport::UdpAddr::Parse("127.0.0.1:" + std::to_string(port_));
  auto opened = Phone::Open(*state, opts);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Phone& phone = **opened;
  // The phone state is new and start() passed no trusted clients, so the first connection has to
  // wait for approval.
  auto pending = phone.Connect(Deadline::After(kWait));
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  ASSERT_EQ(pending->type(), "session.pending");

  // The event passes through the worker and this thread's event loop, so it can arrive after the
  // phone already has its answer.
  ASSERT_TRUE(eventually([&] {
    return !events.isEmpty() && events.last()[0].value<BridgeEvent>().type == "pending";
  }));
  const BridgeEvent event = events.last()[0].value<BridgeEvent>();
  EXPECT_EQ(event.deviceId.toStdString(), state->device_id);
  EXPECT_EQ(event.deviceName, QStringLiteral("Bridge Test Phone"));
  // Both sides must show the same code; the approval below sends it back with the device id.
  EXPECT_EQ(event.matchCode.toStdString(), phone.match_code());

  std::optional<BridgeResult<bool>> approved;
  repo_->approve(event.deviceId, event.matchCode, [&](BridgeResult<bool> r) { approved = r; });
  ASSERT_TRUE(eventually([&] { return approved.has_value(); }));
  ASSERT_TRUE(approved->ok() && approved->value()) << approved->error().toStdString();
  ASSERT_TRUE(phone.AwaitApproval(Deadline::After(kWait)).ok());
  // This call and the next give a value that is true on error, unlike the results with ok(), hence
  // ASSERT_FALSE.
  ASSERT_FALSE(phone.OpenChannel(Deadline::After(kWait)));
  ASSERT_FALSE(phone.AuthenticateChannel(Deadline::After(kWait)));
  ASSERT_TRUE(eventually([&] { return repo_->nativeConnected(); }));
  EXPECT_TRUE(connected.last()[0].toBool());
  // The flag and the event are separate messages from the worker, so the event gets its own wait.
  EXPECT_TRUE(eventually(
      [&] { return events.last()[0].value<BridgeEvent>().type == QStringLiteral("connected"); }));

  // The phone leaves: the flag drops again.
  ASSERT_TRUE(phone.Disconnect(Deadline::After(kWait)).ok());
  ASSERT_TRUE(eventually([&] { return !repo_->nativeConnected(); }));
  EXPECT_FALSE(connected.last()[0].toBool());
}

TEST_F(BridgePadwireTest, QuitWithAPluginLoadedLeavesNoPluginProcessAndAFreePort) {
  const std::string plugins = FirmwareLoader::pluginsFolder().path.toStdString();
  const fs::path package = fs::path(PADWIRE_DECK_PLUGINS_DIR) / "com.kavora.launch.deckPlugin";
  // Takes the built package when there is one and otherwise installs from the manifest and the
  // program.
  auto installed = fs::exists(package)
                       ? padwire::phonesim::InstallPackage(package.string(), plugins)
                       : padwire::phonesim::InstallFiles(
                             std::string(PADWIRE_PLUGIN_SOURCES_DIR) + "/launch/manifest.json",
                             PADWIRE_LAUNCH_PROGRAM, plugins);
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  ASSERT_FALSE(padwire::phonesim::ApprovePlugins(plugins, {*installed}));

  // The baseline: with no child now, any child seen after start() came from the bridge.
  ASSERT_TRUE(children().empty());
  start();
  ASSERT_TRUE(eventually([] { return !children().empty(); })) << "the plugin did not start";

  AppShutdown& shutdown = AppShutdown::instance();
  // The instance outlives a test, so the mark and the repository are cleared before and after use;
  // a mark left set would make shutdown() skip the repository.
  shutdown.resetForTest();
  shutdown.setRepository(repo_.get());
  bool quit = false;
  // Disposal follows inside the completion callback, the same order that a termination signal
  // causes.
  shutdown.shutdown([&] { repo_->dispose([&] { quit = true; }); });
  ASSERT_TRUE(eventually([&] { return quit; }));
  // Also tells TearDown() that nothing is left to dispose of.
  repo_.reset();
  shutdown.resetForTest();
  // children() also lists ended processes that nobody has waited for, so an empty list means that
  // the plugin was reaped too.
  EXPECT_TRUE(children().empty());
  EXPECT_TRUE(portFree(port_));
}

}  // namespace
}  // namespace kavora
