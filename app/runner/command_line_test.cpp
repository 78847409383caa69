#include "app/runner/command_line.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#include <string>

#include "app/bridge/data_folder_lock.h"
#include "app/settings/host_settings.h"
#include "app/settings/preference_store.h"
#include "app/settings/settings_repository.h"
#include "firmware/base/error.h"

namespace kavora {
namespace {

using Action = CommandLine::Action;

TEST(CommandLineTest, ParsesWhatTheAppKnowsAndRejectsTheRest) {
  struct Case {
    QStringList arguments;  // after the program's name
    Action action;
    const char* window;
  };
  const Case cases[] = {
      {{}, Action::kRun, ""},
      {{"settings"}, Action::kRun, "settings"},
      {{"plugins", "--startup"}, Action::kRun, "plugins"},
      {{"--startup"}, Action::kRun, ""},
      // Qt's own options, as a session manager or a user passes them.
      {{"-platform", "xcb", "settings"}, Action::kRun, "settings"},
      {{"--platform=wayland", "-session", "1234_5", "-reverse"}, Action::kRun, ""},
      {{"-style=Fusion"}, Action::kRun, ""},
      // --help and --version win wherever they stand, even after a mistake.
      {{"--help"}, Action::kHelp, ""},
      {{"-h"}, Action::kHelp, ""},
      {{"--bogus", "--help"}, Action::kHelp, ""},
      {{"settings", "--version"}, Action::kVersion, ""},
      {{"--bogus"}, Action::kError, ""},
      {{"-x"}, Action::kError, ""},
      {{"--startup=1"}, Action::kError, ""},
      {{"-reverse=1"}, Action::kError, ""},
      {{"Settings"}, Action::kError, ""},
      {{"main"}, Action::kError, ""},
      {{"settings", "plugins"}, Action::kError, ""},
      {{"-platform"}, Action::kError, ""},  // its value is missing
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(QStringList{"kavora-pc"} + c.arguments);
    const std::string shown = c.arguments.join(' ').toStdString();
    EXPECT_EQ(line.action, c.action) << shown;
    EXPECT_EQ(line.window, QLatin1String(c.window)) << shown;
    EXPECT_EQ(line.error.isEmpty(), c.action != Action::kError) << shown;
  }
  EXPECT_TRUE(ParseCommandLine({"kavora-pc", "--bogus"}).error.contains("--bogus"));
}

// The built kavora-pc with a private home and runtime folder, on Qt's offscreen platform
// (so that a start goes ahead with no display) and with preferences that start no service
// and add no login item. A launch that starts the app takes the lock of its data folder,
// whose record names the holder's pid and stays in the folder after the process ends.
class CommandLineBinaryTest : public ::testing::Test {
 protected:
  struct Run {
    qint64 pid = 0;
    bool ended = false;        // on its own, not ended by the test
    bool crashed = false;      // ended by a signal
    bool started_app = false;  // seen holding the data folder's lock, then ended by the test
    int exit_code = -1;
    QString out;
    QString err;
  };

  void SetUp() override {
    ASSERT_TRUE(home_.isValid() && runtime_.isValid());
    HostSettings settings;
    settings.startOnLaunch = false;
    settings.launchAtLogin = false;
    settings.saveLogsToFile = false;
    const padwire::Error saved =
        SettingsRepository(
            PreferenceStore(home_.filePath(".config/com.kavora.pcApp/preferences.conf")))
            .save(settings);
    ASSERT_FALSE(saved) << saved.message();
    before_ = Entries();
  }

