// The approved ("tellivo_whitelist") and blocked ("tellivo_blacklist") phones, kept in the
// preference store as JSON array texts. Loaded once; every move writes the changed lists
// back at once.
#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <optional>

#include "app/devices/device.h"
#include "app/settings/preference_store.h"
#include "firmware/base/error.h"

namespace kavora {

inline constexpr char kWhitelistKey[] = "tellivo_whitelist";
inline constexpr char kBlacklistKey[] = "tellivo_blacklist";

class DeviceListRepository {
 public:
  explicit DeviceListRepository(PreferenceStore store = PreferenceStore());

  void ensureLoaded();
  const QList<Device>& whitelist() const { return approved_.devices; }
  const QList<Device>& blacklist() const { return blocked_.devices; }

  padwire::Error addToWhitelist(const Device& device);
  padwire::Error addToBlacklist(const Device& device);
  padwire::Error removeFromBlacklist(const QString& device_id);

  bool isWhitelisted(const QString& device_id);
  bool isBlacklisted(const QString& device_id);
  // "reject" (blocked), "approve" (approved) or "ask".
  QString actionFor(const QString& device_id);

  // The decoded form of one stored text; an unreadable text decodes as an empty list.
  static std::optional<QList<Device>> Decode(const std::optional<QString>& text);

 private:
  struct StoredList {
    const char* key;
    QList<Device> devices;  // insertion order, one per id
    // The stored value when it could not be read; kept beside the key before the first
    // save replaces it, so that a damaged list is not lost without a trace.
    std::optional<QVariant> unreadable;
  };

  static void Put(QList<Device>& devices, const Device& device);
  static bool Remove(QList<Device>& devices, const QString& device_id);
  static bool Contains(const QList<Device>& devices, const QString& device_id);
  void Load(QSettings& settings, StoredList& list);
  padwire::Error Save(std::initializer_list<StoredList*> lists);

  PreferenceStore store_;
  StoredList approved_{kWhitelistKey, {}, std::nullopt};
  StoredList blocked_{kBlacklistKey, {}, std::nullopt};
  bool loaded_ = false;
};

}  // namespace kavora
