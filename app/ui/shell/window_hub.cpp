/*
 * Holds the list of open windows and carries calls to them through the event loop. Method and
 * channel calls both end in Dispatch, which queues the delivery; the target is looked up and its
 * handler run only then, and Answer queues the result once more. Showing, hiding and removal are
 * announced as signals, which leaves the window objects themselves to the listeners.
 */
#include "app/ui/shell/window_hub.h"

#include <QMetaObject>

namespace kavora {

namespace {

MethodAnswer FromChannelResult(const QString& method, const MethodCallResult& result) {
  switch (result.kind) {
    case MethodCallResult::Kind::success:
      return MethodAnswer::Value(result.value);
    case MethodCallResult::Kind::error:
      return MethodAnswer::Error(result.code, result.message);
    case MethodCallResult::Kind::notImplemented:
      // Leaves the switch for the shared return below, which also covers a kind outside the enum.
      break;
  }
  return MethodAnswer::NotImplemented(method);
}

}  // namespace

WindowHub::WindowHub(QObject* parent) : QObject(parent) {}

void WindowHub::SetWindowFactory(WindowFactory factory) { factory_ = std::move(factory); }

std::optional<WindowId> WindowHub::CreateWindow(const QString& argument, QString* error) {
  // The id is used up even when the factory fails: if window 2 fails, the next one is 3. A late
  // call to an old id therefore cannot reach a newer window.
  const WindowId id = next_id_++;
  // Listed before the factory runs, because the factory's code may already ask for the argument or
  // set handlers under this id, and those calls do nothing for an unknown id.
  windows_.append(Window{id, argument, {}, {}});
  if (factory_) {
    const QString failure = factory_(id, argument);
    if (!failure.isEmpty()) {
      // This emits windowRemoved although windowCreated was never emitted for the id, so listeners
      // must cope with a removal they saw no creation for.
      RemoveWindow(id);
      if (error != nullptr) *error = failure;
      return std::nullopt;
    }
  }
  emit windowCreated(id, argument);
  return id;
}

void WindowHub::RemoveWindow(WindowId id) {
  for (qsizetype i = 0; i < windows_.size(); ++i) {
    if (windows_[i].id == id) {
      // Taken out before the signal, so that slots already find the window gone. Returning right
      // after it also keeps the loop off a list that a slot may have changed.
      windows_.removeAt(i);
      emit windowRemoved(id);
      return;
    }
  }
}

QList<WindowInfo> WindowHub::Windows() const {
  QList<WindowInfo> out;
  out.reserve(windows_.size());
  for (const Window& w : windows_) out.append(WindowInfo{w.id, w.argument});
  return out;
}

bool WindowHub::Contains(WindowId id) const { return Argument(id).has_value(); }

std::optional<QString> WindowHub::Argument(WindowId id) const {
  for (const Window& w : windows_) {
    if (w.id == id) return w.argument;
  }
  return std::nullopt;
}

WindowHub::Window* WindowHub::Find(WindowId id) {
  for (Window& w : windows_) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

void WindowHub::SetMethodHandler(WindowId id, MethodHandler handler) {
  // An unknown id is ignored without a word. Setting a handler again replaces the earlier one, and
  // an empty handler makes later calls answer not implemented.
  if (Window* w = Find(id)) w->handler = std::move(handler);
}

const WindowHub::Window* WindowHub::Find(WindowId id) const {
  for (const Window& w : windows_) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

void WindowHub::SetChannelHandler(WindowId id, const QString& channel, MethodCallHandler handler) {
  if (Window* w = Find(id)) w->channels.insert(channel, std::move(handler));
}

MethodCallHandler WindowHub::ChannelHandler(WindowId id, const QString& channel) const {
  const Window* w = Find(id);
  return w != nullptr ? w->channels.value(channel) : MethodCallHandler();
}

void WindowHub::InvokeMethod(WindowId target, const QString& method, const QVariant& argument,
                             QObject* context, AnswerCallback done) {
  Dispatch(target, std::nullopt, method, argument, context, std::move(done));
}

void WindowHub::InvokeChannel(WindowId id, const QString& channel, const QString& method,
                              const QVariant& argument, QObject* context, AnswerCallback done) {
  Dispatch(id, channel, method, argument, context, std::move(done));
}

void WindowHub::Answer(QPointer<QObject> context, bool had_context, AnswerCallback done,
                       MethodAnswer answer) {
  // Queued again so that the caller never sees its answer inside the handler's own frame.
  QMetaObject::invokeMethod(
      this,
      [context, had_context, done = std::move(done), answer = std::move(answer)] {
        // Checked at delivery, so a context destroyed at any time since the call silences the
        // answer. The handler itself has still run.
        if (had_context && context.isNull()) return;
        if (done) done(answer);
      },
      Qt::QueuedConnection);
}

void WindowHub::Dispatch(WindowId target, std::optional<QString> channel, const QString& method,
                         const QVariant& argument, QObject* context, AnswerCallback done) {
  const QPointer<QObject> guard(context);
  // A null guard alone is ambiguous: with no context given, the answer is delivered, but with a
  // context since destroyed it is dropped. This flag tells the two apart.
  const bool had_context = context != nullptr;
  // The receiver gets its own copy: windows share no memory.
  QMetaObject::invokeMethod(
      this,
      [this, target, channel, method, argument, guard, had_context, done = std::move(done)] {
        // Holds copies of the callback and guard, so it stays usable after this delivery has
        // returned.
        auto answer_with = [this, guard, had_context, done](MethodAnswer a) {
          Answer(guard, had_context, done, std::move(a));
        };
        // Looked up at delivery, not at the call: a window removed in between gives
        // window_not_found. This check comes first, so an unknown window with a bad argument also
        // reports that.
        Window* w = Find(target);
        if (w == nullptr) {
          answer_with(MethodAnswer::Error(QStringLiteral("window_not_found"),
                                          QStringLiteral("no window with id %1").arg(target)));
          return;
        }
        if (!IsCodecValue(argument)) {
          answer_with(MethodAnswer::Error(QStringLiteral("invalid_argument"),
                                          QStringLiteral("argument is not a codec value")));
          return;
        }
        if (channel) {
          // A copy, since the endpoint may change the channels or the window list while it runs.
          const MethodCallHandler endpoint = w->channels.value(*channel);
          if (!endpoint) {
            answer_with(MethodAnswer::NotImplemented(method));
            return;
          }
          // An endpoint's return value is its answer, whereas a window's method handler answers
          // through the reply object it is handed.
          answer_with(FromChannelResult(method, endpoint(method, argument)));
          return;
        }
        // Copied for the same reason: the handler may remove its own window or replace itself, and
        // w must not be used after it has run.
        const MethodHandler handler = w->handler;
        if (!handler) {
          answer_with(MethodAnswer::NotImplemented(method));
          return;
        }
        handler(method, argument, MethodReply(answer_with));
      },
      Qt::QueuedConnection);
}

WindowController::WindowController(WindowHub* hub, WindowId id, QObject* parent)
    : QObject(parent), hub_(hub), id_(id) {}

QString WindowController::argument() const {
  // A missing hub and an unknown window both give an empty string, just like a window created with
  // an empty argument.
  if (hub_.isNull()) return QString();
  return hub_->Argument(id_).value_or(QString());
}

void WindowController::SetMethodHandler(MethodHandler handler) {
  if (hub_) hub_->SetMethodHandler(id_, std::move(handler));
}

void WindowController::InvokeMethod(WindowId target, const QString& method,
                                    const QVariant& argument, AnswerCallback done) {
  // Passes itself as the context, which ties the answer to this controller's lifetime. With the
  // hub gone, the call is dropped and done never runs.
  if (hub_) hub_->InvokeMethod(target, method, argument, this, std::move(done));
}

void WindowController::SetChannelHandler(const QString& channel, MethodCallHandler handler) {
  if (hub_) hub_->SetChannelHandler(id_, channel, std::move(handler));
}

MethodCallHandler WindowController::ChannelHandler(const QString& channel) const {
  return hub_ ? hub_->ChannelHandler(id_, channel) : MethodCallHandler();
}

void WindowController::InvokeChannel(const QString& channel, const QString& method,
                                     const QVariant& argument, AnswerCallback done) {
  // The channel is always looked up on this controller's own window, unlike InvokeMethod, which
  // takes a target.
  if (hub_) hub_->InvokeChannel(id_, channel, method, argument, this, std::move(done));
}

}  // namespace kavora
