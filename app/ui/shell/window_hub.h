// The in-process multi-window facility: windows with their argument strings, one method
// handler per window, per-window method channels, and method calls between windows. Every
// call is queued: a handler never runs inside its caller, and an answer never arrives
// inside the handler that gives it.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "app/settings/host_permission.h"
#include "app/ui/shell/method_call.h"

namespace kavora {

using WindowId = qint64;

struct WindowInfo {
  WindowId id = 0;
  QString argument;
};

class WindowHub : public QObject {
  Q_OBJECT

 public:
  // Builds the window's engine; answers an error text, or an empty string on success.
  using WindowFactory = std::function<QString(WindowId id, const QString& argument)>;

  explicit WindowHub(QObject* parent = nullptr);

  void SetWindowFactory(WindowFactory factory);

  // Creates a window, hidden, with this argument. On a factory failure the window is gone
  // again and the error text is returned.
  std::optional<WindowId> CreateWindow(const QString& argument, QString* error = nullptr);
  // Forgets a window (its engine went away): its handler, channels and pending calls to it.
  void RemoveWindow(WindowId id);

  // All windows in creation order.
  QList<WindowInfo> Windows() const;
  bool Contains(WindowId id) const;
  std::optional<QString> Argument(WindowId id) const;

  void ShowWindow(WindowId id) { emit showRequested(id, false); }
  void FocusWindow(WindowId id) { emit showRequested(id, true); }
  void HideWindow(WindowId id) { emit hideRequested(id); }

  void SetMethodHandler(WindowId id, MethodHandler handler);
  // Calls `method` on window `target`. `done` runs later on the hub's thread, unless
  // `context` is gone by then. Unknown window: error "window_not_found"; an argument
  // outside the standard codec: error "invalid_argument"; no handler: not implemented.
  void InvokeMethod(WindowId target, const QString& method, const QVariant& argument,
                    QObject* context, AnswerCallback done);

  // Named channels of one window's engine (the native plugins registered on it). Their
  // handlers answer at once; InvokeChannel still queues the call and the answer.
  void SetChannelHandler(WindowId id, const QString& channel, MethodCallHandler handler);
  // The endpoint itself, for clients that call it directly; empty when none is registered.
  MethodCallHandler ChannelHandler(WindowId id, const QString& channel) const;
  void InvokeChannel(WindowId id, const QString& channel, const QString& method,
                     const QVariant& argument, QObject* context, AnswerCallback done);

 signals:
  void windowCreated(qint64 id, const QString& argument);
  void windowRemoved(qint64 id);
  void showRequested(qint64 id, bool focus);
  void hideRequested(qint64 id);

 private:
  struct Window {
    WindowId id = 0;
    QString argument;
    MethodHandler handler;
    QHash<QString, MethodCallHandler> channels;
  };
  Window* Find(WindowId id);
  const Window* Find(WindowId id) const;
  void Dispatch(WindowId target, std::optional<QString> channel, const QString& method,
                const QVariant& argument, QObject* context, AnswerCallback done);
  void Answer(QPointer<QObject> context, bool had_context, AnswerCallback done,
              MethodAnswer answer);

  WindowFactory factory_;
  QList<Window> windows_;
  WindowId next_id_ = 1;
};

// One engine's view of the facility: "the current window's controller".
class WindowController : public QObject {
  Q_OBJECT

 public:
  WindowController(WindowHub* hub, WindowId id, QObject* parent = nullptr);

  WindowHub* hub() const { return hub_; }
  WindowId id() const { return id_; }
  QString argument() const;

  void SetMethodHandler(MethodHandler handler);
  // The answer is dropped when this controller is gone by then.
  void InvokeMethod(WindowId target, const QString& method, const QVariant& argument,
                    AnswerCallback done);
  void SetChannelHandler(const QString& channel, MethodCallHandler handler);
  MethodCallHandler ChannelHandler(const QString& channel) const;
  void InvokeChannel(const QString& channel, const QString& method, const QVariant& argument,
                     AnswerCallback done);

  void Show() { hub_->ShowWindow(id_); }
  void Focus() { hub_->FocusWindow(id_); }
  void Hide() { hub_->HideWindow(id_); }

 private:
  QPointer<WindowHub> hub_;
  WindowId id_;
};

}  // namespace kavora
