/*
 * Drives SettingsViewModel against a real preference file in a temporary folder and a WindowHub
 * where the fixture itself answers as the main window. A test normally opens a loaded view model
 * with Open, acts on it as a control would, waits with Settle and then compares three places: the
 * view model, the file read back through Store() and the calls recorded in calls_. The fixture's
 * flags and failure values decide how the main window, the login item and the folder opener
 * answer. They are read when the call arrives, so a test sets them before the action. The recorded
 * lists grow for the whole test, so tests that loop over cases must account for earlier entries.
 */
#include "app/ui/settings/settings_view_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace kavora {
namespace {

// The main window as the settings window meets it through the hub: it records every call
// with its argument and answers as configured; with `hold` the answers wait for Release.
class SettingsViewModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    main_ = *hub_.CreateWindow(QString());
    self_ =
        std::make_unique<WindowController>(&hub_, *hub_.CreateWindow(QStringLiteral("settings")));
    hub_.SetMethodHandler(
        main_, [this](const QString& method, const QVariant& argument, MethodReply reply) {
          calls_.append(Describe(method, argument));
          // A method not matched below is still recorded and gets an invalid QVariant as its
          // successful answer.
          QVariant answer;
          if (method == QLatin1String(kMethodIsRunning)) answer = running_;
          if (method == QLatin1String(kMethodSetPollingPolicy)) answer = accept_policy_;
          if (method == QLatin1String(kMethodSetLogFileEnabled)) answer = accept_log_;
          if (method == QLatin1String(kMethodPollDiagnostics)) answer = diagnostics_;
          // The error goes out at once, even while hold_ is set, and the return keeps the request
          // from being answered a second time below.
          if (fail_diagnostics_ && method == QLatin1String(kMethodPollDiagnostics)) {
            reply.Error(QStringLiteral("bridge_error"), QStringLiteral("library call failed"));
            return;
          }
          // The lambda copies the answer as it stands now, so changing accept_policy_ or another
          // flag before Release does not alter an answer already held.
          if (hold_) {
            held_.append([reply, answer] { reply.Success(answer); });
          } else {
            reply.Success(answer);
          }
        });
  }

  // Turns a call into one comparable string: a policy map becomes "bridge.setPollingPolicy
  // 300/1000/20000", a flag becomes "bridge.setLogFileEnabled false", and a call with neither is
  // the bare method name. A key missing from the map reads as 0.
  static QString Describe(const QString& method, const QVariant& argument) {
    if (const std::optional<QVariantMap> map = ArgMap(argument)) {
      return method + QStringLiteral(" %1/%2/%3")
                          .arg(map->value(QStringLiteral("highMs")).toLongLong())
                          .arg(map->value(QStringLiteral("normalMs")).toLongLong())
                          .arg(map->value(QStringLiteral("lowMs")).toLongLong());
    }
    if (const std::optional<bool> flag = ArgBool(argument)) {
      return method + (*flag ? QStringLiteral(" true") : QStringLiteral(" false"));
    }
    return method;
  }

  // Builds a new repository over the same path on each call, so a check through Store().load()
  // does not rely on the settings the view model holds in memory.
  SettingsRepository Store() const {
    return SettingsRepository(PreferenceStore(dir_.path() + QStringLiteral("/prefs.conf")));
  }
  QString Support() const { return dir_.path() + QStringLiteral("/support"); }

  // A loaded screen over `stored`.
  std::unique_ptr<SettingsViewModel> Open(const HostSettings& stored = HostSettings(),
                                          std::optional<SettingsRepository> store = {}) {
    // Without a repository of the caller's own, `stored` is written to the preference file first,
    // and a false result from save means success. When a repository is passed, `stored` is ignored
    // and nothing is written.
    if (!store) {
      EXPECT_FALSE(Store().save(stored));
      store = Store();
    }
    SettingsViewModel::Services services{
        *store,
        [this](bool enabled) {
          login_items_.append(enabled);
          return login_failure_;
        },
        [this] { return Support(); },
        [this](const QString& folder, std::function<void(QString)> done) {
          // The opener answers before it returns, so tests of openLogFolder can check the error
          // line right after the call without waiting.
          opened_.append(folder);
          done(open_failure_);
        }};
    auto vm = std::make_unique<SettingsViewModel>(self_.get(), std::move(services));
    vm->load();
    return vm;
  }

  // Waits until the save has run to its end.
  static void Settle(const SettingsViewModel& vm) {
    // Returns at once when no save is running, which covers requests refused before any step
    // began. A timeout is recorded as a failure but does not stop the test.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !vm.saving(); }, 10000));
  }
  void Release() {
    // Cleared before the answers run, so that a further call they trigger is answered directly.
    // The exchange empties held_ first, so the list being walked cannot change underneath the
    // loop.
    hold_ = false;
    for (const auto& answer : std::exchange(held_, {})) answer();
  }

  QTemporaryDir dir_;
  // Declared before self_, which holds a pointer to it: members are destroyed in reverse order, so
  // the controller goes before the hub.
  WindowHub hub_;
  WindowId main_ = 0;
  std::unique_ptr<WindowController> self_;
  QStringList calls_;
  bool running_ = false;
  bool accept_policy_ = true;
  bool accept_log_ = true;
  QVariantMap diagnostics_;
  bool fail_diagnostics_ = false;
  bool hold_ = false;
  QList<std::function<void()>> held_;
  QList<bool> login_items_;
  // Default-constructed it means success; a test assigns an error to make the login item step fail
  // and a fresh one to let it pass again.
  padwire::Error login_failure_;
  QStringList opened_;
  QString open_failure_;
};

