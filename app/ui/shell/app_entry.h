// The app entry that every window's engine runs: the window argument picks the plugins,
// settings or main window; the main window brings the shipped plugin packages up to
// date, creates its root and shows itself unless the app was started at login.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "app/ui/shell/app_exit.h"
#include "app/ui/shell/tellivo_app.h"
#include "app/ui/shell/tray_menu.h"
#include "app/ui/shell/window_engine.h"

namespace kavora {

class AppEntry {
 public:
  struct Context {
    QStringList arguments;  // the process's command line
    AppExit* app_exit = nullptr;
    // What bringing the shipped plugin packages up to date left to tell.
    struct BundledSync {
      QString failure;  // an error text, empty on success
      // Folders of the app's own that could not be removed, to be named to the user once.
      QStringList leftovers;
    };
    // Brings the plugin packages shipped with the app up to date.
    std::function<BundledSync()> sync_bundled_packages;
    // The main window's root: where its bridge finds its settings and library.
    TellivoApp::Options root;
    // The main window's tray icon, owned by `parent`; unset: the system tray.
    std::function<TrayPort*(QObject* parent)> make_tray;
    // Writes or removes the login item; unset: StartupIntegration::apply.
    std::function<padwire::Error(bool launch_at_login)> apply_startup;
    // Whether the desktop shows tray icons (for the settings window's hints); unset:
    // QSystemTrayIcon::isSystemTrayAvailable.
    std::function<bool()> tray_available;
  };

  explicit AppEntry(Context context) : context_(std::move(context)) {}

  // Answers an error text, empty on success.
  QString Run(WindowEngine& engine) const;

 private:
  Context context_;
};

}  // namespace kavora
