#include "app/ui/app_entry.h"

#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>

#include "app/settings/settings_repository.h"
#include "app/ui/home_view_model.h"
#include "app/ui/system_tray_controller.h"
#include "app/ui/tellivo_app.h"
#include "app/ui/window_view_model.h"

namespace kavora {

namespace {

QUrl RootFor(WindowKind kind) {
  switch (kind) {
    case WindowKind::kPlugins:
      return QUrl(QStringLiteral("qrc:/kavora/ui/qml/PluginsWindow.qml"));
    case WindowKind::kSettings:
      return QUrl(QStringLiteral("qrc:/kavora/ui/qml/SettingsWindow.qml"));
    case WindowKind::kMain:
      break;
  }
  return QUrl(QStringLiteral("qrc:/kavora/ui/qml/MainWindow.qml"));
}

HomeViewModel* NewHomeViewModel(WindowController& controller, TellivoApp& root,
                                const AppEntry::Context& context, WindowEngine* engine) {
  TrayPort* tray = context.make_tray ? context.make_tray(engine) : new SystemTrayController(engine);
  AppExit* app_exit = context.app_exit;
  HomeViewModel::Hooks hooks;
  const PreferenceStore store = context.root.store;
  hooks.load_settings = [store] { return SettingsRepository(store).load(); };
  hooks.apply_startup = context.apply_startup;
  hooks.show_window = [&controller] { controller.Focus(); };
  hooks.hide_window = [&controller] { controller.Hide(); };
  hooks.tray = tray;
  hooks.missing_permissions = [&root] { return root.permissions().missingRequired(); };
  hooks.permission_channel = std::make_shared<MethodChannelOsPermissionChannel>(
      controller.ChannelHandler(QString::fromLatin1(kPermissionChannel)));
  hooks.copy_text = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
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
    if (!engine.Load(RootFor(kind), view_model, &error)) return error;
    engine.ApplyOptions(*options);
    RegisterSecondaryWindowHandler(controller);
    engine.Show(true);
    return QString();
  }

  if (context_.sync_bundled_packages) {
    const QString failure = context_.sync_bundled_packages();
    if (!failure.isEmpty()) {
      qDebug().noquote() << QStringLiteral("[plugins] Bundled update failed: ") + failure;
    }
  }
  const bool started_at_login = context_.arguments.contains(QStringLiteral("--startup"));
  engine.SetPreventClose(true);
  auto* root =
      new TellivoApp(&controller, context_.app_exit, started_at_login, context_.root, &engine);
  auto* view_model = new WindowViewModel(&controller, started_at_login, &engine);
  HomeViewModel* home = NewHomeViewModel(controller, *root, context_, &engine);
  if (!engine.Load(RootFor(kind), view_model, &error,
                   {{QStringLiteral("home"), QVariant::fromValue<QObject*>(home)}})) {
    return error;
  }
  engine.ApplyMainWindowFrame();
  if (!started_at_login) engine.Show(true);
  home->Begin();
  return QString();
}

}  // namespace kavora
