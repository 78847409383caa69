// TellivoApp: the main window's root. It creates the state holders in their fixed order,
// hands the bridge to the shutdown path, starts answering the other windows' calls and
// loads the device lists; it lives as long as the process.
#pragma once

#include <memory>

#include <QObject>

#include "app/ui/app_exit.h"
#include "app/ui/window_hub.h"
#include "app/ui/window_methods.h"

namespace kavora {

class TellivoApp : public QObject {
  Q_OBJECT

 public:
  TellivoApp(WindowController* controller, AppExit* app_exit, bool started_at_login,
             QObject* parent = nullptr);
  ~TellivoApp() override;

  bool startedAtLogin() const { return started_at_login_; }
  MainWindowBridge* bridge() const { return bridge_.get(); }

 private:
  bool started_at_login_;
  std::unique_ptr<MainWindowBridge> bridge_;
};

}  // namespace kavora