// Settings in advanced mode with these intervals; the fields not named here, such as the port and
// the preset, keep their defaults.
HostSettings Advanced(int high, int normal, int low) {
  return {.mode = PollingMode::advanced, .highMs = high, .normalMs = normal, .lowMs = low};
}

TEST_F(SettingsViewModelTest, LoadShowsTheStoredSettingsAndFillsTheFields) {
  HostSettings stored = Advanced(300, 1200, 20000);
  stored.port = 6000;
  stored.notifications = false;
  std::unique_ptr<SettingsViewModel> vm = Open(stored);
  EXPECT_FALSE(vm->loading());
  EXPECT_TRUE(vm->advanced());
  EXPECT_FALSE(vm->notifications());
  EXPECT_EQ(vm->highText(), QStringLiteral("300"));
  EXPECT_EQ(vm->normalText(), QStringLiteral("1200"));
  EXPECT_EQ(vm->lowText(), QStringLiteral("20000"));
  EXPECT_EQ(vm->portText(), QStringLiteral("6000"));
  EXPECT_EQ(vm->effectiveText(), QStringLiteral("Effective: 300 ms / 1200 ms / 20000 ms"));
  EXPECT_EQ(vm->diagnosticsText(), QStringLiteral("No diagnostics received yet."));
  EXPECT_EQ(vm->error(), QString());
  EXPECT_TRUE(calls_.isEmpty()) << "nothing is fetched at start";
}

// The hints name the tray only where there is one: without it, no "Quit in the tray".
TEST_F(SettingsViewModelTest, TrayHintsFollowWhetherThereIsATray) {
  // No setTrayAvailable call is needed for the first checks, because the view model assumes a tray
  // until told otherwise.
  std::unique_ptr<SettingsViewModel> vm = Open();
  EXPECT_EQ(vm->startupLine(),
            QStringLiteral("Startup opens in the tray. Closing the window keeps Kavora running; "
                           "use Quit in the tray to exit."));
  EXPECT_EQ(vm->minimizeToTrayDetail(), QString());
  QSignalSpy changed(vm.get(), &SettingsViewModel::trayChanged);
  vm->setTrayAvailable(false);
  EXPECT_EQ(changed.size(), 1);
  EXPECT_FALSE(vm->startupLine().contains(QStringLiteral("tray to exit")));
  EXPECT_TRUE(vm->startupLine().contains(QStringLiteral("Quit in the main window")));
  EXPECT_TRUE(vm->startupLine().contains(QStringLiteral("minimizes")));
  EXPECT_FALSE(vm->minimizeToTrayDetail().isEmpty());
}

