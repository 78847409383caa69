/*
 * Maps the host settings to text keys in the preference store and back. Loading opens the store,
 * checks the schema, reads field by field with a default for each unreadable value, and at the end
 * accepts or drops the result as a whole. Saving sets the keys on one opened store and commits
 * them together, so the key constants are the contract between the two directions.
 */
#include "app/settings/settings_repository.h"

namespace kavora {
namespace {

constexpr char kSchema[] = "host_settings.schema";
constexpr char kMode[] = "host_settings.mode";
constexpr char kPreset[] = "host_settings.preset";
constexpr char kHigh[] = "host_settings.high";
constexpr char kNormal[] = "host_settings.normal";
constexpr char kLow[] = "host_settings.low";
constexpr char kSensitivity[] = "host_settings.sensitivity";
constexpr char kLaunch[] = "host_settings.launch";
constexpr char kStart[] = "host_settings.start";
constexpr char kMinimize[] = "host_settings.minimize";
constexpr char kClose[] = "host_settings.close";
constexpr char kNotifications[] = "host_settings.notifications";
constexpr char kSaveLogs[] = "host_settings.saveLogs";
constexpr char kDebug[] = "host_settings.debug";
constexpr char kPort[] = "host_settings.port";

// The store keeps every value as text; a value that does not read as the field's kind
// counts as absent.
int ReadInt(const QSettings& store, const char* key, int fallback) {
  bool ok = false;
  // toInt clears `ok` for a missing key as well as for text such as "lots", so both give the
  // fallback.
  int value = store.value(key).toInt(&ok);
  return ok ? value : fallback;
}

double ReadDouble(const QSettings& store, const char* key, double fallback) {
  bool ok = false;
  double value = store.value(key).toDouble(&ok);
  return ok ? value : fallback;
}

// The text is compared exactly because QVariant::toBool would take a word such as "maybe" as true.
// A value held as a real bool is accepted too.
bool ReadBool(const QSettings& store, const char* key, bool fallback) {
  QVariant value = store.value(key);
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  QString text = value.toString();
  if (text == "true") return true;
  if (text == "false") return false;
  return fallback;
}

}  // namespace

SettingsRepository::SettingsRepository(PreferenceStore store) : store_(std::move(store)) {}

HostSettings SettingsRepository::load() const {
  std::unique_ptr<QSettings> store = store_.Open();
  const HostSettings defaults;
  // A missing schema counts as 1 and is read on; 2 or more returns before another key is looked
  // at.
  if (ReadInt(*store, kSchema, 1) >= 2) return defaults;

  HostSettings read;
  // The match is exact: "Advanced" or a missing mode gives basic.
  read.mode =
      store->value(kMode).toString() == "advanced" ? PollingMode::advanced : PollingMode::basic;
  QString preset = store->value(kPreset).toString();
  read.preset = preset == "fast"         ? PollingPreset::fast
                : preset == "powerSaver" ? PollingPreset::powerSaver
                                         : PollingPreset::balanced;
  read.highMs = ReadInt(*store, kHigh, defaults.highMs);
  read.normalMs = ReadInt(*store, kNormal, defaults.normalMs);
  read.lowMs = ReadInt(*store, kLow, defaults.lowMs);
  read.mouseSensitivity = ReadDouble(*store, kSensitivity, defaults.mouseSensitivity);
  read.launchAtLogin = ReadBool(*store, kLaunch, defaults.launchAtLogin);
  read.startOnLaunch = ReadBool(*store, kStart, defaults.startOnLaunch);
  read.minimizeToTray = ReadBool(*store, kMinimize, defaults.minimizeToTray);
  read.closeToTray = ReadBool(*store, kClose, defaults.closeToTray);
  read.notifications = ReadBool(*store, kNotifications, defaults.notifications);
  read.saveLogsToFile = ReadBool(*store, kSaveLogs, defaults.saveLogsToFile);
  read.port = ReadInt(*store, kPort, defaults.port);
  // The effective policy is tested, not the raw intervals. A stored high of 40 is below the
  // minimum of 50, so in advanced mode even a good port is dropped with it, while in basic mode
  // the preset's intervals are tested and the 40 is kept.
  return read.effectivePolicy().withinBounds() ? read : defaults;
}

padwire::Error SettingsRepository::save(const HostSettings& settings) const {
  std::unique_ptr<QSettings> store = store_.Open();
  store->setValue(kMode, PollingModeName(settings.mode));
  store->setValue(kSchema, 1);
  store->setValue(kPreset, PollingPresetName(settings.preset));
  store->setValue(kHigh, settings.highMs);
  store->setValue(kNormal, settings.normalMs);
  store->setValue(kLow, settings.lowMs);
  store->setValue(kSensitivity, settings.mouseSensitivity);
  store->setValue(kLaunch, settings.launchAtLogin);
  store->setValue(kStart, settings.startOnLaunch);
  store->setValue(kMinimize, settings.minimizeToTray);
  store->setValue(kClose, settings.closeToTray);
  store->setValue(kNotifications, settings.notifications);
  store->setValue(kSaveLogs, settings.saveLogsToFile);
  store->remove(kDebug);
  store->setValue(kPort, settings.port);
  // Commit reports the outcome for the whole batch; until then the changes are pending in `store`.
  return PreferenceStore::Commit(*store);
}

}  // namespace kavora
