#include "app/ui/shell/app_entry.h"

#include <QClipboard>
#include <QDebug>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlContext>
#include <QStyle>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QWindow>

#include "app/bridge/firmware_loader.h"
#include "app/settings/settings_repository.h"
#include "app/ui/theme/app_theme.h"
#include "app/ui/home/home_view_model.h"
#include "app/ui/plugins/plugins_view_model.h"
#include "app/ui/settings/settings_view_model.h"
#include "app/ui/shell/system_tray_controller.h"
#include "app/ui/shell/tellivo_app.h"
#include "app/ui/shell/window_view_model.h"

namespace kavora {

namespace {

// Qt's own file dialog, which stands in where the desktop offers no chooser of its own
// (a bare X server, a desktop without a portal), in the app's dark colours rather than the
// light default. A native chooser keeps the desktop's own look.
void StyleDark(QFileDialog* dialog) {
  const AppTheme theme;
  const QColor low(0x14, 0x14, 0x14);
  const QColor quiet(0x9C, 0xA3, 0xAF);  // disabled and placeholder texts, still legible
  QPalette palette;
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Window, theme.surface());
    palette.setColor(group, QPalette::WindowText, theme.text());
    palette.setColor(group, QPalette::Base, low);
    palette.setColor(group, QPalette::AlternateBase, theme.surface());
    palette.setColor(group, QPalette::Text, theme.text());
    palette.setColor(group, QPalette::Button, theme.surface());
    palette.setColor(group, QPalette::ButtonText, theme.text());
    palette.setColor(group, QPalette::BrightText, Qt::white);
    palette.setColor(group, QPalette::Highlight, theme.accent());
    palette.setColor(group, QPalette::HighlightedText, Qt::white);
    palette.setColor(group, QPalette::ToolTipBase, theme.surface());
    palette.setColor(group, QPalette::ToolTipText, theme.text());
    palette.setColor(group, QPalette::PlaceholderText, quiet);
    palette.setColor(group, QPalette::Link, theme.accent());
    palette.setColor(group, QPalette::Light, QColor(0x3A, 0x3B, 0x3F));
    palette.setColor(group, QPalette::Midlight, QColor(0x2E, 0x2F, 0x33));
    palette.setColor(group, QPalette::Mid, theme.outline());
    palette.setColor(group, QPalette::Dark, theme.background());
    palette.setColor(group, QPalette::Shadow, Qt::black);
  }
  palette.setColor(QPalette::Disabled, QPalette::Window, theme.surface());
  palette.setColor(QPalette::Disabled, QPalette::Base, low);
  palette.setColor(QPalette::Disabled, QPalette::Button, theme.surface());
  for (const QPalette::ColorRole role :
       {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText}) {
    palette.setColor(QPalette::Disabled, role, quiet);
  }
  // Fusion draws with the palette it is given (a desktop style may not).
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
    fusion->setParent(dialog);
    dialog->setStyle(fusion);
  }
  dialog->setPalette(palette);
}

// The system's open-file dialog (a portal or the desktop's own where the platform theme
// offers one), modal over the plugins window, with the one "Deck Plugin" file-type group.
void OpenPluginFileDialog(WindowEngine& engine, PluginsViewModel* plugins) {
  auto* dialog = new QFileDialog(nullptr, QStringLiteral("Add from file"));
  StyleDark(dialog);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setNameFilter(plugins->fileFilter());
  dialog->setWindowModality(Qt::ApplicationModal);
  QObject::connect(&engine, &QObject::destroyed, dialog, &QObject::deleteLater);
  QObject::connect(dialog, &QFileDialog::fileSelected, plugins, &PluginsViewModel::addPluginFile);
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
  std::shared_ptr<InputAccessProbe> access = PlatformInputAccess();
  hooks.input_access = [access] { return access->Info(); };
  hooks.restore_input_access = [access] { access->RestoreAccess(); };
  if (InputAccessInfo info = access->Info(); info.kind != InputAccessInfo::Kind::x11) {
    hooks.remote_control = access;
  }
  hooks.copy_text = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
  hooks.quit = [app_exit] {
    if (app_exit != nullptr) app_exit->Request(0);
  };
  return new HomeViewModel(
      {root.bridge(), root.devices(), root.service(), root.connection(), root.pairing()},
      std::move(hooks), root.startedAtLogin(), engine);
}

// The main window as the desktop's dialogs name a parent: "x11:<hex XID>" under X11 and
// Xwayland. A native Wayland window would need an xdg-foreign handle, which Qt 6.4 does not
// export through any public interface; the dialog then opens without a parent.
QString ParentWindowOf(QWindow& window) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return QString();
  return QStringLiteral("x11:") + QString::number(window.winId(), 16);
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
      settings->setTrayAvailable(context_.tray_available
                                     ? context_.tray_available()
                                     : QSystemTrayIcon::isSystemTrayAvailable());
      engine.engine().rootContext()->setContextProperty(QStringLiteral("settingsViewModel"),
                                                        settings);
      settings->load();
    }
    if (kind == WindowKind::kPlugins) {
      PluginsViewModel::Options options;
      // Also when it cannot be used: the store then names it in its error.
      options.plugins_dir = FirmwareLoader::pluginsFolder().path;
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

  Context::BundledSync synced;
  if (context_.sync_bundled_packages) {
    synced = context_.sync_bundled_packages();
    if (!synced.failure.isEmpty()) {
      qWarning().noquote() << QStringLiteral("[plugins] Bundled update failed: ") + synced.failure;
    }
  }
  const bool started_at_login = context_.arguments.contains(QStringLiteral("--startup"));
  auto* root =
      new TellivoApp(&controller, context_.app_exit, started_at_login, context_.root, &engine);
  auto* view_model = new WindowViewModel(&controller, started_at_login, &engine);
  HomeViewModel* home = NewHomeViewModel(controller, *root, context_, &engine);
  if (!synced.leftovers.isEmpty()) home->NameLeftovers(synced.leftovers);
  if (!engine.Load(RootFor(kind), view_model, &error,
                   {{QStringLiteral("home"), QVariant::fromValue<QObject*>(home)}})) {
    return error;
  }
  engine.ApplyMainWindowFrame();
  // The desktop's consent dialog opens over the main window, with the keyboard focus.
  if (QWindow* window = engine.window()) {
    PlatformInputAccess()->SetParentWindow(ParentWindowOf(*window));
  }
  if (!started_at_login) engine.Show(true);
  home->Begin();
  // The close button hides the main window, which the tray icon brings back. Without a
  // tray icon a hidden window could only come back through a second launch: the close
  // button minimises it, so it stays in the task list.
  engine.SetPreventClose(true, !home->trayAvailable());
  return QString();
}

}  // namespace kavora
