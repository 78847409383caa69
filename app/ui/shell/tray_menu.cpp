#include "app/ui/shell/tray_menu.h"

namespace kavora {

QString TrayStatusText(bool connected, bool running) {
  if (connected) return QStringLiteral("Connected");
  return running ? QStringLiteral("Waiting...") : QStringLiteral("Disconnected");
}

TrayMenu BuildTrayMenu(bool connected, bool running, bool allow_remote_control) {
  const QString status = TrayStatusText(connected, running);
  TrayMenu menu;
  menu.tooltip = QStringLiteral("Kavora PC - ") + status;
  menu.items = {
      {status, false, TrayAction::none},
      {},
      running ? TrayMenuItem{QStringLiteral("Stop Service"), true, TrayAction::stop}
              : TrayMenuItem{QStringLiteral("Start Service"), true, TrayAction::start},
  };
  if (allow_remote_control) {
    menu.items.append({QStringLiteral("Allow remote control"), true,
                       TrayAction::allowRemoteControl});
  }
  menu.items.append({QStringLiteral("Show Window"), true, TrayAction::showWindow});
  menu.items.append(TrayMenuItem{});
  menu.items.append({QStringLiteral("Quit"), true, TrayAction::quit});
  return menu;
}

}  // namespace kavora