  // Runs kavora-pc until it ends, or until it is seen to have started the app (then it is
  // killed), or until a generous time has passed.
  Run Launch(const QStringList& arguments) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
      env.remove(QString::fromLatin1(name));
    }
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", home_.path());
    env.insert("XDG_RUNTIME_DIR", runtime_.path());
    env.insert("XDG_CONFIG_HOME", home_.filePath(".config"));
    env.insert("XDG_DATA_HOME", home_.filePath(".local/share"));
    env.insert("XDG_CACHE_HOME", home_.filePath(".cache"));
    env.insert("XDG_STATE_HOME", home_.filePath(".local/state"));
    // The plugins window's marketplace: a loopback port where nothing listens.
    env.insert("KAVORA_SITE_URL", "http://127.0.0.1:9");
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KAVORA_PC_BINARY), arguments);
    Run run;
    if (!process.waitForStarted(30000)) return run;
    run.pid = process.processId();
    const QDeadlineTimer limit(60000);
    while (!process.waitForFinished(20)) {
      const std::optional<DataFolderLock::Holder> holder = LockHolder();
      run.started_app = holder && holder->pid == run.pid;
      if (run.started_app || limit.hasExpired()) break;
    }
    run.ended = process.state() == QProcess::NotRunning;
    if (!run.ended) {
      process.kill();
      process.waitForFinished();
    }
    run.crashed = run.ended && process.exitStatus() != QProcess::NormalExit;
    if (run.ended && !run.crashed) run.exit_code = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
  }

  // Who took the data folder's lock, as its record says; kept after the holder ends.
  std::optional<DataFolderLock::Holder> LockHolder() const {
    return DataFolderLock(home_.filePath(".local/share/com.kavora.pcApp")).holder();
  }

  // Everything in the home and runtime folder, by path.
  QStringList Entries() const {
    QStringList entries;
    for (const QTemporaryDir* dir : {&home_, &runtime_}) {
      QDirIterator it(dir->path(),
                      QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
      while (it.hasNext()) entries << it.next();
    }
    entries.sort();
    return entries;
  }

  // No lock taken and nothing made or removed in the home and runtime folder.
  bool NothingStarted() const { return !LockHolder() && Entries() == before_; }

  QTemporaryDir home_;
  QTemporaryDir runtime_;
  QStringList before_;
};

TEST_F(CommandLineBinaryTest, HelpNamesEveryArgumentAndStartsNothing) {
  const Run run = Launch({"--help"});
  EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
  for (const char* name : {"settings", "plugins", "--startup", "--help", "--version"}) {
    EXPECT_TRUE(run.out.contains(QLatin1String(name))) << name;
  }
  EXPECT_TRUE(run.out.startsWith("Usage: kavora-pc")) << run.out.toStdString();
  EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
  EXPECT_TRUE(NothingStarted());
}

TEST_F(CommandLineBinaryTest, VersionPrintsTheVersionAndStartsNothing) {
  const Run run = Launch({"--version"});
  EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
  EXPECT_EQ(run.out, QStringLiteral("kavora-pc " KAVORA_VERSION "\n"));
  EXPECT_TRUE(NothingStarted());
}

TEST_F(CommandLineBinaryTest, AnUnknownArgumentIsAnErrorOnStandardError) {
  for (const QStringList& arguments :
       {QStringList{"--bogus"}, QStringList{"setings"}, QStringList{"settings", "plugins"}}) {
    const Run run = Launch(arguments);
    const std::string shown = arguments.join(' ').toStdString();
    EXPECT_EQ(run.exit_code, kExitUsage) << shown << ": " << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << shown;
    EXPECT_TRUE(run.err.startsWith("kavora-pc: ")) << shown << ": " << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("--help")) << shown;
    EXPECT_TRUE(NothingStarted()) << shown;
  }
}

// The same launch with an argument the app runs with does start it, and the checks above
// see that: the lock is taken by that process and the folders change.
TEST_F(CommandLineBinaryTest, APlainLaunchStartsTheAppAndTheChecksSeeIt) {
  const Run run = Launch({"--startup"});
  EXPECT_TRUE(run.started_app) << (run.ended ? "it ended: " : "it never took the lock: ")
                               << run.err.toStdString();
  EXPECT_FALSE(run.ended) << "exit code " << run.exit_code << (run.crashed ? " (crashed)" : "");
  const std::optional<DataFolderLock::Holder> holder = LockHolder();
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->pid, run.pid);
  EXPECT_FALSE(NothingStarted());
}

}  // namespace
}  // namespace kavora
