// Publishes the approved and blocked phones to the home screen, the pairing flow and the
// service holder; every move goes through the repository first.
#pragma once

#include <QList>
#include <QObject>

#include "app/devices/device.h"
#include "app/devices/device_list_repository.h"
#include "firmware/base/error.h"

namespace kavora {

struct DeviceListState {
  QList<Device> whitelist;
  QList<Device> blacklist;
  bool loaded = false;

  friend bool operator==(const DeviceListState&, const DeviceListState&) = default;
};

class DeviceListCubit : public QObject {
  Q_OBJECT

 public:
  explicit DeviceListCubit(DeviceListRepository* repository, QObject* parent = nullptr);

  const DeviceListState& state() const { return state_; }

  void ensureLoaded();
  // A failed save is returned and publishes nothing.
  padwire::Error addToWhitelist(const Device& device);
  padwire::Error addToBlacklist(const Device& device);
  padwire::Error removeFromBlacklist(const QString& device_id);
  QString actionFor(const QString& device_id);

 signals:
  void stateChanged(const kavora::DeviceListState& state);

 private:
  void PublishFromRepository();

  DeviceListRepository* repository_;
  DeviceListState state_;
};

}  // namespace kavora
