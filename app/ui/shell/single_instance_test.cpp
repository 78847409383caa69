#include "app/ui/shell/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/bridge/data_folder_lock.h"

namespace kavora {
namespace {

// A second launch blocks while it talks to the primary, so it runs on its own thread while
// this one serves the primary's socket.
SingleInstance::Role LaunchSecond(const QString& dir, const QString& window = QString(),
                                  const QString& data_dir = QString(), QString* error = nullptr) {
  std::atomic<int> role{-1};
  std::unique_ptr<QThread> thread(QThread::create([&] {
    SingleInstance second(dir, data_dir);
    if (error) *error = second.error();
    role = static_cast<int>(second.Start(10000, window));
    if (error) *error = second.error();
  }));
  thread->start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return role.load() >= 0; }, 20000));
  thread->wait();
  return static_cast<SingleInstance::Role>(role.load());
}

TEST(SingleInstanceTest, SecondLaunchAsksTheFirstToShowItsWindow) {
  QTemporaryDir dir;
  SingleInstance first(dir.path());
  ASSERT_EQ(first.Start(), SingleInstance::Role::kPrimary) << first.error().toStdString();
  EXPECT_TRUE(first.socket_path().startsWith(dir.path()));
  QSignalSpy shown(&first, &SingleInstance::showRequested);

  EXPECT_EQ(LaunchSecond(dir.path()), SingleInstance::Role::kSecondaryNotified);
  EXPECT_EQ(shown.count(), 1);
  EXPECT_EQ(LaunchSecond(dir.path()), SingleInstance::Role::kSecondaryNotified);
  EXPECT_EQ(shown.count(), 2);
}

TEST(SingleInstanceTest, SecondLaunchWithAWindowAsksTheFirstToOpenIt) {
  QTemporaryDir dir;
  SingleInstance first(dir.path());
  ASSERT_EQ(first.Start(), SingleInstance::Role::kPrimary) << first.error().toStdString();
  QSignalSpy shown(&first, &SingleInstance::showRequested);
  QSignalSpy opened(&first, &SingleInstance::openRequested);
  for (const char* window : {"plugins", "settings", "plugins"}) {
    EXPECT_EQ(LaunchSecond(dir.path(), QLatin1String(window)),
              SingleInstance::Role::kSecondaryNotified);
    ASSERT_FALSE(opened.isEmpty());
    EXPECT_EQ(opened.takeFirst().at(0).toString(), QLatin1String(window));
  }
  EXPECT_EQ(shown.count(), 0);
}

// The running instance carries out the request before it answers, so a later launch learns
// when it could not (and says so, rather than ending as if it had worked).
TEST(SingleInstanceTest, ALaterLaunchHearsWhatTheRunningOneCouldNotDo) {
  QTemporaryDir dir;
  SingleInstance first(dir.path());
  ASSERT_EQ(first.Start(), SingleInstance::Role::kPrimary) << first.error().toStdString();
  QStringList handled;
  first.SetHandler([&handled](const QString& window) {
    handled << window;
    return window == QLatin1String("settings") ? QStringLiteral("no engine\nfor it")
                                               : QString();
  });
  QSignalSpy opened(&first, &SingleInstance::openRequested);

  std::atomic<int> role{-1};
  QString error;
  std::unique_ptr<QThread> thread(QThread::create([&] {
    SingleInstance second(dir.path());
    role = static_cast<int>(second.Start(10000, QStringLiteral("settings")));
    error = second.error();
  }));
  thread->start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return role.load() >= 0; }, 20000));
  thread->wait();
  EXPECT_EQ(static_cast<SingleInstance::Role>(role.load()), SingleInstance::Role::kSecondaryFailed);
  EXPECT_EQ(error, QStringLiteral("no engine for it"));

  EXPECT_EQ(LaunchSecond(dir.path(), QStringLiteral("plugins")),
            SingleInstance::Role::kSecondaryNotified);
  EXPECT_EQ(LaunchSecond(dir.path()), SingleInstance::Role::kSecondaryNotified);
  EXPECT_EQ(handled, (QStringList{"settings", "plugins", ""}));
  EXPECT_EQ(opened.count(), 2);
}

TEST(SingleInstanceTest, PrimaryTakesOverAfterTheFirstEnds) {
  QTemporaryDir dir;
  {
    SingleInstance first(dir.path());
    ASSERT_EQ(first.Start(), SingleInstance::Role::kPrimary);
  }
  SingleInstance again(dir.path());
  EXPECT_EQ(again.Start(), SingleInstance::Role::kPrimary) << again.error().toStdString();
}

// Run by the next test in a process of its own (KAVORA_FIRST_INSTANCE_DIR names the
// runtime folder, KAVORA_FIRST_INSTANCE_DATA the data folder): becomes the primary, says
// so, and waits to be killed.
TEST(SingleInstanceTest, DISABLED_FirstInstanceThatWaitsToBeKilled) {
  const QString dir = qEnvironmentVariable("KAVORA_FIRST_INSTANCE_DIR");
  ASSERT_FALSE(dir.isEmpty());
  SingleInstance first(dir, qEnvironmentVariable("KAVORA_FIRST_INSTANCE_DATA"));
  ASSERT_EQ(first.Start(), SingleInstance::Role::kPrimary) << first.error().toStdString();
  // The folder of this process's own home, which the killed process cannot remove.
  std::printf("primary %s\n",
              QFileInfo(qEnvironmentVariable("HOME")).absolutePath().toUtf8().constData());
  std::fflush(stdout);
  for (;;) QThread::sleep(60);
}

