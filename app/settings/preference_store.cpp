/*
 * Opens the INI file anew for each operation and turns a failed write into an error value. Changes
 * sit in the object that Open returns, so the same object has to go to Commit; a second one would
 * not report on them.
 */
#include "app/settings/preference_store.h"

#include <QStandardPaths>

namespace kavora {

PreferenceStore::PreferenceStore()
    : PreferenceStore(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                      "/com.kavora.pcApp/preferences.conf") {}

PreferenceStore::PreferenceStore(QString file_path) : file_path_(std::move(file_path)) {}

std::unique_ptr<QSettings> PreferenceStore::Open() const {
  auto settings = std::make_unique<QSettings>(file_path_, QSettings::IniFormat);
  settings->sync();
  return settings;
}

padwire::Error PreferenceStore::Commit(QSettings& settings) {
  // sync() returns nothing, so the outcome of the write is read from status() right after it.
  settings.sync();
  switch (settings.status()) {
    case QSettings::NoError:
      return {};
    case QSettings::AccessError:
      return padwire::Error("Bad state: could not save preferences to " +
                            settings.fileName().toStdString() + ": access error");
    case QSettings::FormatError:
      return padwire::Error("Bad state: could not save preferences to " +
                            settings.fileName().toStdString() + ": format error");
  }
  return {};
}

}  // namespace kavora
