/*
 * Runs a primary and later launches in one process, with a temporary directory as the runtime
 * directory, and checks the returned roles and the signals emitted. The primary lives on the test
 * thread and needs its event loop turning, so the tests wait with qWaitFor instead of blocking.
 */
#include "app/ui/shell/single_instance.h"

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>

namespace kavora {
namespace {

// A second launch blocks while it talks to the primary, so it runs on its own thread while
// this one serves the primary's socket.
SingleInstance::Role LaunchSecond(const QString& dir, const QString& window = QString()) {
  // -1 matches no Role, so it marks a launch that has not finished.
  std::atomic<int> role{-1};
  std::unique_ptr<QThread> thread(QThread::create([&] {
    // Built inside the thread, so the object and its sockets belong to the thread that uses them.
    SingleInstance second(dir);
    role = static_cast<int>(second.Start(10000, window));
  }));
  thread->start();
  // Processes events while waiting, which lets OnConnection run. The 20 s limit leaves room for
  // the 10 s that Start may take.
  EXPECT_TRUE(QTest::qWaitFor([&] { return role.load() >= 0; }, 20000));
  // The role is stored just before the thread ends, and a QThread must not be destroyed while
  // still running.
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
  // The answer goes out before the signal, but both happen in one handler on this thread, so the
  // count is settled once LaunchSecond returns.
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
    // Asserted, since takeFirst() below needs a non-empty list.
    ASSERT_FALSE(opened.isEmpty());
    EXPECT_EQ(opened.takeFirst().at(0).toString(), QLatin1String(window));
  }
  EXPECT_EQ(shown.count(), 0);
}

TEST(SingleInstanceTest, PrimaryTakesOverAfterTheFirstEnds) {
  QTemporaryDir dir;
  {
    // The inner scope destroys the first instance, which releases its lock before the next Start.
    SingleInstance first(dir.path());
    ASSERT_EQ(first.Start(), SingleInstance::Role::kPrimary);
  }
  SingleInstance again(dir.path());
  EXPECT_EQ(again.Start(), SingleInstance::Role::kPrimary) << again.error().toStdString();
}

TEST(SingleInstanceTest, ForeignOrOverlongRequestsShowNothing) {
  QTemporaryDir dir;
  SingleInstance first(dir.path());
  ASSERT_EQ(first.Start(), SingleInstance::Role::kPrimary);
  QSignalSpy shown(&first, &SingleInstance::showRequested);
  QSignalSpy opened(&first, &SingleInstance::openRequested);
  // Covers an unknown command, 200 bytes without a newline, the main window, an empty name, and
  // names that match no window as a whole.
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
    // The primary disconnects only after it has dealt with the request, so a wrongly emitted
    // signal would already be counted.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 10000));
  }
  EXPECT_EQ(shown.count(), 0);
  EXPECT_EQ(opened.count(), 0);
}

}  // namespace
}  // namespace kavora
