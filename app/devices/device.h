// A phone as the app remembers it. Devices compare and hash by their id alone, so a list
// keeps one entry per phone whatever name or version it last reported.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

namespace kavora {

struct Device {
  QString deviceId;
  QString deviceName;
  QString clientVersion;
  // Taken from the session event that introduced the phone; never stored.
  QString minHost;
  QString minFirmware;
  QString recommendedHost;
  QString recommendedFirmware;
  QString hostMinClient;
  QString hostRecommendedClient;
  QString matchCode;

  friend bool operator==(const Device& a, const Device& b) { return a.deviceId == b.deviceId; }

  // {"device_id", "device_name", "client_version"}.
  QJsonObject toJson() const;
  // None when a present field is not a string.
  static std::optional<Device> fromJson(const QJsonObject& object);
  // An entry of the older stored form: a device object's JSON text, or "id,name".
  static Device fromLegacyString(const QString& text);
};

inline size_t qHash(const Device& device, size_t seed = 0) { return qHash(device.deviceId, seed); }

QStringList DeviceIds(const QList<Device>& devices);

}  // namespace kavora
