/*
 * Checks the window rules as plain functions, then the calls between windows over a real hub with
 * a fake bridge in place of the bridge repository. The handler tests send one call at a time
 * through CallMain and compare the answer with what the bridge recorded. The client tests run the
 * other side, first with no main window, then with one that answers badly, then against the real
 * handler. Results arrive through the event loop, so each test waits before it looks at them.
 */
#include "app/ui/shell/window_methods.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "app/testing/wait_for.h"

namespace kavora {
namespace {

using testing::WaitFor;

// Stands in for the bridge: it notes each request as a short text in `calls` and answers at once,
// inside the call. `result` is the outcome of the requests that answer with a bool, and `jobs` is
// what a diagnostics poll returns. IsRunning leaves no note, so a call that only asks for the
// state shows up as an empty list.
class FakeBridge : public MainWindowBridge {
 public:
  bool IsRunning() const override { return running; }
  void ReloadPlugins(std::function<void(bool)> done) override {
    calls.append(QStringLiteral("reload"));
    done(result);
  }
  void PollDiagnostics(std::function<void(QList<JobCounters>)> done) override {
    calls.append(QStringLiteral("diagnostics"));
    done(jobs);
  }
  void SetPollingPolicy(qint64 high, qint64 normal, qint64 low,
                        std::function<void(bool)> done) override {
    // Each arg() fills the lowest numbered place left, so 100, 1000 and 5000 give "policy 100 1000
    // 5000"; swapped intervals would show in the text.
    calls.append(QStringLiteral("policy %1 %2 %3").arg(high).arg(normal).arg(low));
    done(result);
  }
  void SetLogFileEnabled(bool enabled, std::function<void(bool)> done) override {
    // The bool is written as a number: "log 1" or "log 0".
    calls.append(QStringLiteral("log %1").arg(enabled));
    done(result);
  }

