/*
 * Decides which kind of window an argument runs and carries the method calls between the windows.
 * On the main window's side a handler compares the method name, checks the argument's type, drives
 * the bridge and answers through the reply, possibly after the handler has returned. On the other
 * side MainWindowClient looks up the main window for each call and turns the answer into a plain
 * bool or map. Method names and map keys are the contract between the two sides, so a change to
 * one needs the same change in the other.
 */
#include "app/ui/shell/window_methods.h"

namespace kavora {

namespace {

bool IsTrue(const MethodAnswer& a) {
  // The type is checked first because QVariant::toBool also converts other types: the text "true"
  // or the number 1 would otherwise count as true.
  return a.is_value() && a.value.typeId() == QMetaType::Bool && a.value.toBool();
}

void AnswerBool(const MethodReply& reply, bool value) { reply.Success(value); }

}  // namespace

WindowKind WindowKindFor(const QString& argument) {
  // The comparison is exact, so "Plugins" or "settings " with a trailing space falls through to
  // the main window.
  if (argument == QLatin1String(kPluginsWindowArgument)) return WindowKind::kPlugins;
  if (argument == QLatin1String(kSettingsWindowArgument)) return WindowKind::kSettings;
  return WindowKind::kMain;
}

std::optional<WindowOptions> SecondaryWindowOptions(WindowKind kind) {
  switch (kind) {
    case WindowKind::kPlugins:
      // The values follow the field order of WindowOptions: size, centred, minimum, transparent
      // background, skip taskbar, title. The two bools next to each other in meaning are easy to
      // swap unnoticed.
      return WindowOptions{QSize(800, 700), true,
                           QSize(560, 480), true,
                           false,           QStringLiteral("Kavora PC \u2014 Plugins")};
    case WindowKind::kSettings:
      return WindowOptions{QSize(620, 760), true,
                           QSize(520, 620), true,
                           false,           QStringLiteral("Kavora PC \u2014 Settings")};
    case WindowKind::kMain:
      break;
  }
  return std::nullopt;
}

QSize FitMainWindowSize(QSize loaded) {
  // The limits are inclusive, and a size outside them is replaced whole, not clamped: 781×600
  // becomes 720×560, not 780×600. The lower limits equal kMainWindowDefault rather than
  // kMainWindowMinimum, so 700×600 is replaced too.
  if (loaded.width() < 720 || loaded.height() < 560 || loaded.width() > 780 ||
      loaded.height() > 900) {
    return kMainWindowDefault;
  }
  return loaded;
}

std::optional<WindowId> FindWindowWithArgument(const WindowHub& hub, const QString& argument) {
  for (const WindowInfo& w : hub.Windows()) {
    if (w.argument == argument) return w.id;
  }
  return std::nullopt;
}

std::optional<WindowId> FindMainWindow(const WindowHub& hub) {
  for (const WindowInfo& w : hub.Windows()) {
    // A window with an unknown argument, such as "other", counts as a main window as well.
    if (WindowKindFor(w.argument) == WindowKind::kMain) return w.id;
  }
  return std::nullopt;
}

QString WindowArgumentFromCommandLine(const QStringList& arguments) {
  // Starting at 1 skips the program name; an empty list never enters the loop.
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument.startsWith(QLatin1Char('-'))) continue;
    // The first plain argument settles the matter even when it is unknown: "main plugins" gives
    // the empty text and "plugins" is not looked at.
    return WindowKindFor(argument) == WindowKind::kMain ? QString() : argument;
  }
  return QString();
}

QString OpenSecondaryWindow(WindowController& caller, const QString& argument) {
  WindowHub* hub = caller.hub();
  if (hub == nullptr) return QStringLiteral("the window facility is gone");
  if (std::optional<WindowId> existing = FindWindowWithArgument(*hub, argument)) {
    // Showing does not depend on the window having a handler; the focus call below does, and its
    // failure still leaves this function reporting success.
    hub->ShowWindow(*existing);
    caller.InvokeMethod(*existing, QString::fromLatin1(kMethodWindowFocus), QVariant(),
                        [](const MethodAnswer&) {});
    return QString();
  }
  QString error;
  std::optional<WindowId> created = hub->CreateWindow(argument, &error);
  if (!created) return error;
  hub->ShowWindow(*created);
  return QString();
}

