// Whether the host service runs, whether a start or stop is under way and the last
// failure; the only way the screens start and stop the service. Starts and stops run one
// at a time in the order they were asked for.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "app/bridge/bridge_repository.h"
#include "app/bridge/bridge_result.h"
#include "app/devices/device_list_cubit.h"
#include "app/settings/settings_repository.h"

namespace kavora {

struct BridgeServiceState {
  BridgeServiceStatus status = BridgeServiceStatus::stopped;
  bool busy = false;
  std::optional<QString> error;

  // Each given value replaces the current one; `clearError` drops the error whatever
  // `error` says.
  BridgeServiceState copyWith(std::optional<BridgeServiceStatus> status = std::nullopt,
                              std::optional<bool> busy = std::nullopt,
                              std::optional<QString> error = std::nullopt,
                              bool clearError = false) const;
  friend bool operator==(const BridgeServiceState&, const BridgeServiceState&) = default;
};

// The settings a start takes, read from the preference store at every start; for
// BridgeRepository::Options::loadSettings.
std::function<BridgeResult<BridgeStartSettings>()> BridgeStartSettingsLoader(
    SettingsRepository settings);

class BridgeServiceCubit : public QObject {
  Q_OBJECT

 public:
  BridgeServiceCubit(BridgeRepository* repository, DeviceListCubit* device_lists,
                     QObject* parent = nullptr);

  const BridgeServiceState& state() const { return state_; }

  // Failures end in the state; `done` runs when this start or stop has run.
  void start(std::function<void()> done = {});
  void stop(std::function<void()> done = {});
  // Sends the approved phones' ids, in list order, as the library's trusted ids.
  void syncTrustedClients(BridgeDoneCallback done = {});
  // Stops following the repository; nothing is published afterwards.
  void close();

 signals:
  void stateChanged(const kavora::BridgeServiceState& state);

 private:
  using Action = std::function<void(std::function<void()> finished)>;
  void RunSerialized(Action action, std::function<void()> done);
  void RunNext();
  void Publish(BridgeServiceState next);

  BridgeRepository* repository_;
  DeviceListCubit* device_lists_;
  BridgeServiceState state_;
  QMetaObject::Connection status_subscription_;
  QList<QPair<Action, std::function<void()>>> queue_;
  bool action_running_ = false;
  bool closed_ = false;
};

// Whether a phone is connected: the repository's flag while the service runs, false
// otherwise.
class ConnectionCubit : public QObject {
  Q_OBJECT

 public:
  ConnectionCubit(BridgeRepository* repository, BridgeServiceCubit* service,
                  QObject* parent = nullptr);

  bool state() const { return state_; }
  void close();

 signals:
  void stateChanged(bool connected);

 private:
  void Publish(bool connected);

  BridgeRepository* repository_;
  QList<QMetaObject::Connection> subscriptions_;
  bool state_ = false;
  bool closed_ = false;
};

}  // namespace kavora

Q_DECLARE_METATYPE(kavora::BridgeServiceState)
