/*
 * Starts a program with posix_spawnp, optionally collects its standard output through a pipe, and
 * waits for it in short steps so that the deadline can interrupt. RunChild prepares the child's
 * descriptors, signals and process group, reads until the pipe ends, and then polls for the exit
 * status. When time runs out in either loop, control falls through to the kill and final wait, so
 * the child does not remain as a zombie.
 */
#include "firmware/core/native/apps/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "firmware/base/atomic_file.h"

extern char** environ;

namespace padwire::core::native::apps {
namespace {

// The longest pause between two looks at the deadline; a cancellation does not wake poll, so it
// may go unnoticed for about this long.
constexpr auto kPollStep = std::chrono::milliseconds(10);

// Frees the spawn settings on every return path of RunChild.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Turns a waitpid status into an error, empty for exit code 0. "exit 7" gives "exit status 7", and
// a child ended by signal 9 gives "signal: 9".
Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error::Format("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Error::Format("signal: %d", WTERMSIG(status));
  return Error::Format("wait status %d", status);
}

// Rounds up, so 0.4 ms left becomes 1 and not 0; a timeout of 0 would make the read loop spin.
int PollMillis(const Deadline& deadline) {
  auto left = std::min<Deadline::clock::duration>(deadline.Remaining(), kPollStep);
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

Result<ChildResult> RunChild(const std::vector<std::string>& argv, const Deadline& deadline,
                             const ChildOptions& options) {
  if (argv.empty() || argv[0].empty()) return Error("no command to run");
  // A deadline that has already ended starts no process.
  if (Error err = deadline.Err()) return err;

  int out[2] = {-1, -1};
  if (options.capture_stdout && pipe2(out, O_CLOEXEC) != 0) {
    return Error::Format("pipe: %s", ErrnoText(errno).c_str());
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions_, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_stdout) {
    // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives exec while the
    // original pipe ends close.
    posix_spawn_file_actions_adddup2(&setup.actions_, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions_, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&setup.actions_, 2, "/dev/null", O_WRONLY, 0);
  // The library ignores SIGPIPE; an ignored signal would stay ignored in the child.
  sigset_t empty, defaults;
  // The child starts with no blocked signals, whatever the calling thread blocks.
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr_, &empty);
  posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  // Group 0 means a new group whose id is the child's pid, which is what lets the kill below
  // address -pid.
  posix_spawnattr_setpgroup(&setup.attr_, 0);
  // Each attribute set above takes effect only if its flag is given here.
  posix_spawnattr_setflags(&setup.attr_,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so the message uses rc and not errno.
  int rc = posix_spawnp(&pid, args[0], &setup.actions_, &setup.attr_, args.data(), environ);
  // While the parent held the write end, the read loop would never see the end of the output.
  if (options.capture_stdout) close(out[1]);
  if (rc != 0) {
    if (options.capture_stdout) close(out[0]);
    return Error::Format("start %s: %s", argv[0].c_str(), ErrnoText(rc).c_str());
  }

  ChildResult result;
  bool timed_out = false;
  if (options.capture_stdout) {
    char buf[4096];
    while (true) {
      if (deadline.Done()) {
        timed_out = true;
        break;
      }
      pollfd p{out[0], POLLIN, 0};
      int n = poll(&p, 1, PollMillis(deadline));
      if (n < 0 && errno != EINTR) break;
      // A timeout or an interrupted poll goes back to the deadline check.
      if (n <= 0) continue;
      ssize_t got = read(out[0], buf, sizeof(buf));
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      // With max_output 10 and a first read of 4096 bytes, 10 are kept and later reads add 0.
      // Reading goes on, so the child does not block on a full pipe.
      size_t room = options.max_output - std::min(options.max_output, result.output.size());
      result.output.append(buf, std::min(room, static_cast<size_t>(got)));
    }
    close(out[0]);
  }

  int status = 0;
  // The child may close its output and keep running, so the exit is awaited separately.
  while (!timed_out) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (Error err = ExitError(status)) return err;
      return result;
    }
    if (w < 0 && errno != EINTR) return Error::Format("wait: %s", ErrnoText(errno).c_str());
    if (!deadline.SleepFor(kPollStep)) timed_out = true;
  }
  // The child has not been reaped yet, so its pid cannot have passed to another process.
  kill(options.kill_group ? -pid : pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return deadline.Err();
}

}  // namespace padwire::core::native::apps