TEST_F(SettingsViewModelTest, IntervalsBreakingARuleChangeNothing) {
  // The second oversized number works like the first: -4294951296 narrowed to 32 bits would be
  // 16000, a valid Low. The row 250/20000/15000 breaks both the Normal range and the order, and
  // expects the range message, so ranges are checked before order. In 300/200/15000 every value is
  // within its range and only the order fails.
  const struct {
    const char *high, *normal, *low;
    const char* message;
  } cases[] = {
      {"49", "1000", "15000", "High must be 50–2000 ms"},
      {"2001", "3000", "15000", "High must be 50–2000 ms"},
      // Read as 64 bits: narrowed to 32 bits this would be 250.
      {"4294967546", "1000", "15000", "High must be 50–2000 ms"},
      {"250", "99", "15000", "Normal must be 100–10000 ms"},
      {"250", "1000", "60001", "Low must be 1000–60000 ms"},
      {"250", "1000", "-4294951296", "Low must be 1000–60000 ms"},
      {"300", "200", "15000", "Intervals must be High ≤ Normal ≤ Low"},
      {"250", "20000", "15000", "Normal must be 100–10000 ms"},
      {"250", "5000", "4000", "Intervals must be High ≤ Normal ≤ Low"},
  };
  // Open stores the defaults again for each row, so the expected effective text is the default
  // preset's 250/1000/15000 each time.
  for (const auto& c : cases) {
    std::unique_ptr<SettingsViewModel> vm = Open();
    QSignalSpy resync(vm.get(), &SettingsViewModel::settingsChanged);
    vm->setHighText(QString::fromLatin1(c.high));
    vm->setNormalText(QString::fromLatin1(c.normal));
    vm->setLowText(QString::fromLatin1(c.low));
    vm->applyFields();
    Settle(*vm);
    EXPECT_EQ(vm->error(), QString::fromUtf8(c.message))
        << c.high << " " << c.normal << " " << c.low;
    EXPECT_FALSE(vm->advanced());
    EXPECT_EQ(vm->effectiveText(), QStringLiteral("Effective: 250 ms / 1000 ms / 15000 ms"));
    EXPECT_EQ(Store().load(), HostSettings());
    // The intervals are checked before the policy step, so a refused set never reaches the main
    // window.
    EXPECT_TRUE(calls_.isEmpty());
    EXPECT_GE(resync.count(), 1) << "the controls show the stored settings again";
    EXPECT_EQ(vm->highText(), QString::fromLatin1(c.high)) << "the fields keep what was typed";
  }
}

TEST_F(SettingsViewModelTest, FieldsStoreAllThreeIntervalsInAdvancedMode) {
  std::unique_ptr<SettingsViewModel> vm = Open();
  vm->setHighText(QStringLiteral(" 300 "));
  vm->setNormalText(QStringLiteral("fast"));  // not a number: the stored 1000 stays
  vm->setLowText(QStringLiteral("20000"));
  vm->applyFields();
  Settle(*vm);
  // The policy sent carries the stored 1000 for the unreadable Normal text, the same three values
  // that are then stored.
  EXPECT_EQ(calls_, QStringList{QStringLiteral("bridge.setPollingPolicy 300/1000/20000")});
  EXPECT_EQ(Store().load(), Advanced(300, 1000, 20000));
  EXPECT_TRUE(vm->advanced());
  EXPECT_EQ(vm->effectiveText(), QStringLiteral("Effective: 300 ms / 1000 ms / 20000 ms"));
  EXPECT_EQ(vm->highText(), QStringLiteral("300"));
  EXPECT_EQ(vm->normalText(), QStringLiteral("1000")) << "a stored save shows what it stored";
  EXPECT_EQ(vm->lowText(), QStringLiteral("20000"));
}

