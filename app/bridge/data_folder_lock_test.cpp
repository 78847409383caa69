#include "app/bridge/data_folder_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>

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

TEST(DataFolderLockTest, ALinkOrAMissingFolderIsAnError) {
  QTemporaryDir dir;
  ASSERT_TRUE(QFile::link(dir.path() + "/target", dir.path() + "/kavora-pc.lock"));
  DataFolderLock linked(dir.path());
  EXPECT_FALSE(linked.TryLock(QString()));
  EXPECT_FALSE(linked.error().isEmpty());
  EXPECT_FALSE(QFile::exists(dir.path() + "/target"));
  DataFolderLock missing(dir.path() + "/nowhere");
  EXPECT_FALSE(missing.TryLock(QString()));
  EXPECT_TRUE(missing.error().startsWith("cannot open " + dir.path() + "/nowhere/kavora-pc.lock"))
      << missing.error().toStdString();
}

}  // namespace
}  // namespace kavora
