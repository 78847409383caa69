// One window of the app: its own QML engine, its controller on the hub, and the top-level
// QQuickWindow that its QML creates.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSize>
#include <functional>
#include <memory>

#include "app/ui/shell/window_hub.h"
#include "app/ui/shell/window_methods.h"
#include "app/ui/shell/x11_frame.h"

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
  // Size, minimum size, title and centring on the screen; within the screen's free area,
  // frame included, where the screen is smaller. Until the window manager tells the frame,
  // room is left for a typical one; the window is fitted again once the frame is known.
  void ApplyOptions(const WindowOptions& options);
  // The runner's limits and size rule for the main window (within the screen, too).
  void ApplyMainWindowFrame();
  // Shows the window (un-minimised); with `focus` also raised and activated.
  void Show(bool focus);
  // What Ctrl+Q runs in this window: quitting the app.
  void SetQuit(std::function<void()> quit) { quit_ = std::move(quit); }
  void Hide();

 signals:
  // The window was closed for good (not merely hidden).
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class Placing { kSizeOnly, kCentre, kKeepInside };
  void Place(Placing placing, QSize wanted);
  QMargins Frame() const;
  void WatchFrame();
  // The window manager's frame is known or has changed: the first time the window gets the
  // size and place it asked for with that frame, later it is only kept within the screen.
  void FitToFrame();

  // The size and placing the window asked for, before the screen and frame bounded them.
  QSize wanted_;
  Placing placing_ = Placing::kSizeOnly;
  bool fitted_to_frame_ = false;
  std::unique_ptr<X11Frame> x11_frame_;

  std::unique_ptr<QQmlApplicationEngine> engine_;
  WindowController* controller_;
  QPointer<QQuickWindow> window_;
  bool prevent_close_ = false;
  bool minimize_on_close_ = false;
  QSize minimum_;
  bool fit_on_expose_ = false;
  bool delivering_key_ = false;
  std::function<void()> quit_;
};

}  // namespace kavora