TEST_F(SettingsViewModelTest, PortIsLimitedAndTheFieldShowsTheStoredPort) {
  // Numbers outside the range move to the nearer limit, while text that is no integer leaves the
  // stored 55555. 4294968320 is 2^32 + 1024: narrowed to 32 bits it would be stored as 1024, but
  // read as 64 bits it is limited to 65535. The twenty-digit number does not fit 64 bits, so it
  // counts as unreadable instead of too large.
  const struct {
    const char* text;
    int stored;
  } cases[] = {
      {"80", 1024},     {"70000", 65535}, {"4294968320", 65535}, {"-5", 1024},
      {" 2000 ", 2000}, {"abc", 55555},   {"", 55555},           {"99999999999999999999", 55555},
      {"1024", 1024},   {"65535", 65535}, {"12.5", 55555},
  };
  for (const auto& c : cases) {
    std::unique_ptr<SettingsViewModel> vm = Open();
    // A High of 1 is below 50, which puts a message on the error line, so that the last check of
    // the loop can see the port save remove it.
    vm->setHighText(QStringLiteral("1"));
    vm->applyFields();
    ASSERT_FALSE(vm->error().isEmpty());
    vm->setPortText(QString::fromLatin1(c.text));
    vm->applyPort();
    Settle(*vm);
    EXPECT_EQ(Store().load().port, c.stored) << c.text;
    EXPECT_EQ(vm->settings().port, c.stored) << c.text;
    EXPECT_EQ(vm->portText(), QString::number(c.stored)) << c.text;
    EXPECT_EQ(vm->error(), QString()) << "a save clears the error line";
  }
  // Checked after all rows: a port change is stored without any call to the main window.
  EXPECT_TRUE(calls_.isEmpty());
}

TEST_F(SettingsViewModelTest, ModeAndPresetSendTheEffectivePolicy) {
  HostSettings fast;
  fast.preset = PollingPreset::fast;
  std::unique_ptr<SettingsViewModel> vm = Open(fast);
  EXPECT_EQ(vm->presetIndex(), 0);
  EXPECT_EQ(vm->presetNames(), (QStringList{QStringLiteral("Fast"), QStringLiteral("Balanced"),
                                            QStringLiteral("Power Saver")}));
  vm->chooseMode(true);
  Settle(*vm);
  vm->chooseMode(true);  // the selected segment
  Settle(*vm);
  vm->chooseMode(false);
  Settle(*vm);
  vm->choosePreset(2);
  Settle(*vm);
  // Four actions give three calls. Advanced mode sends the stored intervals 250/1000/15000,
  // choosing it again sends nothing, going back to basic sends the Fast preset's 125/500/5000, and
  // index 2 sends Power Saver's 500/2000/30000.
  EXPECT_EQ(calls_, (QStringList{QStringLiteral("bridge.setPollingPolicy 250/1000/15000"),
                                 QStringLiteral("bridge.setPollingPolicy 125/500/5000"),
                                 QStringLiteral("bridge.setPollingPolicy 500/2000/30000")}));
  EXPECT_EQ(vm->presetIndex(), 2);
  EXPECT_FALSE(vm->advanced());
  EXPECT_EQ(Store().load().preset, PollingPreset::powerSaver);
  EXPECT_EQ(vm->effectiveText(), QStringLiteral("Effective: 500 ms / 2000 ms / 30000 ms"));

  // The same policy again is not sent.
  vm->changeMouseSensitivity(1.75);
  Settle(*vm);
  EXPECT_EQ(calls_.size(), 3);
  EXPECT_EQ(Store().load().mouseSensitivity, 1.75);
  EXPECT_EQ(vm->sensitivityLabel(1.75), QStringLiteral("1.75"));
  EXPECT_EQ(vm->sensitivityLabel(3.0), QStringLiteral("3.00"));
}

