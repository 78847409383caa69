/*
 * Turns phones into JSON objects and back, and reads the older stored strings too. ReadText
 * applies one rule to all three stored fields: absent or null gives the fallback, any other kind
 * than a string fails the record. fromLegacyString tries a JSON object first and otherwise splits
 * at commas, so it yields a device for every text.
 */
#include "app/devices/device.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace kavora {
namespace {

constexpr char kUnknownName[] = "Unknown Device";

// A present value that is not a string makes the whole record unreadable; null counts as
// absent, as in manifests, so one hand-edited entry cannot empty the whole list.
bool ReadText(const QJsonObject& object, const char* key, const QString& fallback, QString* out) {
  auto it = object.constFind(QLatin1String(key));
  if (it == object.constEnd() || it->isNull()) {
    *out = fallback;
    return true;
  }
  if (!it->isString()) return false;
  *out = it->toString();
  return true;
}

}  // namespace

QJsonObject Device::toJson() const {
  return QJsonObject{
      {"device_id", deviceId}, {"device_name", deviceName}, {"client_version", clientVersion}};
}

std::optional<Device> Device::fromJson(const QJsonObject& object) {
  Device device;
  if (!ReadText(object, "device_id", QString(), &device.deviceId) ||
      !ReadText(object, "device_name", kUnknownName, &device.deviceName) ||
      !ReadText(object, "client_version", QString(), &device.clientVersion)) {
    return std::nullopt;
  }
  return device;
}

Device Device::fromLegacyString(const QString& text) {
  if (text.startsWith('{')) {
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError && document.isObject()) {
      // An object that fails here, like text that does not parse, goes on to the comma split:
      // "{broken, Phone" becomes id "{broken" and name "Phone".
      if (std::optional<Device> device = fromJson(document.object())) return *device;
    }
  }
  QStringList parts = text.split(',');
  Device device;
  // Without a comma the whole text is the id, spaces included. Otherwise parts after the second
  // are dropped: " b , Galaxy , x" gives "b" and "Galaxy".
  if (parts.size() < 2) {
    device.deviceId = text;
    device.deviceName = kUnknownName;
  } else {
    device.deviceId = parts[0].trimmed();
    device.deviceName = parts[1].trimmed();
  }
  return device;
}

QStringList DeviceIds(const QList<Device>& devices) {
  QStringList ids;
  ids.reserve(devices.size());
  for (const Device& device : devices) ids.append(device.deviceId);
  return ids;
}

}  // namespace kavora
