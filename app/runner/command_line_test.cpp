#include "app/runner/command_line.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

// The built kavora-pc with no display and a private home and runtime folder: a launch
// that went on to start the app would fail to open its QApplication (no display) and
// would leave its single-instance lock in the runtime folder.
class CommandLineBinaryTest : public ::testing::Test {
 protected:
  struct Run {
    int exit_code = -1;
    QString out;
    QString err;
  };

  Run Launch(const QStringList& arguments) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      env.remove(QString::fromLatin1(name));
    }
    env.insert("HOME", home_.path());
    env.insert("XDG_RUNTIME_DIR", runtime_.path());
    env.insert("XDG_CONFIG_HOME", home_.filePath(".config"));
    env.insert("XDG_DATA_HOME", home_.filePath(".local/share"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KAVORA_PC_BINARY), arguments);
    Run run;
    if (!process.waitForFinished(30000)) {
      process.kill();
      process.waitForFinished();
      return run;
    }
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
  }

  bool NothingStarted() const {
    return QDir(runtime_.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden) &&
           QDir(home_.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  }

  QTemporaryDir home_;
  QTemporaryDir runtime_;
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

// Without a display a real launch does get past the command line and fails in Qt: the
// check above that nothing started would otherwise prove nothing.
TEST_F(CommandLineBinaryTest, APlainLaunchWithoutADisplayGoesOnToStartTheApp) {
  const Run run = Launch({"--startup"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.exit_code, kExitUsage);
}

}  // namespace
}  // namespace kavora