TEST_F(SettingsViewModelTest, RefusedOrUndeliveredPolicyKeepsTheStoredSettings) {
  // The first pass has a main window that answers false, the second has none at all; both must end
  // in the same message. The window is not created again, so the pass without it comes last.
  for (bool main_window : {true, false}) {
    std::unique_ptr<SettingsViewModel> vm = Open();
    accept_policy_ = false;
    if (!main_window) hub_.RemoveWindow(main_);
    QSignalSpy resync(vm.get(), &SettingsViewModel::settingsChanged);
    vm->choosePreset(0);
    Settle(*vm);
    EXPECT_EQ(vm->error(), QStringLiteral("The running service rejected this policy."));
    EXPECT_EQ(vm->presetIndex(), 1) << "the menu shows the stored preset again";
    EXPECT_GE(resync.count(), 1);
    EXPECT_EQ(Store().load(), HostSettings());
  }
  // One entry for two passes: after RemoveWindow the second request has no handler to record it.
  EXPECT_EQ(calls_, QStringList{QStringLiteral("bridge.setPollingPolicy 125/500/5000")});
}

TEST_F(SettingsViewModelTest, LogFileFlagReachesOnlyARunningService) {
  // A stopped service is asked only whether it runs, and the flag is then stored without being
  // pushed. A missing main window is not treated as a stopped service here: the save fails and the
  // flag stays as it was.
  const struct {
    bool main_window, running, accept;
    QStringList calls;
    const char* error;
  } cases[] = {
      {true, false, false, {"bridge.isRunning"}, ""},
      {true, true, true, {"bridge.isRunning", "bridge.setLogFileEnabled false"}, ""},
      {true,
       true,
       false,
       {"bridge.isRunning", "bridge.setLogFileEnabled false"},
       "Could not update file logging."},
      {false, true, true, {}, "Could not update file logging."},
  };
  for (const auto& c : cases) {
    std::unique_ptr<SettingsViewModel> vm = Open();
    // Drops the calls of earlier rows, since calls_ belongs to the fixture and not to the view
    // model of this row.
    calls_.clear();
    running_ = c.running;
    accept_log_ = c.accept;
    if (!c.main_window) hub_.RemoveWindow(main_);
    vm->changeSaveLogsToFile(false);
    Settle(*vm);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(vm->error(), QString::fromLatin1(c.error));
    const bool saved = QString::fromLatin1(c.error).isEmpty();
    // The flag is on by default and the test turns it off, so a successful save reads back as
    // false and a failed one as true.
    EXPECT_EQ(Store().load().saveLogsToFile, !saved);
    EXPECT_EQ(vm->saveLogsToFile(), !saved);
  }
}

TEST_F(SettingsViewModelTest, LoginItemFailureKeepsTheStoreAfterThePolicyWasPushed) {
  HostSettings stored;
  // Fast and a disabled login item both differ from the defaults, so the reset has a policy to
  // push, from 125/500/5000 to 250/1000/15000, and a login item to switch on.
  stored.preset = PollingPreset::fast;
  stored.launchAtLogin = false;
  std::unique_ptr<SettingsViewModel> vm = Open(stored);
  vm->setHighText(QStringLiteral("7"));
  login_failure_ = padwire::Error("Bad state: HOME is unavailable");
  vm->resetPolling();
  Settle(*vm);
  // The policy step comes before the login item, and the login item before the store. A failure in
  // the middle therefore leaves the new policy already sent while the file and the view model keep
  // the old settings.
  EXPECT_EQ(calls_, QStringList{QStringLiteral("bridge.setPollingPolicy 250/1000/15000")});
  EXPECT_EQ(login_items_, QList<bool>{true});
  EXPECT_EQ(vm->error(), QStringLiteral("Could not save settings: Bad state: HOME is unavailable"));
  EXPECT_EQ(Store().load(), stored);
  EXPECT_FALSE(vm->launchAtLogin());
  EXPECT_EQ(vm->highText(), QStringLiteral("7")) << "a failed save keeps what was typed";

  // "Reset polling settings" stores every default, the login item included; the fields
  // then show the stored intervals (the refused save above had left the typed "7").
  login_failure_ = padwire::Error();
  vm->resetPolling();
  Settle(*vm);
  EXPECT_EQ(login_items_, (QList<bool>{true, true}));
  EXPECT_EQ(Store().load(), HostSettings());
  EXPECT_TRUE(vm->launchAtLogin());
  EXPECT_EQ(vm->error(), QString());
  EXPECT_EQ(vm->highText(), QStringLiteral("250"));
}