void RegisterMainWindowBridgeHandlers(WindowController& controller, MainWindowBridge* bridge) {
  if (controller.argument() == QLatin1String(kPluginsWindowArgument)) return;
  // The handler keeps the plain `bridge` pointer. Callbacks below capture `reply` by value, so the
  // bridge may answer long after this handler has returned.
  controller.SetMethodHandler([bridge](const QString& method, const QVariant& argument,
                                       MethodReply reply) {
    if (method == QLatin1String(kMethodIsRunning)) {
      reply.Success(bridge->IsRunning());
    } else if (method == QLatin1String(kMethodReloadPlugins)) {
      bridge->ReloadPlugins([reply](bool ok) { AnswerBool(reply, ok); });
    } else if (method == QLatin1String(kMethodPollDiagnostics)) {
      bridge->PollDiagnostics([reply](const QList<MainWindowBridge::JobCounters>& jobs) {
        QVariantMap answer;
        for (const MainWindowBridge::JobCounters& job : jobs) {
          // The job name is the key, so of two jobs with the same name the later one replaces the
          // earlier.
          answer.insert(job.name, QVariantMap{{QStringLiteral("runs"), job.runs},
                                              {QStringLiteral("skipped"), job.skipped},
                                              {QStringLiteral("failures"), job.failures}});
        }
        reply.Success(answer);
      });
    } else if (method == QLatin1String(kMethodSetPollingPolicy)) {
      const std::optional<QVariantMap> map = ArgMap(argument);
      std::optional<qint64> high, normal, low;
      if (map) {
        // A missing key yields an invalid QVariant, which ArgInt refuses just as it does a text or
        // a bool.
        high = ArgInt(map->value(QStringLiteral("highMs")));
        normal = ArgInt(map->value(QStringLiteral("normalMs")));
        low = ArgInt(map->value(QStringLiteral("lowMs")));
      }
      // This tests presence, not value, so an interval of 0 passes. An argument that is no map
      // leaves all three empty and ends in the same error.
      if (!high || !normal || !low) {
        reply.Error(QStringLiteral("bad_args"),
                    QStringLiteral("expected {highMs, normalMs, lowMs} as integers"));
        return;
      }
      bridge->SetPollingPolicy(*high, *normal, *low, [reply](bool ok) { AnswerBool(reply, ok); });
    } else if (method == QLatin1String(kMethodSetLogFileEnabled)) {
      const std::optional<bool> enabled = ArgBool(argument);
      // Empty means the argument was no bool; a plain false is a valid request and goes on to the
      // bridge.
      if (!enabled) {
        reply.Error(QStringLiteral("bad_args"), QStringLiteral("expected a bool"));
        return;
      }
      bridge->SetLogFileEnabled(*enabled, [reply](bool ok) { AnswerBool(reply, ok); });
    } else if (method == QLatin1String(kMethodWindowFocus)) {
      reply.Success();
    } else {
      reply.Send(MethodAnswer::NotImplemented(method));
    }
  });
}

void RegisterSecondaryWindowHandler(WindowController& controller) {
  // The handler holds a plain pointer to the controller, so it must not run once the controller is
  // destroyed.
  WindowController* self = &controller;
  controller.SetMethodHandler([self](const QString& method, const QVariant&, MethodReply reply) {
    if (method == QLatin1String(kMethodWindowFocus)) {
      self->Focus();
      reply.Success();
      return;
    }
    reply.Send(MethodAnswer::NotImplemented(method));
  });
}

void MainWindowClient::Call(const QString& method, const QVariant& argument, MethodAnswer fallback,
                            AnswerCallback done) const {
  WindowHub* hub = self_->hub();
  // Looked up on each call, so a client made before the main window exists finds it later.
  std::optional<WindowId> main = hub != nullptr ? FindMainWindow(*hub) : std::nullopt;
  // `self_` is the context object of the queued call, so Qt discards the fallback answer if the
  // controller is destroyed first.
  if (!main) {
    // Still answered later, like a real call, so callers see one behaviour.
    QMetaObject::invokeMethod(
        self_, [done = std::move(done), fallback = std::move(fallback)] { done(fallback); },
        Qt::QueuedConnection);
    return;
  }
  // `fallback` plays no part from here on: an error from a real call reaches `done` as it is.
  self_->InvokeMethod(*main, method, argument, std::move(done));
}

void MainWindowClient::IsRunning(std::function<void(bool)> done) const {
  Call(QString::fromLatin1(kMethodIsRunning), QVariant(), MethodAnswer::Value(false),
       [done = std::move(done)](const MethodAnswer& a) { done(IsTrue(a)); });
}

void MainWindowClient::ReloadPlugins(std::function<void(bool)> done) const {
  Call(QString::fromLatin1(kMethodReloadPlugins), QVariant(), MethodAnswer::Value(false),
       [done = std::move(done)](const MethodAnswer& a) { done(IsTrue(a)); });
}

void MainWindowClient::PollDiagnostics(std::function<void(std::optional<QVariantMap>)> done) const {
  Call(QString::fromLatin1(kMethodPollDiagnostics), QVariant(), MethodAnswer::Value(QVariantMap()),
       [done = std::move(done)](const MethodAnswer& a) {
         if (!a.is_value()) return done(std::nullopt);
         // Tested before ArgMap, which would refuse the null value and turn "no jobs" into a
         // failure.
         if (a.value.isNull()) return done(QVariantMap());
         done(ArgMap(a.value));
       });
}

void MainWindowClient::SetPollingPolicy(qint64 high_ms, qint64 normal_ms, qint64 low_ms,
                                        std::function<void(bool)> done) const {
  const QVariantMap policy{{QStringLiteral("highMs"), high_ms},
                           {QStringLiteral("normalMs"), normal_ms},
                           {QStringLiteral("lowMs"), low_ms}};
  Call(QString::fromLatin1(kMethodSetPollingPolicy), policy, MethodAnswer::Value(false),
       [done = std::move(done)](const MethodAnswer& a) { done(IsTrue(a)); });
}

void MainWindowClient::SetLogFileEnabled(bool enabled, std::function<void(bool)> done) const {
  // The copy is captured instead of `this`, so the client object may go out of scope before the
  // first answer arrives.
  const MainWindowClient client = *this;
  IsRunning([client, enabled, done = std::move(done)](bool running) {
    // False covers more than a stopped bridge: no main window, a failed call and a non-bool answer
    // all end here and report success.
    if (!running) {
      done(true);
      return;
    }
    client.Call(QString::fromLatin1(kMethodSetLogFileEnabled), enabled, MethodAnswer::Value(false),
                [done](const MethodAnswer& a) { done(IsTrue(a)); });
  });
}

}  // namespace kavora
