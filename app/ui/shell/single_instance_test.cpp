#include "app/ui/shell/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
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

TEST(SingleInstanceTest, PrimaryTakesOverAfterTheFirstEnds) {
  QTemporaryDir dir;
  {
    SingleInstance first(dir.path());
    ASSERT_EQ(first.Start(), SingleInstance::Role::kPrimary);
  }
  SingleInstance again(dir.path());
  EXPECT_EQ(again.Start(), SingleInstance::Role::kPrimary) << again.error().toStdString();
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