TEST_F(SettingsViewModelTest, ResetAllStoresTheDefaultsAndRefillsTheFields) {
  HostSettings stored = Advanced(300, 1200, 20000);
  stored.port = 6000;
  // The view model has no property for closeToTray, so only the comparison of the whole stored
  // settings shows that it was reset too.
  stored.closeToTray = false;
  std::unique_ptr<SettingsViewModel> vm = Open(stored);
  // Typed but never applied: the reset must replace it with the default port instead of storing
  // its limited value, 1024.
  vm->setPortText(QStringLiteral("80"));
  vm->resetAll();
  Settle(*vm);
  EXPECT_EQ(Store().load(), HostSettings());
  EXPECT_EQ(vm->highText(), QStringLiteral("250"));
  EXPECT_EQ(vm->normalText(), QStringLiteral("1000"));
  EXPECT_EQ(vm->lowText(), QStringLiteral("15000"));
  EXPECT_EQ(vm->portText(), QStringLiteral("55555"));
  EXPECT_EQ(calls_, QStringList{QStringLiteral("bridge.setPollingPolicy 250/1000/15000")});
}

TEST_F(SettingsViewModelTest, ChangesDuringASaveAreDroppedAndTheControlsResync) {
  std::unique_ptr<SettingsViewModel> vm = Open();
  hold_ = true;
  vm->choosePreset(0);
  // The save is now stopped at the policy step, waiting for the held answer, which keeps saving()
  // true for the changes below.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !held_.isEmpty(); }, 10000));
  EXPECT_TRUE(vm->saving());
  QSignalSpy resync(vm.get(), &SettingsViewModel::settingsChanged);
  vm->changeNotifications(false);
  vm->changeMouseSensitivity(2.0);
  // One notification for each dropped request, sent without waiting for the running save to end.
  EXPECT_EQ(resync.count(), 2);
  EXPECT_TRUE(vm->notifications());
  Release();
  Settle(*vm);
  HostSettings expected;
  expected.preset = PollingPreset::fast;
  // Only the preset differs from the defaults: the dropped changes are not queued and do not run
  // after the save ends.
  EXPECT_EQ(Store().load(), expected);
  EXPECT_EQ(vm->settings(), expected);
}

