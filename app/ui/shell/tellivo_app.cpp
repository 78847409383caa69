/*
 * Builds the main window's state holders around one BridgeRepository and opens that repository to
 * the other windows' calls and to the exit path. Each holder is created after the ones it is
 * given, so the order in the constructor matters, and the destructor takes them down in reverse.
 * BridgeRepositoryWindowBridge forwards calls to the repository and, once that is gone, answers at
 * once with false or an empty list, so callers still get their callback.
 */
#include "app/ui/shell/tellivo_app.h"

#include <limits>

#include "app/bridge/app_shutdown.h"
#include "app/settings/settings_repository.h"

namespace kavora {

namespace {

// A plain cast would turn 4294968296 into 1000, a plausible interval; here it gives nullopt.
std::optional<int> AsInt(qint64 value) {
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

}  // namespace

bool BridgeRepositoryWindowBridge::IsRunning() const {
  return repository_ != nullptr && repository_->isRunning();
}

void BridgeRepositoryWindowBridge::ReloadPlugins(std::function<void(bool)> done) {
  if (repository_ == nullptr) return done(false);
  repository_->reloadPlugins(std::move(done));
}

void BridgeRepositoryWindowBridge::PollDiagnostics(std::function<void(QList<JobCounters>)> done) {
  if (repository_ == nullptr) return done({});
  repository_->pollDiagnostics(
      [done = std::move(done)](const QMap<QString, PollDiagnostic>& diagnostics) {
        QList<JobCounters> jobs;
        // QMap iterates in key order, so the jobs come out sorted by key.
        for (auto it = diagnostics.begin(); it != diagnostics.end(); ++it) {
          jobs.append({it.key(), it->runs, it->skipped, it->failures});
        }
        done(jobs);
      });
}

void BridgeRepositoryWindowBridge::SetPollingPolicy(qint64 high_ms, qint64 normal_ms, qint64 low_ms,
                                                    std::function<void(bool)> done) {
  const std::optional<int> high = AsInt(high_ms), normal = AsInt(normal_ms), low = AsInt(low_ms);
  // One interval out of range refuses all three, so a policy is never applied in part.
  if (repository_ == nullptr || !high || !normal || !low) return done(false);
  repository_->setPollingPolicy(*high, *normal, *low, std::move(done));
}

void BridgeRepositoryWindowBridge::SetLogFileEnabled(bool enabled, std::function<void(bool)> done) {
  if (repository_ == nullptr) return done(false);
  repository_->setLogFileEnabled(enabled, std::move(done));
}

TellivoApp::TellivoApp(WindowController* controller, AppExit* app_exit, bool started_at_login,
                       Options options, QObject* parent)
    : QObject(parent), controller_(controller), started_at_login_(started_at_login) {
  if (!options.bridge.loadSettings) {
    // Copied into the loader, which is moved into the repository and outlives `options`. The
    // settings are read from the store at each call, not captured now.
    const PreferenceStore store = options.store;
    options.bridge.loadSettings = [store] {
      const HostSettings s = SettingsRepository(store).load();
      const PollPolicy policy = s.effectivePolicy();
      return BridgeResult<BridgeStartSettings>::success({s.port, s.mouseSensitivity,
                                                         s.saveLogsToFile, policy.highMs,
                                                         policy.normalMs, policy.lowMs});
    };
  }
  // The holders in their fixed order.
  bridge_ = new BridgeRepository(std::move(options.bridge), this);
  devices_repo_ = std::make_unique<DeviceListRepository>(options.store);
  devices_ = new DeviceListCubit(devices_repo_.get(), this);
  BridgeRepository* bridge = bridge_;
  compat_ = new CompatCubit([bridge] { return bridge->firmwareVersion(); }, this);
  service_ = new BridgeServiceCubit(bridge_, devices_, this);
  connection_ = new ConnectionCubit(bridge_, service_, this);
  pairing_ = new PairingBloc(bridge_, compat_, devices_, service_, this);
  // `controller` is used here and below without a check, so it must not be null, although the
  // destructor allows for it having gone since.
  permissions_.emplace(
      HostPermissionGate::platform(std::make_shared<MethodChannelOsPermissionChannel>(
          controller->ChannelHandler(QString::fromLatin1(kPermissionChannel)))));

  AppShutdown::instance().setRepository(bridge_);
  if (app_exit != nullptr) {
    // The hook can run after this object has deleted the repository, so it holds a guarded
    // pointer. `done` is called in that case too, or the exit would wait for it in vain.
    QPointer<BridgeRepository> repository = bridge_;
    app_exit->SetShutdownHook([repository](std::function<void()> done) {
      AppShutdown::instance().shutdown([repository, done] {
        if (repository != nullptr) {
          repository->dispose(done);
        } else {
          done();
        }
      });
    });
  }
  // None of these three is waited for.
  bridge_->ensureAdvertisingStopped();
  window_bridge_ = std::make_unique<BridgeRepositoryWindowBridge>(bridge_);
  RegisterMainWindowBridgeHandlers(*controller, window_bridge_.get());
  devices_->ensureLoaded();
}

TellivoApp::~TellivoApp() {
  // Cleared first, so that no window call reaches window_bridge_ while the parts behind it are
  // torn down.
  if (controller_ != nullptr) controller_->SetMethodHandler({});
  AppShutdown::instance().shutdown();
  // Closed in reverse order of creation, while all the holders still exist.
  pairing_->close();
  connection_->close();
  service_->close();
  // The holders go before the repository they hold on to.
  delete pairing_;
  delete connection_;
  delete service_;
  delete compat_;
  // devices_ uses devices_repo_, a member destroyed after this body. Left to QObject's child
  // cleanup, which runs later still, the cubit would outlive its repository.
  delete devices_;
  delete bridge_;  // disposes of the worker, waiting for it within its limit
}

}  // namespace kavora
