/*
 * Turns two state flags into a status text and a complete menu value, computed afresh on each call
 * with no stored state.
 */
#include "app/ui/shell/tray_menu.h"

namespace kavora {

QString TrayStatusText(bool connected, bool running) {
  // Connected wins over running, so (true, false) reads "Connected" while the menu still offers
  // "Start Service".
  if (connected) return QStringLiteral("Connected");
  return running ? QStringLiteral("Waiting...") : QStringLiteral("Disconnected");
}

TrayMenu BuildTrayMenu(bool connected, bool running) {
  const QString status = TrayStatusText(connected, running);
  TrayMenu menu;
  menu.tooltip = QStringLiteral("Kavora PC - ") + status;
  menu.items = {
      {status, false, TrayAction::none},
      {},
      running ? TrayMenuItem{QStringLiteral("Stop Service"), true, TrayAction::stop}
              : TrayMenuItem{QStringLiteral("Start Service"), true, TrayAction::start},
      {QStringLiteral("Show Window"), true, TrayAction::showWindow},
      {},
      {QStringLiteral("Quit"), true, TrayAction::quit},
  };
  return menu;
}

}  // namespace kavora