TEST(SingleInstanceTest, PrimaryTakesOverFromAFirstInstanceKilledWithSigkill) {
  QTemporaryDir dir, data;
  QProcess first;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KAVORA_FIRST_INSTANCE_DIR"), dir.path());
  env.insert(QStringLiteral("KAVORA_FIRST_INSTANCE_DATA"), data.path());
  first.setProcessEnvironment(env);
  first.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_also_run_disabled_tests"),
               QStringLiteral("--gtest_filter=SingleInstanceTest.DISABLED_FirstInstance*")});
  ASSERT_TRUE(first.waitForStarted(10000));
  // GoogleTest's own lines come first; the helper's line names its home folder.
  QByteArray out;
  auto said = [&] {
    const qsizetype at = out.indexOf("\nprimary ");
    return at >= 0 && out.indexOf('\n', at + 1) > at;
  };
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        first.waitForReadyRead(100);
        out += first.readAllStandardOutput();
        return said() || first.state() == QProcess::NotRunning;
      },
      20000));
  ASSERT_TRUE(said()) << out.toStdString();
  const qsizetype at = out.indexOf("\nprimary ") + 9;
  const QString first_home = QString::fromUtf8(out.mid(at, out.indexOf('\n', at) - at));
  const auto remove_home = qScopeGuard([&] {
    if (first_home.contains(QLatin1String("/padwire-testhome-"))) {
      QDir(first_home).removeRecursively();
    }
  });

  // While the first lives, the locks are its own.
  {
    SingleInstance second(dir.path(), data.path());
    EXPECT_NE(second.Start(200), SingleInstance::Role::kPrimary);
  }
  first.kill();  // SIGKILL: no destructor runs, the lock file and socket stay behind
  ASSERT_TRUE(first.waitForFinished(10000));
  ASSERT_TRUE(QFile::exists(dir.filePath(QStringLiteral("kavora-pc.sock.lock"))));
  ASSERT_TRUE(QFile::exists(dir.filePath(QStringLiteral("kavora-pc.sock"))));

  SingleInstance again(dir.path(), data.path());
  ASSERT_EQ(again.Start(), SingleInstance::Role::kPrimary) << again.error().toStdString();
  EXPECT_EQ(again.error(), QString()) << "the stale socket was not replaced";
  QSignalSpy shown(&again, &SingleInstance::showRequested);
  EXPECT_EQ(LaunchSecond(dir.path(), QString(), data.path()),
            SingleInstance::Role::kSecondaryNotified);
  EXPECT_EQ(shown.count(), 1);
}

// Two runtime folders, one data folder: the later copy hands over to the first through
// the socket the first recorded in the data folder's lock.
TEST(SingleInstanceTest, ACopyWithAnotherRuntimeFolderHandsOverThroughTheDataFolder) {
  QTemporaryDir runtime_a, runtime_b, data;
  SingleInstance first(runtime_a.path(), data.path());
  ASSERT_EQ(first.Start(), SingleInstance::Role::kPrimary) << first.error().toStdString();
  QSignalSpy opened(&first, &SingleInstance::openRequested);
  EXPECT_EQ(LaunchSecond(runtime_b.path(), "settings", data.path()),
            SingleInstance::Role::kSecondaryNotified);
  ASSERT_EQ(opened.count(), 1);
  EXPECT_EQ(opened.takeFirst().at(0).toString(), "settings");
  // The later copy left nothing in its own runtime folder that a next launch would trust.
  EXPECT_FALSE(QFile::exists(runtime_b.path() + "/kavora-pc.sock.lock"));
}

// A copy on another machine (an NFS home) or in a sandbox cannot be reached: the later
// copy refuses to run beside it and says which one holds the data folder.
TEST(SingleInstanceTest, ACopyThatCannotBeReachedIsRefusedBeside) {
  QTemporaryDir runtime_b, data;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    DataFolderLock held(data.path());
    bool ok = held.TryLock("/run/user/1000/kavora-pc.sock");
    // As a copy on another machine records itself.
    QFile record(held.path());
    ok = ok && record.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
         record.write("4242\nother-machine\n/run/user/1000/kavora-pc.sock\n") > 0;
    record.close();
    const char c = ok ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    std::_Exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  QString error;
  EXPECT_EQ(LaunchSecond(runtime_b.path(), QString(), data.path(), &error),
            SingleInstance::Role::kSecondaryRefused);
  EXPECT_EQ(error, "Kavora PC is already running with the data folder " + data.path() +
                       " (process 4242 on other-machine) and cannot be reached from here; quit "
                       "it first.");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Once it is gone, the next launch runs.
  SingleInstance next(runtime_b.path(), data.path());
  EXPECT_EQ(next.Start(), SingleInstance::Role::kPrimary) << next.error().toStdString();
}

TEST(SingleInstanceTest, ForeignOrOverlongRequestsShowNothing) {
  QTemporaryDir dir;
  SingleInstance first(dir.path());
  ASSERT_EQ(first.Start(), SingleInstance::Role::kPrimary);
  QSignalSpy shown(&first, &SingleInstance::showRequested);
  QSignalSpy opened(&first, &SingleInstance::openRequested);
  for (const QByteArray& request :
       {QByteArray("quit\n"), QByteArray(200, 'x'), QByteArray("open main\n"),
        QByteArray("open \n"), QByteArray("open plugins settings\n"),
        QByteArray("open ../plugins\n")}) {
    QLocalSocket socket;
    socket.connectToServer(first.socket_path());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return socket.state() == QLocalSocket::ConnectedState; }, 10000));
    socket.write(request);
    socket.flush();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 10000));
  }
  EXPECT_EQ(shown.count(), 0);
  EXPECT_EQ(opened.count(), 0);
}

}  // namespace
}  // namespace kavora
