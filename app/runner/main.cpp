// kavora-pc: one process for the whole desktop app. It reads its command line before
// anything starts (so "--help" opens no window, port or advertisement), makes sure only one
// instance runs per user, sets up the Material dark style, and creates the main window; every window
// gets the same native plugins on its own engine, then runs the app entry.
#include <QApplication>
#include <QLocale>
#include <QQuickStyle>
#include <QString>
#include <QStringList>
#include <cstdio>

#include "app/bridge/app_shutdown.h"
#include "app/bridge/firmware_loader.h"
#include "app/plugininstall/plugin_installer.h"
#include "app/runner/command_line.h"
#include "app/runner/utf8_locale.h"
#include "app/ui/shell/app_entry.h"
#include "app/ui/shell/app_exit.h"
#include "app/ui/shell/app_icon.h"
#include "app/ui/theme/app_theme.h"
#include "app/ui/shell/permission_service.h"
#include "app/ui/shell/single_instance.h"
#include "app/ui/shell/window_host.h"
#include "app/ui/shell/window_hub.h"
#include "app/ui/shell/window_methods.h"

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
  const kavora::CommandLine command_line = kavora::ParseCommandLine(arguments);
  switch (command_line.action) {
    case kavora::CommandLine::Action::kHelp:
      std::fputs(qPrintable(kavora::CommandLineUsage()), stdout);
      return 0;
    case kavora::CommandLine::Action::kVersion:
      std::fputs(qPrintable(kavora::VersionLine()), stdout);
      return 0;
    case kavora::CommandLine::Action::kError:
      std::fprintf(stderr, "kavora-pc: %s\nTry 'kavora-pc --help'.\n",
                   qPrintable(command_line.error));
      return kavora::kExitUsage;
    case kavora::CommandLine::Action::kRun:
      break;
  }

  QApplication app(argc, argv);
  kavora::UseUtf8CharacterType();
  QApplication::setApplicationName(QStringLiteral("Kavora PC"));
  // The installed desktop entry's name: the desktop matches windows to its launcher by it.
  QApplication::setDesktopFileName(QString::fromLatin1(kavora::kAppId));
  QApplication::setWindowIcon(kavora::AppIcon());

  // "kavora-pc plugins" / "kavora-pc settings": that window, also from a running instance.
  const QString& window = command_line.window;
  // The data folder is locked too: a copy with another runtime folder finds this one.
  kavora::SingleInstance instance(QString(), kavora::FirmwareLoader::supportDir());
  switch (instance.Start(5000, window)) {
    case kavora::SingleInstance::Role::kSecondaryNotified:
      return 0;
    case kavora::SingleInstance::Role::kSecondaryRefused:
      std::fprintf(stderr, "kavora-pc: %s\n", qPrintable(instance.error()));
      return 1;
    case kavora::SingleInstance::Role::kSecondaryUnreachable:
      std::fprintf(stderr, "kavora-pc: another instance runs but does not answer: %s\n",
                   qPrintable(instance.error()));
      return 1;
    case kavora::SingleInstance::Role::kSecondaryFailed:
      std::fprintf(stderr, "kavora-pc: the running instance could not open the %s window: %s\n",
                   window.isEmpty() ? "main" : qPrintable(window), qPrintable(instance.error()));
      return 1;
    case kavora::SingleInstance::Role::kPrimary:
      if (!instance.error().isEmpty()) {
        std::fprintf(stderr, "kavora-pc: later launches cannot reach this one: %s\n",
                     qPrintable(instance.error()));
      }
      break;
  }

  // The app lives on in its tray icon when its windows close.
  QApplication::setQuitOnLastWindowClosed(false);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  kavora::AppTheme::RegisterQmlType();

  // Logout and Ctrl-C: the bridge is shut down and disposed of before the process ends.
  kavora::AppShutdown::instance().installSignalHandlers();
  kavora::AppExit app_exit;

  kavora::WindowHub hub;
  kavora::WindowHost host(&hub);
  // Ctrl+Q in any window: the menu's "Quit".
  host.SetQuit([&app_exit] { app_exit.Request(0); });
  kavora::KeepPortalConsentIn(kavora::FirmwareLoader::supportDir());
  host.SetCreatedWindowCallback([](kavora::WindowEngine& engine) {
    kavora::RegisterPermissionPlugin(engine.controller(), kavora::PlatformInputAccess());
  });
  auto sync_bundled = [] {
    const kavora::PluginRepository repository(kavora::FirmwareLoader::pluginsFolder().path);
    kavora::AppEntry::Context::BundledSync synced;
    synced.failure = QString::fromStdString(
        kavora::PluginInstaller(repository).SyncBundledPackages(&synced.leftovers).message());
    // Each is named once (here and in the main window): set aside, later starts remove it
    // quietly when they can.
    for (const QString& path : synced.leftovers) {
      std::fprintf(stderr, "kavora-pc: could not remove %s; it is left there, remove it by hand\n",
                   qPrintable(path));
    }
    return synced;
  };
  const kavora::AppEntry entry(
      {QApplication::arguments(), &app_exit, sync_bundled, {}, {}, {}, {}});
  host.SetEntryPoint([&entry](kavora::WindowEngine& engine) { return entry.Run(engine); });

  QString error;
  if (!hub.CreateWindow(QString(), &error)) {
    std::fprintf(stderr, "kavora-pc: cannot load the main window: %s\n", qPrintable(error));
    return 1;
  }

  auto open_window = [&host](const QString& argument) {
    const QString failure = host.OpenWindow(argument);
    if (!failure.isEmpty()) {
      std::fprintf(stderr, "kavora-pc: cannot open the %s window: %s\n", qPrintable(argument),
                   qPrintable(failure));
    }
    return failure;
  };
  if (!window.isEmpty()) open_window(window);

  // Another launch: like reopening the app from the Dock, or the window it names. What could
  // not be opened goes back to that launch, which reports it.
  instance.SetHandler([&host, &open_window](const QString& argument) {
    if (!argument.isEmpty()) return open_window(argument);
    host.Reopen();
    return QString();
  });
  return app.exec();
}
