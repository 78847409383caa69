/*
 * Runs the settings, login item, permission and remote control code against temporary folders, a
 * fake display probe and canned channel answers. Many tests walk a table of cases, so a new rule
 * usually means a new row. Store tests write raw keys with Put and load them through the
 * repository. Login item tests write an entry and parse it back with ExecValue and UnquoteExec,
 * which checks the escaping by undoing it instead of comparing it with a fixed string.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "app/settings/host_permission.h"
#include "app/settings/host_settings.h"
#include "app/settings/settings_repository.h"
#include "app/settings/startup_integration.h"

namespace kavora {
namespace {

using Values = QList<QPair<QString, QVariant>>;

// Each test gets its own fixture object and so its own folder, which QTemporaryDir deletes with
// its contents when the fixture goes away.
class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running with a folder that was not created.
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString Path() const { return dir_.filePath("prefs.conf"); }
  // Replaces the whole content of the store. clear() keeps keys of an earlier table row from
  // leaking into the next one, and the local QSettings writes its changes when it is destroyed at
  // the end of the function, before the caller loads.
  void Put(const Values& values) {
    QSettings settings(Path(), QSettings::IniFormat);
    settings.clear();
    for (const auto& [key, value] : values) settings.setValue(key, value);
  }
  QTemporaryDir dir_;
};

// Builds advanced settings with the defaults in every other field. The intervals are not checked,
// so tests can also ask for ones outside the bounds.
HostSettings Advanced(int high, int normal, int low) {
  HostSettings settings;
  settings.mode = PollingMode::advanced;
  settings.highMs = high;
  settings.normalMs = normal;
  settings.lowMs = low;
  return settings;
}

TEST(HostSettings, EffectivePolicyByModeAndPreset) {
  struct Case {
    PollingMode mode;
    PollingPreset preset;
    PollPolicy policy;
  } cases[] = {
      {PollingMode::basic, PollingPreset::fast, {125, 500, 5000}},
      {PollingMode::basic, PollingPreset::balanced, {250, 1000, 15000}},
      {PollingMode::basic, PollingPreset::powerSaver, {500, 2000, 30000}},
      {PollingMode::advanced, PollingPreset::fast, {40, 41, 42}},
  };
  for (const Case& c : cases) {
    // Every row starts with the stored intervals 40, 41 and 42. The basic rows must ignore them in
    // favour of the preset, and the advanced row must return them unchanged although 40 is below
    // the lower bound: effectivePolicy chooses and does not clamp.
    HostSettings settings = Advanced(40, 41, 42);
    settings.mode = c.mode;
    settings.preset = c.preset;
    EXPECT_EQ(settings.effectivePolicy(), c.policy) << PollingPresetName(c.preset).toStdString();
  }
}

// The limits are inclusive, so rows sit on each edge and one step outside it. The rows starting
// with 300 test the order: 300/1000/1000 passes because equal neighbours are allowed, while
// 300/2000/1500 fails although each number is within its own range.
TEST(PollPolicy, Bounds) {
  struct Case {
    PollPolicy policy;
    bool ok;
  } cases[] = {
      {{50, 100, 1000}, true},       {{2000, 10000, 60000}, true}, {{49, 100, 1000}, false},
      {{2001, 10000, 60000}, false}, {{50, 99, 1000}, false},      {{50, 10001, 60000}, false},
      {{50, 100, 999}, false},       {{50, 100, 60001}, false},    {{300, 200, 1000}, false},
      {{300, 1000, 1000}, true},     {{300, 2000, 1500}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.policy.withinBounds(), c.ok)
        << c.policy.highMs << "/" << c.policy.normalMs << "/" << c.policy.lowMs;
  }
}

TEST_F(StoreTest, LoadingByTheSchemaRules) {
  HostSettings stored_basic;
  // The mode stays basic, so this 40 is never part of the effective policy and must survive
  // loading.
  stored_basic.highMs = 40;
  HostSettings custom = Advanced(100, 200, 2000);
  custom.port = 40000;
  custom.mouseSensitivity = 2.5;
  custom.saveLogsToFile = false;
  custom.launchAtLogin = false;
  HostSettings power_saver;
  power_saver.preset = PollingPreset::powerSaver;
  HostSettings fast;
  fast.preset = PollingPreset::fast;
  const HostSettings defaults;

  // Each row lists only the keys it needs; absent ones must come back as defaults. The rows that
  // expect `defaults` in spite of a stored port of 4000 show that rejection covers every field,
  // not just the intervals.
  struct Case {
    const char* label;
    Values stored;
    HostSettings expected;
  } cases[] = {
      {"empty store", {}, defaults},
      {"newer schema wins over everything",
       {{"host_settings.schema", 2},
        {"host_settings.port", 4000},
        {"host_settings.mode", "advanced"}},
       defaults},
      {"advanced with high 40 breaks the bounds: every field defaults",
       {{"host_settings.mode", "advanced"},
        {"host_settings.high", 40},
        {"host_settings.port", 4000}},
       defaults},
      {"basic keeps stored intervals it does not use",
       {{"host_settings.mode", "basic"}, {"host_settings.high", 40}},
       stored_basic},
      {"advanced with high above normal",
       {{"host_settings.mode", "advanced"},
        {"host_settings.high", 300},
        {"host_settings.normal", 200}},
       defaults},
      {"advanced inside the bounds",
       {{"host_settings.schema", 1},
        {"host_settings.mode", "advanced"},
        {"host_settings.high", 100},
        {"host_settings.normal", 200},
        {"host_settings.low", 2000},
        {"host_settings.port", 40000},
        {"host_settings.sensitivity", 2.5},
        {"host_settings.saveLogs", false},
        {"host_settings.launch", false}},
       custom},
      {"mode text differing in case is basic; preset powerSaver",
       {{"host_settings.mode", "Advanced"},
        {"host_settings.preset", "powerSaver"},
        {"host_settings.high", 40}},
       [&] {
         // The capital letter makes the mode basic, so the out-of-range 40 is kept next to the
         // preset instead of sending everything back to the defaults.
         HostSettings s = power_saver;
         s.highMs = 40;
         return s;
       }()},
      {"preset fast", {{"host_settings.preset", "fast"}}, fast},
      {"unknown preset text is balanced", {{"host_settings.preset", "FAST"}}, defaults},
      {"values of the wrong kind count as absent",
       {{"host_settings.port", "lots"},
        {"host_settings.launch", "maybe"},
        {"host_settings.sensitivity", "x"}},
       defaults},
  };
  for (const Case& c : cases) {
    // Adds the row's label to each failure message in this pass of the loop.
    SCOPED_TRACE(c.label);
    Put(c.stored);
    EXPECT_TRUE(SettingsRepository(PreferenceStore(Path())).load() == c.expected);
  }
}

TEST_F(StoreTest, SavingWritesSchemaAndEveryFieldAndDropsDebug) {
  // Seeds the obsolete key first; otherwise its absence after saving would prove nothing.
  Put({{"host_settings.debug", true}, {"host_settings.schema", 1}});
  SettingsRepository repository{PreferenceStore(Path())};
  HostSettings settings = Advanced(60, 700, 8000);
  settings.preset = PollingPreset::powerSaver;
  settings.notifications = false;
  settings.closeToTray = false;
  settings.port = 1234;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the save
  // succeeded.
  ASSERT_FALSE(repository.save(settings));

  // Looks at the keys directly, without the repository, so that a wrong key name used by both load
  // and save would still be noticed.
  QSettings stored(Path(), QSettings::IniFormat);
  EXPECT_FALSE(stored.contains("host_settings.debug"));
  EXPECT_EQ(stored.value("host_settings.schema").toInt(), 1);
  EXPECT_EQ(stored.value("host_settings.mode").toString(), "advanced");
  EXPECT_EQ(stored.value("host_settings.preset").toString(), "powerSaver");
  // The schema key plus the 13 fields of HostSettings. A new stored field raises this number.
  EXPECT_EQ(stored.allKeys().size(), 14);
  EXPECT_TRUE(repository.load() == settings);

  // Saving tests no bounds; loading then falls back to the defaults.
  ASSERT_FALSE(repository.save(Advanced(10, 20, 30)));
  EXPECT_TRUE(repository.load() == HostSettings());
}

TEST_F(StoreTest, FailedSaveIsAnError) {
  // A folder stands where the file should be, so the store cannot be written, whatever rights the
  // user running the test has.
  ASSERT_TRUE(QDir(dir_.path()).mkpath("prefs.conf"));
  padwire::Error error = SettingsRepository(PreferenceStore(Path())).save(HostSettings());
  ASSERT_TRUE(error);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
  // the rest of the message varies with the path.
  EXPECT_EQ(error.message().rfind("Bad state: could not save preferences", 0), 0u);
}

// Reads an Exec value back the way a Desktop Entry launcher does: string escapes first,
// then the argument quoting, then "%%" as a literal "%".
QStringList UnquoteExec(const QString& value) {
  // First pass, the string escapes. A single backslash in a path is written as four: this pass
  // leaves two and the quoting pass below leaves one. A lone backslash at the very end is kept as
  // it is.
  QString unescaped;
  for (qsizetype i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      QChar next = value[++i];
      unescaped += next == 's'   ? QChar(' ')
                   : next == 'n' ? QChar('\n')
                   : next == 't' ? QChar('\t')
                   : next == 'r' ? QChar('\r')
                                 : next;
    } else {
      unescaped += value[i];
    }
  }
  QStringList args;
  QString current;
  // `have_arg` is separate from `current` being empty, so that a quoted empty string still counts
  // as an argument.
  bool in_quotes = false, have_arg = false;
  for (qsizetype i = 0; i < unescaped.size(); ++i) {
    QChar c = unescaped[i];
    if (in_quotes) {
      if (c == '"') {
        // A closing quote does not end the argument; only a space outside quotes or the end of the
        // value does.
        in_quotes = false;
      } else if (c == '\\' && i + 1 < unescaped.size()) {
        current += unescaped[++i];
      } else {
        current += c;
      }
    } else if (c == '"') {
      in_quotes = have_arg = true;
    } else if (c == ' ') {
      // Several spaces in a row add no empty arguments, because `have_arg` is false after the
      // first.
      if (have_arg) args.append(current);
      current.clear();
      have_arg = false;
    } else {
      current += c;
      have_arg = true;
    }
  }
  if (have_arg) args.append(current);
  // Runs last, on the finished arguments: "100%%" becomes "100%". A single "%" is left alone, so a
  // field code that was not escaped shows up as a changed or unchanged text in the comparison.
  for (QString& arg : args) arg.replace("%%", "%");
  return args;
}

// Returns what follows the first line that starts with "Exec=" (5 characters). A file that does
// not open, or has no such line, gives an empty string, which unquotes to no arguments and fails
// the caller's comparison.
QString ExecValue(const QString& entry_path) {
  QFile file(entry_path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
    if (line.startsWith("Exec=")) return line.mid(5);
  }
  return {};
}

// The paths hold spaces, percent signs, quotes, backslashes and shell characters. Each must come
// back as exactly one argument followed by "--startup". The folder is shared by all passes, so
// each pass also overwrites the entry of the one before.
TEST(StartupIntegration, ExecLineReadsBackAsTheExecutableAndStartup) {
  QTemporaryDir config;
  const QString paths[] = {
      "/opt/Kavora PC/kavora-pc",    "/home/u/100%/kavora-pc",
      "/home/u/%f %U/kavora-pc",     R"(/home/u/"quoted" it's/kavora-pc)",
      "/home/u/a&b;c|d/kavora-pc",   R"(/home/u/back\slash $HOME `x`/kavora-pc)",
      "/home/u/tab\x7e~é/kavora-pc",
  };
  for (const QString& exe : paths) {
    SCOPED_TRACE(exe.toStdString());
    ASSERT_FALSE(StartupIntegration::configure(true, exe, config.path()));
    const QString entry = StartupIntegration::EntryPath(config.path());
    EXPECT_EQ(entry, config.path() + "/autostart/com.lantory.kavora.desktop");
    EXPECT_EQ(UnquoteExec(ExecValue(entry)), (QStringList{exe, "--startup"}))
        << ExecValue(entry).toStdString();
  }
}

// A login item made from a build tree still starts the installed app when there is one.
TEST(StartupIntegration, TheLoginItemStartsTheInstalledProgram) {
  QTemporaryDir root;
  const QString installed = root.path() + "/usr/bin/kavora-pc";
  const QString build = root.path() + "/build/app/runner/bin/kavora-pc";
  // Both bin folders are really created, because the lookup goes through "bin/../share" and the
  // system resolves ".." only below an existing folder.
  ASSERT_TRUE(QDir().mkpath(root.path() + "/usr/bin"));
  ASSERT_TRUE(QDir().mkpath(root.path() + "/usr/share/applications"));
  ASSERT_TRUE(QDir().mkpath(root.path() + "/build/app/runner/bin"));
  QFile entry(root.path() + "/usr/share/applications/com.kavora.pcApp.desktop");
  // Opening for writing creates the file; it stays empty because only its existence is tested.
  ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
  entry.close();
  struct Case {
    QString running;
    QString on_path;
    QString started;
  };
  // The running program wins when it is installed, whatever PATH gives. A build gives way to an
  // installed program on PATH, but not to an empty result or to one without the launcher entry
  // beside it; then the build itself is started.
  for (const Case& c : {Case{installed, installed, installed}, Case{installed, "", installed},
                        Case{build, installed, installed}, Case{build, "", build},
                        Case{build, "/usr/local/bin/other/kavora-pc", build}}) {
    EXPECT_EQ(StartupIntegration::LoginProgram(c.running, c.on_path), c.started)
        << c.running.toStdString() << " / " << c.on_path.toStdString();
  }
}

// A line break would end the Exec line and begin a new one in the entry. Other control characters
// and an empty path are refused too, and the last check makes sure that the refusal comes before a
// file is written.
TEST(StartupIntegration, PathsAnEntryCannotCarryAreRefused) {
  QTemporaryDir config;
  for (const QString& exe : {QString("/opt/a\nExec=/bin/evil"), QString("/opt/a\rb"),
                             QString("/opt/a\tb"), QString("/opt/a\x7f"), QString()}) {
    padwire::Error error = StartupIntegration::configure(true, exe, config.path());
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message().rfind("Bad state: ", 0), 0u);
    EXPECT_FALSE(QFile::exists(StartupIntegration::EntryPath(config.path())));
  }
}

TEST(StartupIntegration, DisablingRemovesTheEntryAndNeedsNone) {
  QTemporaryDir config;
  const QString entry = StartupIntegration::EntryPath(config.path());
  // Nothing is installed yet: removing a missing entry counts as success.
  ASSERT_FALSE(StartupIntegration::configure(false, "/opt/k", config.path()));
  ASSERT_FALSE(StartupIntegration::configure(true, "/opt/k", config.path()));
  // Enabling again with another program must replace the entry. The folder listing below then
  // expects one file, so neither a second entry nor a temporary file may remain.
  ASSERT_FALSE(StartupIntegration::configure(true, "/opt/k2", config.path()));
  EXPECT_EQ(UnquoteExec(ExecValue(entry)), (QStringList{"/opt/k2", "--startup"}));
  EXPECT_EQ(QDir(config.path() + "/autostart").entryList(QDir::Files),
            QStringList{"com.lantory.kavora.desktop"});
  ASSERT_FALSE(StartupIntegration::configure(false, "/opt/k2", config.path()));
  EXPECT_FALSE(QFile::exists(entry));
}

TEST(StartupIntegration, ApplyUsesXdgConfigHomeAndNeedsAHome) {
  QTemporaryDir config;
  // The environment belongs to the whole process, so both values are kept and put back for the
  // tests that follow.
  const QByteArray saved_xdg = qgetenv("XDG_CONFIG_HOME"), saved_home = qgetenv("HOME");
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  EXPECT_FALSE(StartupIntegration::apply(true));
  // Only the existence is checked, since the program written into the entry depends on the test
  // binary and on what PATH holds on the machine.
  EXPECT_TRUE(QFile::exists(StartupIntegration::EntryPath(config.path())));
  qunsetenv("XDG_CONFIG_HOME");
  qunsetenv("HOME");
  padwire::Error error = StartupIntegration::apply(true);
  // Restored before the assertions, because a failing ASSERT_TRUE leaves the function at once and
  // would skip it.
  qputenv("XDG_CONFIG_HOME", saved_xdg);
  qputenv("HOME", saved_home);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "Bad state: HOME is unavailable");
}

// The argument may stand anywhere in the list but must match as a whole, so "--startup=1" and
// "startup" do not count.
TEST(StartupIntegration, StartupLaunchArgument) {
  EXPECT_TRUE(StartupIntegration::isStartupLaunch({"kavora-pc", "-x", "--startup"}));
  EXPECT_TRUE(StartupIntegration::isStartupLaunch({"--startup", "kavora-pc"}));
  EXPECT_FALSE(StartupIntegration::isStartupLaunch({"kavora-pc", "--startup=1", "startup"}));
  EXPECT_FALSE(StartupIntegration::isStartupLaunch({}));
}

// Stands in for the display. Tests hold it through a shared pointer, so they can flip `can_inject`
// and read `calls` after the service has received it.
class FakeProbe : public InputAccessProbe {
 public:
  bool CanInjectInput() override {
    ++calls;
    return can_inject;
  }
  bool can_inject = true;
  int calls = 0;
};

// The rows fix the order of the checks: an unknown method is notImplemented even without
// arguments, and a known one needs a map with a text "id", so the number 5 is an error. Method
// names are case-sensitive. An unknown id is still a success, with "unsupported" as the answer to
// "check".
TEST(Permissions, ServiceAnswersByMethodAndId) {
  auto probe = std::make_shared<FakeProbe>();
  PermissionService service(probe);
  struct Case {
    const char* method;
    QVariant arguments;
    MethodCallResult::Kind kind;
    QVariant value;
  } cases[] = {
      {"check", QVariantMap{{"id", "accessibility"}}, MethodCallResult::Kind::success, "granted"},
      {"check", QVariantMap{{"id", "camera"}}, MethodCallResult::Kind::success, "unsupported"},
      {"request", QVariantMap{{"id", "accessibility"}}, MethodCallResult::Kind::success, {}},
      {"openSettings", QVariantMap{{"id", "x"}}, MethodCallResult::Kind::success, {}},
      {"check", QVariant(), MethodCallResult::Kind::error, {}},
      {"check", QVariantMap(), MethodCallResult::Kind::error, {}},
      {"request", QVariantMap{{"id", 5}}, MethodCallResult::Kind::error, {}},
      {"openSettings", QVariant("accessibility"), MethodCallResult::Kind::error, {}},
      {"Check", QVariantMap{{"id", "accessibility"}}, MethodCallResult::Kind::notImplemented, {}},
      {"other", QVariant(), MethodCallResult::Kind::notImplemented, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    MethodCallResult result = service.HandleMethodCall(c.method, c.arguments);
    EXPECT_EQ(result.kind, c.kind);
    // Compared in every row: "request" and "openSettings" succeed with an empty value, and so do
    // the failures carry none.
    EXPECT_EQ(result.value, c.value);
    if (c.kind == MethodCallResult::Kind::error) {
      EXPECT_EQ(result.code, "bad_args");
      EXPECT_EQ(result.message, "id required");
    }
  }
  EXPECT_EQ(probe->calls, 1);  // only "check" of "accessibility" asks the display
}

TEST(Permissions, GateListsWhatIsNotGranted) {
  auto probe = std::make_shared<FakeProbe>();
  PermissionService service(probe);
  auto channel = std::make_shared<MethodChannelOsPermissionChannel>(service.handler());
  HostPermissionGate gate = HostPermissionGate::platform(channel);
  ASSERT_TRUE(gate.missingRequired().ok());
  EXPECT_TRUE(gate.missingRequired()->isEmpty());
  // The same gate is asked again after the change, so it must query the probe anew and not
  // remember its first answer.
  probe->can_inject = false;
  EXPECT_EQ(*gate.missingRequired(), QList<HostPermission>{AccessibilityPermission::permission()});
  EXPECT_FALSE(AccessibilityPermission::request(*channel));
  EXPECT_FALSE(AccessibilityPermission::openSettings(*channel));
}

// Only the exact texts "granted" and "unsupported" are told apart from denied: an empty answer or
// the number 1 also reads as denied. An error or an unimplemented method makes the check itself
// fail, so a caller can tell "no" from "no answer".
TEST(Permissions, ClientReadsAnswersAndFailures) {
  struct Case {
    MethodCallResult answer;
    std::optional<PermissionStatus> status;  // none: the check fails
  } cases[] = {
      {MethodCallResult::Success("granted"), PermissionStatus::granted},
      {MethodCallResult::Success("unsupported"), PermissionStatus::unsupported},
      {MethodCallResult::Success("denied"), PermissionStatus::denied},
      {MethodCallResult::Success(), PermissionStatus::denied},
      {MethodCallResult::Success(1), PermissionStatus::denied},
      {MethodCallResult::Error("bad_args", "id required"), std::nullopt},
      {MethodCallResult::NotImplemented(), std::nullopt},
  };
  for (const Case& c : cases) {
    QString seen_method;
    QVariant seen_arguments;
    // The handler captures this pass's locals by reference. The copy of the channel given to the
    // gate below calls the same handler, so both have to stay within the loop body.
    MethodChannelOsPermissionChannel channel([&](const QString& method, const QVariant& args) {
      seen_method = method;
      seen_arguments = args;
      return c.answer;
    });
    padwire::Result<PermissionStatus> status = channel.check("accessibility");
    EXPECT_EQ(seen_method, "check");
    EXPECT_EQ(seen_arguments, QVariant(QVariantMap{{"id", "accessibility"}}));
    ASSERT_EQ(status.ok(), c.status.has_value());
    if (c.status) {
      EXPECT_EQ(*status, *c.status);
    }
    HostPermissionGate gate =
        HostPermissionGate::platform(std::make_shared<MethodChannelOsPermissionChannel>(channel));
    // The gate passes a failed check on as a failure instead of listing the permission as missing.
    EXPECT_EQ(gate.missingRequired().ok(), c.status.has_value());
  }
  // With an empty handler nobody answers: check fails and request returns an error.
  MethodChannelOsPermissionChannel unserved{MethodCallHandler()};
  EXPECT_FALSE(unserved.check("accessibility").ok());
  EXPECT_TRUE(unserved.request("accessibility"));
}

// What the status card says of each portal state: off always with why and the button to
// ask again, a portal without kept consent named as asking at each start.
TEST(RemoteControlInfoTest, EachSessionStateSaysWhyAndWhetherToAskAgain) {
  namespace portal = padwire::core::native::portal;
  using State = RemoteControlInfo::State;
  // The version decides the extra sentence: active or ended with version 1 adds that the desktop
  // asks at each start, version 2 does not. The idle and unavailable rows build their text from
  // `reason`, while refused and ended have a text even though their reason is empty.
  struct Case {
    portal::State state;
    std::string reason;
    uint32_t version;
    RemoteControlInfo want;
  } cases[] = {
      {portal::State::kActive, "", 2,
       {State::on, "Remote control is on. The desktop shows it as active.", false}},
      {portal::State::kActive, "", 1,
       {State::on,
        "Remote control is on. The desktop shows it as active. This desktop asks again at "
        "each start of the service.",
        false}},
      {portal::State::kAsking, "", 2,
       {State::asking,
        "Asking the desktop for remote control. If it shows a dialog, allow remote control "
        "there.",
        false}},
      {portal::State::kIdle, portal::ReasonFor(portal::State::kIdle), 2,
       {State::off, "Remote control is off: the desktop has not been asked yet.", true}},
      {portal::State::kIdle, portal::kReasonUnanswered, 2,
       {State::off, "Remote control is off: the desktop's dialog was not answered.", true}},
      {portal::State::kRefused, "", 2,
       {State::off, "Remote control is off: it was refused on the desktop.", true, true}},
      {portal::State::kEnded, "", 1,
       {State::off,
        "Remote control is off: the desktop ended it. This desktop asks again at each start "
        "of the service.",
        true}},
      {portal::State::kUnavailable, "no D-Bus session bus for the desktop portal: x", 0,
       {State::unavailable,
        "Remote control is unavailable: no D-Bus session bus for the desktop portal: x.",
        false}},
  };
  for (const Case& c : cases) {
    portal::SessionStatus status{c.state, c.reason, c.version, {}};
    // The expected text is printed on failure to identify the row, as the table has no labels.
    EXPECT_EQ(DescribeRemoteControl(status), c.want) << c.want.text.toStdString();
  }
}

}  // namespace
}  // namespace kavora
