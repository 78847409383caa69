// The login item: an XDG autostart entry that starts the app with "--startup", which the
// app reads as "launched at login" (no window, no permission dialogs).
#pragma once

#include <QString>
#include <QStringList>

#include "firmware/base/error.h"

namespace kavora {

class StartupIntegration {
 public:
  static constexpr char kStartupArgument[] = "--startup";
  static constexpr char kEntryName[] = "com.lantory.kavora.desktop";

  // Installs or removes the entry for the running executable under $XDG_CONFIG_HOME
  // ($HOME/.config when unset).
  static padwire::Error apply(bool enabled);
  // `config_home` is the folder that holds "autostart/".
  static padwire::Error configure(bool enabled, const QString& executable,
                                  const QString& config_home);
  static bool isStartupLaunch(const QStringList& arguments);

  // The program the login item starts: the running one when it is installed, else an
  // installed kavora-pc found on PATH (`on_path`, may be empty), else the running one (a
  // build tree with nothing installed). An installed program has the app's launcher entry
  // in ../share/applications beside its folder.
  static QString LoginProgram(const QString& running, const QString& on_path);

  static QString EntryPath(const QString& config_home);
  // The Exec value that runs `executable` with "--startup", quoted and escaped by the
  // Desktop Entry rules; fails for a path that an entry line cannot carry.
  static padwire::Result<QString> ExecLine(const QString& executable);
};

}  // namespace kavora