  bool running = true;
  bool result = true;
  QList<JobCounters> jobs;
  QStringList calls;
};

// Sends one call from the plugins window to the main window and waits for its answer.
MethodAnswer CallMain(WindowHub& hub, WindowId main, const QString& method,
                      const QVariant& argument) {
  std::optional<MethodAnswer> answer;
  hub.InvokeMethod(main, method, argument, nullptr, [&](const MethodAnswer& a) { answer = a; });
  // A timeout is recorded as a failure but does not end the test; the line below then hands back
  // an error answer instead of reading an empty optional.
  EXPECT_TRUE(WaitFor([&] { return answer.has_value(); }));
  return answer.value_or(MethodAnswer::Error(QStringLiteral("timeout"), QString()));
}

TEST(WindowKindTest, ArgumentPicksTheWindow) {
  EXPECT_EQ(WindowKindFor(QStringLiteral("plugins")), WindowKind::kPlugins);
  EXPECT_EQ(WindowKindFor(QStringLiteral("settings")), WindowKind::kSettings);
  // Near misses: wrong case, a trailing space and an option must not pick a secondary window.
  for (const char* other : {"", "main", "Plugins", "settings ", "--startup"}) {
    EXPECT_EQ(WindowKindFor(QString::fromLatin1(other)), WindowKind::kMain) << other;
  }
}

TEST(WindowKindTest, TheCommandLineNamesAWindowByItsFirstPlainArgument) {
  struct Case {
    QStringList arguments;
    const char* window;
  };
  // The cases cover skipped options, the first of two window names winning, and an unknown first
  // argument hiding a valid second one. An empty list must not be indexed.
  const Case cases[] = {
      {{"kavora-pc"}, ""},
      {{"kavora-pc", "plugins"}, "plugins"},
      {{"kavora-pc", "settings"}, "settings"},
      {{"kavora-pc", "--startup", "settings"}, "settings"},
      {{"kavora-pc", "settings", "plugins"}, "settings"},
      {{"kavora-pc", "main", "plugins"}, ""},
      {{"kavora-pc", "Plugins"}, ""},
      {{"plugins"}, ""},  // the program's own name is not an argument
      {{}, ""},
  };
  for (const Case& c : cases) {
    // The arguments are printed on failure, since the loop gives no other hint which case broke.
    EXPECT_EQ(WindowArgumentFromCommandLine(c.arguments), QLatin1String(c.window))
        << c.arguments.join(' ').toStdString();
  }
}

TEST(WindowKindTest, SecondaryWindowOptions) {
  EXPECT_FALSE(SecondaryWindowOptions(WindowKind::kMain).has_value());
  const WindowOptions plugins = *SecondaryWindowOptions(WindowKind::kPlugins);
  EXPECT_EQ(plugins.size, QSize(800, 700));
  EXPECT_EQ(plugins.minimum, QSize(560, 480));
  EXPECT_TRUE(plugins.centred);
  EXPECT_FALSE(plugins.skip_taskbar);
  // The title holds a dash outside ASCII, spelled here as its UTF-8 bytes, where the code under
  // test writes it as a Unicode escape.
  EXPECT_EQ(plugins.title, QString::fromUtf8("Kavora PC \xE2\x80\x94 Plugins"));
  const WindowOptions settings = *SecondaryWindowOptions(WindowKind::kSettings);
  EXPECT_EQ(settings.size, QSize(620, 760));
  EXPECT_EQ(settings.minimum, QSize(520, 620));
  EXPECT_EQ(settings.title, QString::fromUtf8("Kavora PC \xE2\x80\x94 Settings"));
}

TEST(WindowKindTest, MainWindowSizeAfterLoading) {
  // Both corners of the range, 720×560 and 780×900, are kept. One pixel beyond a limit, as in
  // 781×600, 750×901 or 750×559, brings the default, also when the other side fits.
  const struct {
    QSize loaded;
    QSize expected;
  } cases[] = {
      {{700, 600}, {720, 560}}, {{720, 560}, {720, 560}}, {{780, 900}, {780, 900}},
      {{781, 600}, {720, 560}}, {{750, 901}, {720, 560}}, {{750, 559}, {720, 560}},
      {{760, 700}, {760, 700}}, {{0, 0}, {720, 560}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitMainWindowSize(c.loaded), c.expected)
        << c.loaded.width() << "x" << c.loaded.height();
  }
}

TEST(FindWindowTest, FirstMatchInCreationOrder) {
  WindowHub hub;
  EXPECT_FALSE(FindMainWindow(hub).has_value());
  const WindowId plugins = *hub.CreateWindow(QStringLiteral("plugins"));
  // With only "plugins" and "settings" open there is still no main window.
  hub.CreateWindow(QStringLiteral("settings"));
  EXPECT_FALSE(FindMainWindow(hub).has_value());
  const WindowId main = *hub.CreateWindow(QString());
  // "other" would also count as a main window, but it was created later, so the lookup must return
  // the earlier one.
  hub.CreateWindow(QStringLiteral("other"));
  EXPECT_EQ(FindMainWindow(hub), main);
  EXPECT_EQ(FindWindowWithArgument(hub, QStringLiteral("plugins")), plugins);
}

TEST(MainWindowHandlerTest, MethodTable) {
  using Kind = MethodAnswer::Kind;
  const QVariantMap policy{{QStringLiteral("highMs"), 100},
                           {QStringLiteral("normalMs"), 1000},
                           {QStringLiteral("lowMs"), 5000}};
  // Each of the three copies spoils a single key: one interval as text, one missing, one a bool.
  // One bad interval is enough to have the whole policy refused.
  QVariantMap policy_as_text = policy;
  policy_as_text[QStringLiteral("lowMs")] = QStringLiteral("5000");
  QVariantMap policy_missing = policy;
  policy_missing.remove(QStringLiteral("normalMs"));
  QVariantMap policy_bool = policy;
  policy_bool[QStringLiteral("highMs")] = true;
  // Each row gives the call, the state of the fake bridge, and the expected answer. `value` counts
  // only for kValue rows; error rows are checked for "bad_args" and not-implemented rows for the
  // echoed method name.
  const struct {
    const char* method;
    QVariant argument;
    bool running;
    bool result;
    Kind kind;
    QVariant value;
    QString call;  // what reached the bridge; empty: nothing
  } cases[] = {
      {"bridge.isRunning", QVariant(), true, true, Kind::kValue, true, {}},
      {"bridge.isRunning", QVariant(), false, true, Kind::kValue, false, {}},
      {"bridge.reloadPlugins", QVariant(), true, true, Kind::kValue, true, "reload"},
      {"bridge.reloadPlugins", QVariant(), true, false, Kind::kValue, false, "reload"},
      {"bridge.setPollingPolicy", policy, true, true, Kind::kValue, true, "policy 100 1000 5000"},
      {"bridge.setPollingPolicy", policy, true, false, Kind::kValue, false, "policy 100 1000 5000"},
      {"bridge.setPollingPolicy", policy_as_text, true, true, Kind::kError, {}, {}},
      {"bridge.setPollingPolicy", policy_missing, true, true, Kind::kError, {}, {}},
      {"bridge.setPollingPolicy", policy_bool, true, true, Kind::kError, {}, {}},
      {"bridge.setPollingPolicy", QVariantList{100, 1000, 5000}, true, true, Kind::kError, {}, {}},
      {"bridge.setPollingPolicy", QVariant(), true, true, Kind::kError, {}, {}},
      {"bridge.setLogFileEnabled", true, true, true, Kind::kValue, true, "log 1"},
      {"bridge.setLogFileEnabled", false, true, false, Kind::kValue, false, "log 0"},
      {"bridge.setLogFileEnabled", QStringLiteral("no"), true, true, Kind::kError, {}, {}},
      {"bridge.setLogFileEnabled", 1, true, true, Kind::kError, {}, {}},
      {"bridge.setLogFileEnabled", QVariant(), true, true, Kind::kError, {}, {}},
      {"window_focus", QVariant(), true, true, Kind::kValue, QVariant(), {}},
      {"Bridge.isRunning", QVariant(), true, true, Kind::kNotImplemented, {}, {}},
      {"bridge.isrunning", QVariant(), true, true, Kind::kNotImplemented, {}, {}},
      {"bridge.start", QVariant(), true, true, Kind::kNotImplemented, {}, {}},
      {"", QVariant(), true, true, Kind::kNotImplemented, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A fresh hub and bridge for every row, so `calls` holds only what this row caused.
    WindowHub hub;
    const WindowId main = *hub.CreateWindow(QString());
    WindowController controller(&hub, main);
    FakeBridge bridge;
    bridge.running = c.running;
    bridge.result = c.result;
    RegisterMainWindowBridgeHandlers(controller, &bridge);
    // Must be listening before the call goes out, because the handler runs during the wait in
    // CallMain.
    QSignalSpy shown(&hub, &WindowHub::showRequested);
    const MethodAnswer a = CallMain(hub, main, QString::fromLatin1(c.method), c.argument);
    EXPECT_EQ(a.kind, c.kind);
    if (c.kind == Kind::kValue) {
      EXPECT_EQ(a.value, c.value);
      // QVariant can compare values of different types as equal, so the type is checked
      // separately: a handler answering 1 for true has to fail. For "window_focus" both sides are
      // the invalid type.
      EXPECT_EQ(a.value.typeId(), c.value.typeId());
    }
    if (c.kind == Kind::kError) {
      EXPECT_EQ(a.code, QStringLiteral("bad_args"));
    }
    if (c.kind == Kind::kNotImplemented) {
      EXPECT_EQ(a.message, QString::fromLatin1(c.method));
    }
    // The whole list is compared, so a refused argument must leave the bridge untouched and an
    // accepted one must reach it exactly once.
    EXPECT_EQ(bridge.calls, c.call.isEmpty() ? QStringList() : QStringList{c.call});
    // "window_focus" to the main window neither shows nor focuses it.
    EXPECT_EQ(shown.count(), 0);
  }
}

TEST(MainWindowHandlerTest, DiagnosticsAnswer) {
  WindowHub hub;
  const WindowId main = *hub.CreateWindow(QString());
  WindowController controller(&hub, main);
  FakeBridge bridge;
  RegisterMainWindowBridgeHandlers(controller, &bridge);
  // `jobs` is still empty here. The answer has to be an empty map and not a null value, hence the
  // type check below.
  const MethodAnswer empty = CallMain(hub, main, QStringLiteral("bridge.pollDiagnostics"), {});
  ASSERT_TRUE(empty.is_value());
  EXPECT_EQ(empty.value.typeId(), QMetaType::QVariantMap);
  EXPECT_TRUE(empty.value.toMap().isEmpty());

  // The numbers are runs, skipped and failures in field order; 10, 2 and 1 differ so that mixed-up
  // counters would be noticed.
  bridge.jobs = {{QStringLiteral("core:media"), 10, 2, 1}, {QStringLiteral("plugin:obs"), 3, 0, 0}};
  const MethodAnswer a = CallMain(hub, main, QStringLiteral("bridge.pollDiagnostics"), {});
  const QVariantMap map = a.value.toMap();
  ASSERT_EQ(map.size(), 2);
  const QVariantMap media = map.value(QStringLiteral("core:media")).toMap();
  // QVariantMap sorts its keys, so they come back alphabetically and not in the order the handler
  // wrote them.
  EXPECT_EQ(media.keys(), (QStringList{"failures", "runs", "skipped"}));
  EXPECT_EQ(media.value(QStringLiteral("runs")).toLongLong(), 10);
  EXPECT_EQ(media.value(QStringLiteral("skipped")).toLongLong(), 2);
  EXPECT_EQ(media.value(QStringLiteral("failures")).toLongLong(), 1);
  EXPECT_EQ(map.value(QStringLiteral("plugin:obs")).toMap().value("runs").toLongLong(), 3);
}

TEST(MainWindowHandlerTest, PluginsWindowInstallsNoBridgeHandler) {
  WindowHub hub;
  const WindowId plugins = *hub.CreateWindow(QStringLiteral("plugins"));
  WindowController controller(&hub, plugins);
  FakeBridge bridge;
  RegisterMainWindowBridgeHandlers(controller, &bridge);
  // With no handler installed the hub itself answers not implemented; the bridge would have
  // answered true.
  EXPECT_TRUE(CallMain(hub, plugins, QStringLiteral("bridge.isRunning"), {}).is_not_implemented());
}

TEST(SecondaryWindowHandlerTest, FocusShowsTheWindowAndOtherNamesAreNotImplemented) {
  WindowHub hub;
  const WindowId settings = *hub.CreateWindow(QStringLiteral("settings"));
  WindowController controller(&hub, settings);
  RegisterSecondaryWindowHandler(controller);
  QSignalSpy shown(&hub, &WindowHub::showRequested);
  const MethodAnswer focus = CallMain(hub, settings, QStringLiteral("window_focus"), {});
  EXPECT_TRUE(focus.is_value());
  // Success without a value carries an invalid QVariant, yet still counts as a value answer.
  EXPECT_FALSE(focus.value.isValid());
  ASSERT_EQ(shown.count(), 1);
  // The signal's first argument is the window id and the second tells whether the window should
  // also take the focus.
  EXPECT_EQ(shown[0][0].toLongLong(), settings);
  EXPECT_TRUE(shown[0][1].toBool());
  // A secondary window knows only "window_focus"; the bridge methods belong to the main window's
  // handler.
  EXPECT_TRUE(CallMain(hub, settings, QStringLiteral("bridge.isRunning"), {}).is_not_implemented());
}

TEST(OpenSecondaryWindowTest, SecondRequestFocusesTheExistingWindow) {
  WindowHub hub;
  const WindowId main = *hub.CreateWindow(QString());
  WindowController main_controller(&hub, main);
  // Counts factory runs, so a second window made by mistake would show as 2.
  int engines = 0;
  // Declared after the hub and therefore destroyed before it, so the controller never outlives the
  // hub it points to.
  std::unique_ptr<WindowController> plugins_controller;
  hub.SetWindowFactory([&](WindowId id, const QString&) {
    ++engines;
    // The factory does what a starting window would do: it makes its controller and installs the
    // handler. The second request depends on it, since the focus call needs a handler to reach.
    plugins_controller = std::make_unique<WindowController>(&hub, id);
    RegisterSecondaryWindowHandler(*plugins_controller);
    // An empty text tells the hub that the window was created.
    return QString();
  });
  QSignalSpy shown(&hub, &WindowHub::showRequested);
  EXPECT_EQ(OpenSecondaryWindow(main_controller, QStringLiteral("plugins")), QString());
  EXPECT_EQ(engines, 1);
  ASSERT_EQ(shown.count(), 1);
  // A newly created window is shown without a request for focus.
  EXPECT_FALSE(shown[0][1].toBool());

  EXPECT_EQ(OpenSecondaryWindow(main_controller, QStringLiteral("plugins")), QString());
  EXPECT_EQ(engines, 1);
  // Shown at once, then focused by its own "window_focus" handler.
  ASSERT_TRUE(WaitFor([&] { return shown.count() == 3; }));
  // The three requests are the show after creation, the show of the second open, and the focus
  // raised by the handler. Only the last needs the event loop, which is why the test waits for it.
  EXPECT_TRUE(shown[2][1].toBool());
  EXPECT_EQ(hub.Windows().size(), 2);
}

TEST(OpenSecondaryWindowTest, FocusErrorIsIgnoredAndCreationErrorReachesTheCaller) {
  WindowHub hub;
  const WindowId main = *hub.CreateWindow(QString());
  hub.CreateWindow(QStringLiteral("settings"));  // no handler: "window_focus" fails
  WindowController caller(&hub, main);
  // The window exists, so this is a success even though nothing there can answer the focus call.
  EXPECT_EQ(OpenSecondaryWindow(caller, QStringLiteral("settings")), QString());
  // Set only now, so that the settings window above could still be created; from here on each
  // creation fails.
  hub.SetWindowFactory([](WindowId, const QString&) { return QStringLiteral("engine failed"); });
  EXPECT_EQ(OpenSecondaryWindow(caller, QStringLiteral("plugins")),
            QStringLiteral("engine failed"));
  // Lets the queued focus call and its failing answer run while the hub and the caller still
  // exist.
  QCoreApplication::processEvents();
}

// The secondary windows' fallbacks: no main window, failing calls, non-bool answers.
TEST(MainWindowClientTest, Fallbacks) {
  WindowHub hub;
  const WindowId settings = *hub.CreateWindow(QStringLiteral("settings"));
  WindowController self(&hub, settings);
  MainWindowClient client(&self);

  std::optional<bool> running, reloaded, policy_saved, log_saved;
  // The outer optional tells whether the callback has run, the inner one is its result: nullopt
  // for a failed call, a map otherwise.
  std::optional<std::optional<QVariantMap>> diagnostics;
  client.IsRunning([&](bool v) { running = v; });
  client.ReloadPlugins([&](bool v) { reloaded = v; });
  client.PollDiagnostics([&](std::optional<QVariantMap> m) { diagnostics = m; });
  client.SetPollingPolicy(100, 1000, 5000, [&](bool v) { policy_saved = v; });
  client.SetLogFileEnabled(true, [&](bool v) { log_saved = v; });
  EXPECT_FALSE(running.has_value());  // answered later, never inside the call
  ASSERT_TRUE(
      WaitFor([&] { return running && reloaded && diagnostics && policy_saved && log_saved; }));
  EXPECT_FALSE(*running);
  EXPECT_FALSE(*reloaded);
  ASSERT_TRUE(diagnostics->has_value()) << "no main window: no jobs, not a failure";
  EXPECT_TRUE((*diagnostics)->isEmpty());
  EXPECT_FALSE(*policy_saved);
  EXPECT_TRUE(*log_saved);  // not running: nothing to change

  // A main window that answers with errors or non-bool values.
  const WindowId main = *hub.CreateWindow(QString());
  // Notes every method that reaches the main window, so the test can show at the end which call
  // was not made.
  QStringList received;
  hub.SetMethodHandler(main, [&](const QString& method, const QVariant&, MethodReply reply) {
    received.append(method);
    if (method == QLatin1String("bridge.isRunning")) {
      // The text "true" would convert to a true bool, so it shows that the client looks at the
      // type and not at the converted value.
      reply.Success(QStringLiteral("true"));
    } else {
      reply.Error(QStringLiteral("boom"), QStringLiteral("failed"));
    }
  });
  // Without the resets the wait below would succeed at once on the results of the first round.
  running.reset();
  diagnostics.reset();
  log_saved.reset();
  client.IsRunning([&](bool v) { running = v; });
  client.PollDiagnostics([&](std::optional<QVariantMap> m) { diagnostics = m; });
  client.SetLogFileEnabled(true, [&](bool v) { log_saved = v; });
  ASSERT_TRUE(WaitFor([&] { return running && diagnostics && log_saved; }));
  EXPECT_FALSE(*running);
  EXPECT_FALSE(diagnostics->has_value()) << "a failed call is kept as a failure";
  EXPECT_TRUE(*log_saved);
  // The non-bool answer counts as not running, so the client must report success without sending
  // its second call.
  EXPECT_FALSE(received.contains(QStringLiteral("bridge.setLogFileEnabled")));
}

TEST(MainWindowClientTest, RunningMainWindowRoundTrip) {
  WindowHub hub;
  const WindowId main = *hub.CreateWindow(QString());
  const WindowId settings = *hub.CreateWindow(QStringLiteral("settings"));
  WindowController main_controller(&hub, main);
  WindowController self(&hub, settings);
  FakeBridge bridge;
  // Runs, skipped and failures are 1, 2 and 3, so the check for 3 at the end can only match the
  // failures.
  bridge.jobs = {{QStringLiteral("core:media"), 1, 2, 3}};
  RegisterMainWindowBridgeHandlers(main_controller, &bridge);
  MainWindowClient client(&self);
  std::optional<bool> log_saved, policy_saved;
  std::optional<QVariantMap> diagnostics;
  // This takes two round trips, first the running state and then the change, while the calls below
  // take one each. The order in which the bridge sees them is therefore not fixed, and the checks
  // ask only whether each text is present.
  client.SetLogFileEnabled(false, [&](bool v) { log_saved = v; });
  client.SetPollingPolicy(200, 2000, 20000, [&](bool v) { policy_saved = v; });
  client.PollDiagnostics([&](std::optional<QVariantMap> m) {
    // A failed poll becomes a marker map, so the wait still ends and the last check fails on the
    // missing job instead of timing out.
    diagnostics = m.value_or(QVariantMap{{"failed", true}});
  });
  ASSERT_TRUE(WaitFor([&] { return log_saved && policy_saved && diagnostics; }));
  EXPECT_TRUE(*log_saved);
  EXPECT_TRUE(*policy_saved);
  EXPECT_TRUE(bridge.calls.contains(QStringLiteral("log 0")));
  EXPECT_TRUE(bridge.calls.contains(QStringLiteral("policy 200 2000 20000")));
  EXPECT_EQ(diagnostics->value(QStringLiteral("core:media")).toMap().value("failures"), 3);
}

}  // namespace
}  // namespace kavora
