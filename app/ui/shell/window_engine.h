// One window of the app: its own QML engine, its controller on the hub, and the top-level
// QQuickWindow that its QML creates.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <memory>

#include "app/ui/shell/window_hub.h"
#include "app/ui/shell/window_methods.h"

namespace kavora {

class WindowEngine : public QObject {
  Q_OBJECT

 public:
  WindowEngine(WindowHub* hub, WindowId id, QObject* parent = nullptr);
  ~WindowEngine() override;

  WindowController& controller() { return *controller_; }
  QQmlApplicationEngine& engine() { return *engine_; }
  QQuickWindow* window() const { return window_; }

  // Loads the window's QML; its root must be a hidden Window with a `viewModel` property
  // (and a property for each of `extra`).
  bool Load(const QUrl& url, QObject* view_model, QString* error, const QVariantMap& extra = {});

  // The close button then hides the window instead of closing it; with `minimize` it
  // minimises it instead (no tray icon to bring a hidden window back).
  void SetPreventClose(bool prevent, bool minimize = false) {
    prevent_close_ = prevent;
    minimize_on_close_ = minimize;
  }
  // Size, minimum size, title and centring on the screen.
  void ApplyOptions(const WindowOptions& options);
  // The runner's limits and size rule for the main window.
  void ApplyMainWindowFrame();
  void Show(bool focus);
  void Hide();

 signals:
  // The window was closed for good (not merely hidden).
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<QQmlApplicationEngine> engine_;
  WindowController* controller_;
  QPointer<QQuickWindow> window_;
  bool prevent_close_ = false;
  bool minimize_on_close_ = false;
};

}  // namespace kavora
