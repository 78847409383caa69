#include "app/bridge/data_folder_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace kavora {
namespace {

// Runs `child` in a new process; its exit status, or -signal when a signal ended it.
template <typename Fn>
int InChild(Fn child) {
  const pid_t pid = ::fork();
  if (pid == 0) std::_Exit(child());
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(DataFolderLockTest, OneHolderPerFolderWhoseRecordNamesIt) {
  QTemporaryDir dir;
  DataFolderLock first(dir.path());
  ASSERT_TRUE(first.TryLock("/run/user/1/kavora-pc.sock")) << first.error().toStdString();
  EXPECT_TRUE(first.TryLock("/elsewhere"));  // held already
  EXPECT_EQ(first.path(), dir.path() + "/kavora-pc.lock");

  // Another process (another runtime folder, another socket) cannot take it...
  EXPECT_EQ(InChild([&] {
              DataFolderLock second(dir.path());
              if (second.TryLock("/tmp/runtime-x/kavora-pc.sock")) return 1;
              std::optional<DataFolderLock::Holder> h = second.holder();
              return second.error().isEmpty() && h && h->pid == qint64(::getppid()) &&
                             h->host == DataFolderLock::HostName() &&
                             h->socket == "/run/user/1/kavora-pc.sock"
                         ? 0
                         : 2;
            }),
            0);
  // ...nor another copy in this process.
  DataFolderLock again(dir.path());
  EXPECT_FALSE(again.TryLock(QString()));
  EXPECT_TRUE(again.error().isEmpty()) << again.error().toStdString();
}

// However the holder ends, even by SIGKILL, the next launch takes the lock at once.
TEST(DataFolderLockTest, AHolderThatDiesLeavesNoStaleLock) {
  QTemporaryDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    DataFolderLock held(dir.path());
    const char ok = held.TryLock("sock") ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    std::_Exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  DataFolderLock next(dir.path());
  EXPECT_FALSE(next.TryLock("mine"));
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_TRUE(next.TryLock("mine")) << next.error().toStdString();
  EXPECT_EQ(next.holder()->pid, qint64(::getpid()));
  ::close(ready[0]);
  ::close(ready[1]);
}

// Anything but a regular file at the lock's path is refused at once with a message that
// names it, both when taking the lock and when reading who holds it; nothing is opened
// through a link, and nothing waits on a FIFO (which used to hang every later launch).
TEST(DataFolderLockTest, ALockPathThatIsNotAFileIsRefusedByName) {
  struct Case {
    const char* name;
    std::function<bool(const QString& lock)> make;
    const char* kind;
  } cases[] = {
      {"FIFO", [](const QString& lock) { return ::mkfifo(QFile::encodeName(lock), 0600) == 0; },
       "is a named pipe (FIFO)"},
      {"folder", [](const QString& lock) { return QDir().mkdir(lock); }, "is a folder"},
      {"link",
       [](const QString& lock) { return QFile::link(QFileInfo(lock).path() + "/target", lock); },
       "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString lock = dir.path() + "/kavora-pc.lock";
    ASSERT_TRUE(c.make(lock));
    // In a child that a hang cannot outlive: the alarm ends it, which fails the case.
    EXPECT_EQ(InChild([&] {
                ::alarm(20);
                DataFolderLock first(dir.path());
                if (first.holder()) return 1;
                if (first.TryLock("sock")) return 1;
                if (first.error() != lock + " " + c.kind +
                                         ", not the app's lock file: remove it so that the app "
                                         "can make its own") {
                  std::fprintf(stderr, "%s\n", qPrintable(first.error()));
                  return 2;
                }
                DataFolderLock second(dir.path());
                return !second.TryLock("sock") ? 0 : 3;
              }),
              0);
    EXPECT_FALSE(QFile::exists(dir.path() + "/target"));
  }
}

TEST(DataFolderLockTest, AMissingFolderIsAnError) {
  QTemporaryDir dir;
  DataFolderLock missing(dir.path() + "/nowhere");
  EXPECT_FALSE(missing.TryLock(QString()));
  EXPECT_TRUE(missing.error().startsWith("cannot open " + dir.path() + "/nowhere/kavora-pc.lock"))
      << missing.error().toStdString();
}

}  // namespace
}  // namespace kavora
