/*
 * Builds the content of one window, chosen by the argument its controller carries. A secondary
 * window gets its view model and context properties, is loaded, and is shown at once. The main
 * window first syncs bundled packages, then creates the application root and the home view model,
 * whose hooks tie it to the window, tray, settings and exit. Run answers an empty string on
 * success and the load error otherwise.
 */
#include "app/ui/app_entry.h"

#include <QClipboard>
#include <QDebug>
#include <QFileDialog>
#include <QGuiApplication>
#include <QQmlContext>
#include <QWindow>

#include "app/bridge/firmware_loader.h"
#include "app/settings/settings_repository.h"
#include "app/ui/home_view_model.h"
#include "app/ui/plugins_view_model.h"
#include "app/ui/settings_view_model.h"
#include "app/ui/system_tray_controller.h"
#include "app/ui/tellivo_app.h"
#include "app/ui/window_view_model.h"

namespace kavora {

namespace {

// The system's open-file dialog (a portal or the desktop's own where the platform theme
// offers one), modal over the plugins window, with the one "Deck Plugin" file-type group.
void OpenPluginFileDialog(WindowEngine& engine, PluginsViewModel* plugins) {
  auto* dialog = new QFileDialog(nullptr, QStringLiteral("Add from file"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setNameFilter(plugins->fileFilter());
  dialog->setWindowModality(Qt::ApplicationModal);
  // The dialog has no parent widget, so this connection removes it if the engine goes first;
  // WA_DeleteOnClose covers the ordinary close.
  QObject::connect(&engine, &QObject::destroyed, dialog, &QObject::deleteLater);
  QObject::connect(dialog, &QFileDialog::fileSelected, plugins, &PluginsViewModel::addPluginFile);
  // Asking for the id forces the native window into being. Until then windowHandle() is null and
  // no transient parent could be set.
  dialog->winId();
  if (QWindow* handle = dialog->windowHandle(); handle && engine.window()) {
    handle->setTransientParent(engine.window());
  }
  dialog->open();
}

QUrl RootFor(WindowKind kind) {
  switch (kind) {
    case WindowKind::kPlugins:
      return QUrl(QStringLiteral("qrc:/kavora/ui/qml/PluginsWindow.qml"));
    case WindowKind::kSettings:
      return QUrl(QStringLiteral("qrc:/kavora/ui/qml/SettingsWindow.qml"));
    case WindowKind::kMain:
      // Leaving the switch without a default lets the compiler warn about a kind that is not
      // handled, while the main window remains the fallback.
      break;
  }
  return QUrl(QStringLiteral("qrc:/kavora/ui/qml/MainWindow.qml"));
}

// The hooks hold `controller` and `root` by reference, so both must outlive the returned view
// model.
HomeViewModel* NewHomeViewModel(WindowController& controller, TellivoApp& root,
                                const AppEntry::Context& context, WindowEngine* engine) {
  TrayPort* tray = context.make_tray ? context.make_tray(engine) : new SystemTrayController(engine);
  AppExit* app_exit = context.app_exit;
  HomeViewModel::Hooks hooks;
  const PreferenceStore store = context.root.store;
  // The store is captured by value and a repository is made on each call, so every call loads the
  // settings anew.
  hooks.load_settings = [store] { return SettingsRepository(store).load(); };
  hooks.apply_startup = context.apply_startup;
  hooks.show_window = [&controller] { controller.Focus(); };
  hooks.hide_window = [&controller] { controller.Hide(); };
  hooks.tray = tray;
  hooks.missing_permissions = [&root] { return root.permissions().missingRequired(); };
  hooks.permission_channel = std::make_shared<MethodChannelOsPermissionChannel>(
      controller.ChannelHandler(QString::fromLatin1(kPermissionChannel)));
  std::shared_ptr<InputAccessProbe> access = PlatformInputAccess();
  // Both hooks share ownership of the probe, which lives until the last of them is gone.
  hooks.input_access = [access] { return access->Info(); };
  hooks.restore_input_access = [access] { access->RestoreAccess(); };
  hooks.copy_text = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
  // Only the pointer is captured, not the context, so the hook does not depend on the AppEntry
  // staying alive. Without an AppExit, quitting does nothing.
  hooks.quit = [app_exit] {
    if (app_exit != nullptr) app_exit->Request(0);
  };
  return new HomeViewModel(
      {root.bridge(), root.devices(), root.service(), root.connection(), root.pairing()},
      std::move(hooks), root.startedAtLogin(), engine);
}

}  // namespace

QString AppEntry::Run(WindowEngine& engine) const {
  WindowController& controller = engine.controller();
  const WindowKind kind = WindowKindFor(controller.argument());
  QString error;
  if (std::optional<WindowOptions> options = SecondaryWindowOptions(kind)) {
    auto* view_model = new WindowViewModel(&controller, false, &engine);
    if (kind == WindowKind::kSettings) {
      auto* settings = new SettingsViewModel(&controller, context_.root.store, &engine);
      // Context properties are set before Load so that the QML finds them when its bindings are
      // first evaluated.
      engine.engine().rootContext()->setContextProperty(QStringLiteral("settingsViewModel"),
                                                        settings);
      settings->load();
    }
    if (kind == WindowKind::kPlugins) {
      PluginsViewModel::Options options;
      options.plugins_dir = FirmwareLoader::pluginsDir();
      auto* plugins = new PluginsViewModel(&controller, std::move(options), &engine);
      engine.engine().rootContext()->setContextProperty(QStringLiteral("pluginsModel"), plugins);
      QObject::connect(plugins, &PluginsViewModel::filePickRequested, &engine,
                       [plugins, &engine] { OpenPluginFileDialog(engine, plugins); });
    }
    if (!engine.Load(RootFor(kind), view_model, &error)) return error;
    engine.ApplyOptions(*options);
    RegisterSecondaryWindowHandler(controller);
    engine.Show(true);
    return QString();
  }

  if (context_.sync_bundled_packages) {
    const QString failure = context_.sync_bundled_packages();
    if (!failure.isEmpty()) {
      // A failed sync is only logged; the app starts with the packages it already has.
      qDebug().noquote() << QStringLiteral("[plugins] Bundled update failed: ") + failure;
    }
  }
  const bool started_at_login = context_.arguments.contains(QStringLiteral("--startup"));
  engine.SetPreventClose(true);
  auto* root =
      new TellivoApp(&controller, context_.app_exit, started_at_login, context_.root, &engine);
  auto* view_model = new WindowViewModel(&controller, started_at_login, &engine);
  HomeViewModel* home = NewHomeViewModel(controller, *root, context_, &engine);
  // `home` goes in with the load itself, so the root has it from the start.
  if (!engine.Load(RootFor(kind), view_model, &error,
                   {{QStringLiteral("home"), QVariant::fromValue<QObject*>(home)}})) {
    return error;
  }
  engine.ApplyMainWindowFrame();
  // A start at login leaves the window unshown here, but Begin still runs, after the window has
  // loaded.
  if (!started_at_login) engine.Show(true);
  home->Begin();
  return QString();
}

}  // namespace kavora
