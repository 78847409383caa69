// The per-user preference store shared by every window: one INI file that each operation
// opens afresh, so a value another window saved is seen on the next read.
#pragma once

#include <QSettings>
#include <QString>
#include <memory>

#include "firmware/base/error.h"

namespace kavora {

class PreferenceStore {
 public:
  // The user's store: $XDG_CONFIG_HOME/com.kavora.pcApp/preferences.conf.
  PreferenceStore();
  explicit PreferenceStore(QString file_path);

  const QString& filePath() const { return file_path_; }
  // A store object that has just re-read the file.
  std::unique_ptr<QSettings> Open() const;
  // Writes every change made on `settings` with one sync; a store that could not be
  // written is an error ("Bad state: could not save preferences ...").
  static padwire::Error Commit(QSettings& settings);

 private:
  QString file_path_;
};

}  // namespace kavora
