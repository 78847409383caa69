/*
 * Holds two phone lists in memory, filled once from the preference store and written back whole on
 * each change. Changes and lookups by id load first, so a save cannot replace a stored list that
 * was never read. A stored value passes through StoredText and Decode into its list; if it cannot
 * be decoded, it waits in unreadable until the next save of that list puts it under a key of its
 * own.
 */
#include "app/devices/device_list_repository.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace kavora {

DeviceListRepository::DeviceListRepository(PreferenceStore store) : store_(std::move(store)) {}

void DeviceListRepository::ensureLoaded() {
  if (loaded_) return;
  std::unique_ptr<QSettings> settings = store_.Open();
  Load(*settings, approved_);
  Load(*settings, blocked_);
  loaded_ = true;
}

// None means unreadable, which Load must tell apart from a readable empty list. One bad object
// fails the whole text: with ids "a" and 7 the result is none, not "a" alone. Elements that are
// neither objects nor strings are skipped.
std::optional<QList<Device>> DeviceListRepository::Decode(const std::optional<QString>& text) {
  if (!text) return QList<Device>();
  // Qt's reader takes only arrays and objects at the top level.
  if (text->trimmed() == "null") return QList<Device>();
  QJsonParseError error;
  QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
  if (error.error != QJsonParseError::NoError) return std::nullopt;
  if (!document.isArray()) return std::nullopt;
  QList<Device> devices;
  for (const QJsonValue& element : document.array()) {
    if (element.isObject()) {
      std::optional<Device> device = Device::fromJson(element.toObject());
      if (!device) return std::nullopt;
      // Put instead of append, so a repeated id in the stored text still leaves one entry.
      Put(devices, *device);
    } else if (element.isString()) {
      Put(devices, Device::fromLegacyString(element.toString()));
    }
  }
  return devices;
}

namespace {

// The stored value as text, whatever shape the INI reader gave it: a list written by hand
// as bare JSON comes back split at its commas, and is joined back here.
std::optional<QString> StoredText(const QVariant& stored) {
  if (!stored.isValid()) return std::nullopt;
  // toString() gives empty text for a list of several parts, so they are joined first.
  if (stored.typeId() == QMetaType::QStringList) return stored.toStringList().join(',');
  return stored.toString();
}

}  // namespace

void DeviceListRepository::Load(QSettings& settings, StoredList& list) {
  const QVariant stored = settings.value(list.key);
  std::optional<QList<Device>> devices = Decode(StoredText(stored));
  if (devices) {
    list.devices = std::move(*devices);
    list.unreadable.reset();
  } else {
    // JSON "null" is a readable empty list; only damaged values are kept for later, in
    // the shape they were read, so the kept copy is what the file held.
    qWarning().noquote() << "[devices] stored" << list.key
                         << "cannot be read; it counts as empty and is kept as"
                         << QString(list.key) + ".unreadable when the list is next saved";
    list.devices.clear();
    list.unreadable = stored;
  }
}

padwire::Error DeviceListRepository::Save(std::initializer_list<StoredList*> lists) {
  std::unique_ptr<QSettings> settings = store_.Open();
  for (StoredList* list : lists) {
    // The old value is set under its own key in the same commit that replaces it, so it must be
    // handled before the list's key is overwritten.
    if (list->unreadable) {
      settings->setValue(QString(list->key) + ".unreadable", *list->unreadable);
      qWarning().noquote() << "[devices] unreadable" << list->key << "kept as"
                           << QString(list->key) + ".unreadable";
    }
    QJsonArray array;
    for (const Device& device : list->devices) array.append(device.toJson());
    settings->setValue(list->key,
                       QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
  }
  if (padwire::Error error = PreferenceStore::Commit(*settings)) return error;
  // Dropped only once the commit has succeeded. After a failed save the value stays here, and the
  // next save tries to keep it again.
  for (StoredList* list : lists) list->unreadable.reset();
  return {};
}

void DeviceListRepository::Put(QList<Device>& devices, const Device& device) {
  for (Device& existing : devices) {
    if (existing.deviceId == device.deviceId) {
      // Replacing in place keeps the phone's position: putting a new "a" into a, b gives a, b and
      // not b, a.
      existing = device;
      return;
    }
  }
  devices.append(device);
}

bool DeviceListRepository::Remove(QList<Device>& devices, const QString& device_id) {
  return devices.removeIf([&](const Device& d) { return d.deviceId == device_id; }) > 0;
}

bool DeviceListRepository::Contains(const QList<Device>& devices, const QString& device_id) {
  for (const Device& device : devices) {
    if (device.deviceId == device_id) return true;
  }
  return false;
}

padwire::Error DeviceListRepository::addToWhitelist(const Device& device) {
  ensureLoaded();
  Put(approved_.devices, device);
  // Leaving the other list belongs to the same save, so both keys are written together and the
  // phone ends up on one list.
  Remove(blocked_.devices, device.deviceId);
  return Save({&approved_, &blocked_});
}

padwire::Error DeviceListRepository::addToBlacklist(const Device& device) {
  ensureLoaded();
  Put(blocked_.devices, device);
  Remove(approved_.devices, device.deviceId);
  return Save({&approved_, &blocked_});
}

padwire::Error DeviceListRepository::removeFromBlacklist(const QString& device_id) {
  ensureLoaded();
  Remove(blocked_.devices, device_id);
  // Only the blocked list is written; the approved key stays as it is, even if its value was
  // unreadable.
  return Save({&blocked_});
}

bool DeviceListRepository::isWhitelisted(const QString& device_id) {
  ensureLoaded();
  return Contains(approved_.devices, device_id);
}

bool DeviceListRepository::isBlacklisted(const QString& device_id) {
  ensureLoaded();
  return Contains(blocked_.devices, device_id);
}

QString DeviceListRepository::actionFor(const QString& device_id) {
  // Blocked is asked first because the stored texts can name one id on both lists, and then
  // blocking must win.
  if (isBlacklisted(device_id)) return "reject";
  if (isWhitelisted(device_id)) return "approve";
  return "ask";
}

}  // namespace kavora
