// TellivoApp: the main window's root. It creates the state holders in their fixed order,
// hands the bridge to the shutdown path, starts answering the other windows' calls and
// loads the device lists; it lives as long as the process.
#pragma once

#include <QObject>
#include <memory>
#include <optional>

#include "app/bridge/bridge_repository.h"
#include "app/devices/device_list_cubit.h"
#include "app/devices/device_list_repository.h"
#include "app/pairing/bridge_service_cubit.h"
#include "app/pairing/compat.h"
#include "app/pairing/pairing_bloc.h"
#include "app/settings/host_permission.h"
#include "app/ui/shell/app_exit.h"
#include "app/ui/shell/window_hub.h"
#include "app/ui/shell/window_methods.h"

namespace kavora {

// The main window's handler over the real repository.
class BridgeRepositoryWindowBridge : public MainWindowBridge {
 public:
  explicit BridgeRepositoryWindowBridge(BridgeRepository* repository) : repository_(repository) {}

  bool IsRunning() const override;
  void ReloadPlugins(std::function<void(bool)> done) override;
  void PollDiagnostics(std::function<void(QList<JobCounters>)> done) override;
  // Intervals outside the int range are refused here: narrowed, they could wrap into
  // the accepted bounds.
  void SetPollingPolicy(qint64 high_ms, qint64 normal_ms, qint64 low_ms,
                        std::function<void(bool)> done) override;
  void SetLogFileEnabled(bool enabled, std::function<void(bool)> done) override;

 private:
  QPointer<BridgeRepository> repository_;
};

class TellivoApp : public QObject {
  Q_OBJECT

 public:
  struct Options {
    BridgeRepository::Options bridge;  // loadSettings defaults to the stored host settings
    PreferenceStore store;
  };

  TellivoApp(WindowController* controller, AppExit* app_exit, bool started_at_login,
             Options options, QObject* parent = nullptr);
  // Starts the shutdown, closes the holders and disposes of the repository.
  ~TellivoApp() override;

  bool startedAtLogin() const { return started_at_login_; }
  BridgeRepository* bridge() const { return bridge_; }
  DeviceListCubit* devices() const { return devices_; }
  CompatCubit* compat() const { return compat_; }
  BridgeServiceCubit* service() const { return service_; }
  ConnectionCubit* connection() const { return connection_; }
  PairingBloc* pairing() const { return pairing_; }
  const HostPermissionGate& permissions() const { return *permissions_; }

 private:
  QPointer<WindowController> controller_;
  bool started_at_login_;
  BridgeRepository* bridge_ = nullptr;
  std::unique_ptr<DeviceListRepository> devices_repo_;
  DeviceListCubit* devices_ = nullptr;
  CompatCubit* compat_ = nullptr;
  BridgeServiceCubit* service_ = nullptr;
  ConnectionCubit* connection_ = nullptr;
  PairingBloc* pairing_ = nullptr;
  std::optional<HostPermissionGate> permissions_;
  std::unique_ptr<BridgeRepositoryWindowBridge> window_bridge_;
};

}  // namespace kavora
