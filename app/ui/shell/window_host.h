// The Qt side of the multi-window facility: builds a WindowEngine for every window the hub
// creates, runs the registration callback and then the app entry on it, and carries out
// the hub's show, focus and hide requests. A secondary window that closes is removed.
#pragma once

#include <QObject>
#include <functional>
#include <map>

#include "app/ui/shell/window_engine.h"
#include "app/ui/shell/window_hub.h"

namespace kavora {

class WindowHost : public QObject {
  Q_OBJECT

 public:
  // Runs on every new engine before its entry point (the native plugins).
  using Registration = std::function<void(WindowEngine&)>;
  // The app's entry; answers an error text, empty on success.
  using EntryPoint = std::function<QString(WindowEngine&)>;

  WindowHost(WindowHub* hub, QObject* parent = nullptr);
  ~WindowHost() override;

  void SetCreatedWindowCallback(Registration registration) {
    registration_ = std::move(registration);
  }
  void SetEntryPoint(EntryPoint entry) { entry_ = std::move(entry); }

  WindowEngine* Engine(WindowId id) const;
  // True when any window of the app is on screen.
  bool AnyWindowVisible() const;
  // Reopening the app (a second launch): with no window on screen the main window is
  // shown and focused; otherwise nothing changes.
  void Reopen();
  // Opens or raises the plugins or settings window as the main window's buttons do.
  // Answers an error text, empty on success.
  QString OpenWindow(const QString& argument);

 private:
  QString Build(WindowId id);
  void Destroy(WindowId id);

  WindowHub* hub_;
  Registration registration_;
  EntryPoint entry_;
  std::map<WindowId, WindowEngine*> engines_;
};

}  // namespace kavora
