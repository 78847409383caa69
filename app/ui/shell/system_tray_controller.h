// The tray icon of the main window: a QSystemTrayIcon whose left click pops up the menu
// and whose right click shows the window (the menu is not installed as the context menu,
// which would take the right click).
#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

#include "app/ui/shell/tray_menu.h"

namespace kavora {

class SystemTrayController : public QObject, public TrayPort {
  Q_OBJECT

 public:
  explicit SystemTrayController(QObject* parent = nullptr);
  ~SystemTrayController() override;

  bool Init(std::function<void(TrayAction)> on_action) override;
  void Update(const TrayMenu& menu) override;
  void Dispose() override;

  // The context menu for `menu`, its items wired to the action callback given to Init.
  std::unique_ptr<QMenu> CreateMenu(const TrayMenu& menu);

  QSystemTrayIcon* icon() const { return icon_.get(); }
  QMenu* menu() const { return menu_.get(); }

 private:
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  std::function<void(TrayAction)> on_action_;
};

}  // namespace kavora
