// The menu-bar (tray) icon's texts and menu for a service and connection state, and the
// port through which the home screen drives the platform's icon.
#pragma once

#include <QList>
#include <QString>
#include <functional>

namespace kavora {

inline constexpr char kInitialTrayTooltip[] = "Kavora PC - Disconnected";

enum class TrayAction { none, start, stop, showWindow, quit };

struct TrayMenuItem {
  QString text;  // empty for a separator
  bool enabled = false;
  TrayAction action = TrayAction::none;
  bool separator() const { return text.isEmpty(); }
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

struct TrayMenu {
  QString tooltip;
  QList<TrayMenuItem> items;
};

QString TrayStatusText(bool connected, bool running);
// A complete new menu: the actions act on the state given here, not on one read later.
TrayMenu BuildTrayMenu(bool connected, bool running);

// The platform's icon. Init answers false when there is no tray to put it in.
class TrayPort {
 public:
  virtual ~TrayPort() = default;
  // `on_action` runs for a chosen item and with showWindow for a right click.
  virtual bool Init(std::function<void(TrayAction)> on_action) = 0;
  virtual void Update(const TrayMenu& menu) = 0;
  virtual void Dispose() = 0;
};

}  // namespace kavora
