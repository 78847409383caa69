/*
 * Shows a tray icon and turns clicks and menu choices into TrayAction callbacks. Init stores the
 * callback and creates the icon, Update sets the tooltip and swaps in a menu built by CreateMenu,
 * and Dispose drops both. Update does nothing unless Init has succeeded, nor after Dispose.
 */
#include "app/ui/shell/system_tray_controller.h"

#include <QCursor>
#include <QDebug>

#include "app/ui/shell/app_icon.h"

namespace kavora {

SystemTrayController::SystemTrayController(QObject* parent) : QObject(parent) {}

SystemTrayController::~SystemTrayController() { Dispose(); }

bool SystemTrayController::Init(std::function<void(TrayAction)> on_action) {
  on_action_ = std::move(on_action);
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    qDebug().noquote() << "System tray init error: no system tray is available";
    return false;
  }
  icon_ = std::make_unique<QSystemTrayIcon>(AppIcon());
  icon_->setToolTip(QString::fromLatin1(kInitialTrayTooltip));
  connect(icon_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) {
              // There is no menu until the first Update, so an earlier click does nothing.
              if (menu_) menu_->popup(QCursor::pos());
            } else if (reason == QSystemTrayIcon::Context) {
              if (on_action_) on_action_(TrayAction::showWindow);
            }
          });
  icon_->show();
  return true;
}

void SystemTrayController::Update(const TrayMenu& menu) {
  if (!icon_) return;
  icon_->setToolTip(menu.tooltip);
  // The old menu may be the one whose action is running right now.
  if (QMenu* old = menu_.release()) old->deleteLater();
  menu_ = CreateMenu(menu);
}

std::unique_ptr<QMenu> SystemTrayController::CreateMenu(const TrayMenu& menu) {
  auto created = std::make_unique<QMenu>();
  for (const TrayMenuItem& item : menu.items) {
    if (item.separator()) {
      created->addSeparator();
      continue;
    }
    QAction* action = created->addAction(item.text);
    action->setEnabled(item.enabled);
    // Copied, because the action can fire long after the caller's TrayMenu is gone.
    const TrayAction kind = item.action;
    connect(action, &QAction::triggered, this, [this, kind] {
      if (on_action_) on_action_(kind);
    });
  }
  return created;
}

void SystemTrayController::Dispose() {
  // A repeated call finds both pointers empty, so the destructor may follow an explicit Dispose.
  // Deletion is deferred because the call may come from the menu's or icon's own signal.
  if (icon_) icon_->hide();
  if (QSystemTrayIcon* old = icon_.release()) old->deleteLater();
  if (QMenu* old = menu_.release()) old->deleteLater();
}

}  // namespace kavora
