#include "app/ui/tellivo_app.h"

namespace kavora {

namespace {

// SEAM(bridge): stands in for BridgeRepository until app/bridge is merged; it answers the
// other windows as a service that is not running and refuses every change.
class StoppedBridge : public MainWindowBridge {
 public:
  bool IsRunning() const override { return false; }
  void ReloadPlugins(std::function<void(bool)> done) override { done(false); }
  void PollDiagnostics(std::function<void(QList<JobCounters>)> done) override { done({}); }
  void SetPollingPolicy(qint64, qint64, qint64, std::function<void(bool)> done) override {
    done(false);
  }
  void SetLogFileEnabled(bool, std::function<void(bool)> done) override { done(false); }
};

}  // namespace

TellivoApp::TellivoApp(WindowController* controller, AppExit* app_exit, bool started_at_login,
                       QObject* parent)
    : QObject(parent), started_at_login_(started_at_login) {
  // SEAM(state holders): BridgeRepository, DeviceListRepository, DeviceListCubit,
  // CompatCubit, BridgeServiceCubit, ConnectionCubit, PairingBloc and HostPermissionGate
  // are created here, in this order, once app/bridge, app/devices, app/pairing and
  // app/settings are merged; then the repository goes to AppShutdown, advertising is
  // stopped and the device lists load, none of them waited for.
  bridge_ = std::make_unique<StoppedBridge>();
  Q_UNUSED(app_exit);
  RegisterMainWindowBridgeHandlers(*controller, bridge_.get());
}

TellivoApp::~TellivoApp() = default;

}  // namespace kavora