TEST_F(SettingsViewModelTest, StoreFailureShowsOnTheErrorLine) {
  // A regular file used as the parent directory of p.conf, so the preference file cannot be
  // created there and the store step fails.
  QFile blocker(dir_.path() + QStringLiteral("/file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  std::unique_ptr<SettingsViewModel> vm =
      Open({}, SettingsRepository(PreferenceStore(blocker.fileName() + QStringLiteral("/p.conf"))));
  QSignalSpy resync(vm.get(), &SettingsViewModel::settingsChanged);
  vm->changeNotifications(false);
  Settle(*vm);
  EXPECT_TRUE(vm->error().startsWith(QStringLiteral("Could not save settings: Bad state: ")))
      << vm->error().toStdString();
  EXPECT_TRUE(vm->notifications());
  EXPECT_EQ(resync.count(), 1);
}

TEST_F(SettingsViewModelTest, DiagnosticsFromTheMainWindow) {
  std::unique_ptr<SettingsViewModel> vm = Open();
  QSignalSpy changed(vm.get(), &SettingsViewModel::diagnosticsChanged);
  // The stopped service answers an empty map: the text stays.
  vm->refreshDiagnostics();
  // The signal comes even though the text stays the same, which gives the test something to wait
  // for.
  ASSERT_TRUE(changed.wait(10000));
  EXPECT_EQ(vm->diagnosticsText(), QStringLiteral("No diagnostics received yet."));

  // The second row has its count as a double and lacks two keys: 3.0 shows as 3, and the missing
  // counts show as 0.
  diagnostics_ = {
      {QStringLiteral("bridge-events"), QVariantMap{{QStringLiteral("runs"), qint64(12)},
                                                    {QStringLiteral("skipped"), qint64(1)},
                                                    {QStringLiteral("failures"), qint64(0)}}},
      {QStringLiteral("status"), QVariantMap{{QStringLiteral("runs"), 3.0}}},
  };
  vm->refreshDiagnostics();
  ASSERT_TRUE(changed.wait(10000));
  const QString lines = QStringLiteral(
      "bridge-events: 12 runs, 1 skipped, 0 failures\nstatus: 3 runs, 0 skipped, 0 failures");
  EXPECT_EQ(vm->diagnosticsText(), lines);

  // A malformed answer or a failed call: the diagnostics stay as they were; no main window
  // is a stopped service, which has none.
  diagnostics_ = {{QStringLiteral("x"), QStringLiteral("many")}};
  vm->refreshDiagnostics();
  // An ignored answer sends no signal to wait for. The test waits until the third call is
  // recorded, then gives the answer 50 ms to arrive before checking that the rows stayed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return calls_.size() == 3; }, 10000));
  QTest::qWait(50);
  EXPECT_EQ(vm->diagnosticsText(), lines);
  // A failed call is no "no jobs": the rows stay.
  fail_diagnostics_ = true;
  vm->refreshDiagnostics();
  ASSERT_TRUE(QTest::qWaitFor([&] { return calls_.size() == 4; }, 10000));
  QTest::qWait(50);
  EXPECT_EQ(vm->diagnosticsText(), lines);
  // With no main window the refresh clears the rows and signals the change, unlike the failed call
  // before it, which kept them.
  hub_.RemoveWindow(main_);
  vm->refreshDiagnostics();
  ASSERT_TRUE(changed.wait(10000));
  EXPECT_EQ(vm->diagnosticsText(), QStringLiteral("No diagnostics received yet."));
}

TEST_F(SettingsViewModelTest, LogFolderIsCreatedPrivateAndOpened) {
  std::unique_ptr<SettingsViewModel> vm = Open();
  vm->openLogFolder();
  const QString logs = Support() + QStringLiteral("/logs");
  EXPECT_EQ(opened_, QStringList{logs});
  struct stat st {};
  ASSERT_EQ(::stat(logs.toLocal8Bit().constData(), &st), 0);
  // The mask keeps only the permission bits: the owner has full access, group and others have
  // none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(vm->error(), QString());

  open_failure_ = QStringLiteral("no method available for opening");
  QSignalSpy shown(vm.get(), &SettingsViewModel::failureShown);
  vm->openLogFolder();
  EXPECT_EQ(vm->error(),
            QStringLiteral("Could not open log folder: no method available for opening"));
  // The same failure again is shown again (the window brings the line into view).
  vm->openLogFolder();
  EXPECT_EQ(shown.count(), 2);

  // A file where the folder should be.
  ASSERT_TRUE(QDir(logs).removeRecursively());
  QFile blocker(logs);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // The opener would now succeed, so the error expected below can only come from preparing the
  // folder.
  open_failure_.clear();
  vm->openLogFolder();
  EXPECT_TRUE(vm->error().startsWith(QStringLiteral("Could not open log folder: ")));
  // Rules out the message left from the earlier failure, which starts with the same words.
  EXPECT_NE(vm->error(),
            QStringLiteral("Could not open log folder: no method available for opening"));
  // Three of the four requests reached the opener; the last stopped when the folder could not be
  // made.
  EXPECT_EQ(opened_.size(), 3);
}

}  // namespace
}  // namespace kavora
