/*
 * Replaces files in one step, creates folder chains and reads files with a size limit. A write
 * goes through a fixed order: open the temporary file, set its mode, write, sync, close, rename;
 * each failure before the rename leaves the target untouched. Failures come back as Error values
 * quoting errno text. The rename goes through a process-wide hook guarded by a mutex.
 */
#include "firmware/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace padwire {
namespace {

std::mutex hook_mu;
std::function<int(const char*, const char*)> rename_hook;

int DoRename(const char* from, const char* to) {
  // The hook is copied under the lock and called after it is released, so a hook may itself call
  // SetRenameHook without deadlocking.
  std::function<int(const char*, const char*)> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = rename_hook;
  }
  return hook ? hook(from, to) : ::rename(from, to);
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[128];
  return std::string(strerror_r(err, buf, sizeof buf));
}

Error WriteFileAtomic(const std::string& path, std::string_view data,
                      const AtomicWriteOptions& options, AtomicWriteStep* failed_step) {
  AtomicWriteStep ignored = AtomicWriteStep::kNone;
  AtomicWriteStep& step = failed_step != nullptr ? *failed_step : ignored;
  // Set before the first check, so a bad path, open, chmod, write, sync or close all report
  // kWrite; only the rename reports kCommit.
  step = AtomicWriteStep::kWrite;
  if (path.find('\0') != std::string::npos) return Error("path contains a NUL byte");
  const std::string tmp = path + options.temp_suffix;
  // O_TRUNC discards what a crashed earlier write left behind. O_NOFOLLOW makes open fail if a
  // symbolic link sits at the temporary name, so the data cannot land in the link's target.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd < 0) return Error::Format("open %s: %s", tmp.c_str(), ErrnoText(errno).c_str());
  // The error number comes in as an argument because close and unlink may overwrite errno before
  // the message is built.
  auto fail = [&](const char* step, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::Format("%s %s: %s", step, tmp.c_str(), ErrnoText(err).c_str());
  };
  // An old temporary file may have been created with looser permissions.
  if (::fchmod(fd, options.mode) != 0) return fail("chmod", errno);
  if (Error e = WriteAll(fd, data)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::Wrap(Sprintf("write %s", tmp.c_str()), e);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name
  // pointing at incomplete content.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // This path does not use fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::Format("close %s: %s", tmp.c_str(), ErrnoText(err).c_str());
  }
  step = AtomicWriteStep::kCommit;
  if (DoRename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::Format("rename %s: %s", tmp.c_str(), ErrnoText(err).c_str());
  }
  step = AtomicWriteStep::kNone;
  return Error();
}

// Creates each prefix in turn: "/x/y" gives "/x", then "/x/y". Searching from pos + 1 skips the
// leading slash.
Error MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error("mkdir: empty path");
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    partial = path.substr(0, next);
    pos = next;
    if (partial.empty() || partial == "/") continue;
    // EEXIST is accepted because parents usually exist already and another process may create one
    // at the same moment.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::Format("mkdir %s: %s", partial.c_str(), ErrnoText(errno).c_str());
    }
  }
  struct stat st {};
  // EEXIST is also returned when a plain file holds the name, so the final path is checked to be a
  // folder.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::Format("mkdir %s: not a directory", path.c_str());
  }
  return Error();
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes, bool no_follow) {
  if (path.find('\0') != std::string::npos) return Error("path contains a NUL byte");
  int flags = O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Error::Format("open %s: %s", path.c_str(), ErrnoText(errno).c_str());
  struct stat st {};
  // Checking the open descriptor and not the path ensures that the file tested is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::Format("read %s: not a regular file", path.c_str());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::Format("read %s: %s", path.c_str(), ErrnoText(err).c_str());
    }
    if (n == 0) break;
    // Counting bytes as they arrive also covers a file that grows during the read. A file of
    // exactly max_bytes is accepted.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return Error::Format("read %s: file too large", path.c_str());
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as missing; other stat failures go on to ReadFile, which reports them. stat
  // follows links, so a dangling link counts as missing, while a file removed after this check
  // gives an error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) return data.error();
  return std::optional<std::string>(std::move(*data));
}

namespace testing {
void SetRenameHook(std::function<int(const char*, const char*)> hook) {
  std::lock_guard lock(hook_mu);
  rename_hook = std::move(hook);
}
}  // namespace testing

}  // namespace padwire
