/*
 * Stamps log lines and sends them to a destination that can be switched while the program runs.
 * Print builds the whole line, takes the current writer from the shared LogState and writes to it
 * after that lock is released; Configure swaps the writer under the same lock. With file logging
 * on, the writer is a TeeWriter over standard error and a RotatingWriter, which has its own mutex
 * and moves full files to numbered backups. Locks are taken in one order, LogState's and then the
 * file's, and the file writer reports its own trouble straight to standard error.
 */
#include "firmware/logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>

#include "firmware/base/atomic_file.h"

namespace padwire::logging {
namespace {

// Writes all of `bytes`; false with errno set when the descriptor fails.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may accept only part of the bytes, so the loop drops what was taken and sends the
    // rest; an interrupted call is simply repeated.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class StderrWriter : public Writer {
 public:
  Error Write(std::string_view bytes) override {
    return WriteAll(STDERR_FILENO, bytes) ? Error() : Error("write stderr failed");
  }
};

std::string Stamp() {
  time_t now = time(nullptr);
  struct tm local {};
  // localtime_r fills the caller's struct, so threads stamping lines at once do not share a
  // buffer.
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

// `mu` guards both pointers. `file_sink` is the same writer that sits inside the tee in `output`,
// kept apart so Configure can close it; it is null while file logging is off.
struct LogState {
  std::mutex mu;
  std::shared_ptr<Writer> output;
  std::shared_ptr<RotatingWriter> file_sink;
};

// Built on first use and never destroyed, so lines logged from static initialisers or
// from threads still running at exit find it intact.
LogState& State() {
  static LogState* state = new LogState{{}, Stderr(), nullptr};
  return *state;
}

// The logger's own trouble goes to standard error alone, never into the file it is about.
void Report(const std::string& what) { Stderr()->Write(Stamp() + "[logging] " + what + "\n"); }

constexpr char kLogFolder[] = "logs";
constexpr char kLogFile[] = "kavora.log";

}  // namespace

std::shared_ptr<Writer> Stderr() {
  static const std::shared_ptr<Writer> writer = std::make_shared<StderrWriter>();
  return writer;
}

std::shared_ptr<Writer> Current() {
  LogState& state = State();
  std::lock_guard lock(state.mu);
  // The caller gets shared ownership, so the writer stays alive even if Configure replaces it
  // before the caller has finished.
  return state.output;
}

void Print(std::string_view message) {
  std::string line = Stamp();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // The line goes out in a single Write call, so the file writer's lock keeps lines from different
  // threads whole.
  Current()->Write(line);
}

void Printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = VSprintf(fmt, args);
  va_end(args);
  Print(message);
}

Result<std::string> Configure(const std::string& data_path, bool on) {
  LogState& state = State();
  std::lock_guard lock(state.mu);
  if (state.file_sink) {
    // Closing, not just releasing, matters: a tee handed out earlier by Current still holds this
    // writer, and from now on its file half drops what it is given.
    state.file_sink->Close();
    state.file_sink.reset();
  }
  // Set before the steps that can fail, so each error return below leaves logging on standard
  // error.
  state.output = Stderr();
  if (!on || data_path.empty()) return std::string();

  std::string folder = data_path + "/" + kLogFolder;
  if (Error err = MakeDirs(folder, 0700)) return err;
  Result<std::shared_ptr<RotatingWriter>> writer = RotatingWriter::Open(folder + "/" + kLogFile);
  if (!writer.ok()) return writer.error();
  state.file_sink = *writer;
  state.output = std::make_shared<TeeWriter>(Stderr(), state.file_sink);
  return state.file_sink->path();
}

FileOps FileOps::System() {
  return FileOps{
      [](const std::string& path) {
        // O_APPEND puts each write at the current end of the file, even after its size was changed
        // from outside. O_CLOEXEC keeps the descriptor out of programs this process starts.
        return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      },
      [](int fd) { return ::close(fd); },
      [](const std::string& from, const std::string& to) {
        return ::rename(from.c_str(), to.c_str());
      },
  };
}

Result<std::shared_ptr<RotatingWriter>> RotatingWriter::Open(std::string path, size_t max_bytes,
                                                             FileOps ops) {
  int fd = ops.open(path);
  if (fd < 0) return Error::Format("open %s: %s", path.c_str(), ErrnoText(errno).c_str());
  return std::shared_ptr<RotatingWriter>(
      new RotatingWriter(std::move(path), max_bytes, std::move(ops), fd));
}

RotatingWriter::RotatingWriter(std::string path, size_t max_bytes, FileOps ops, int fd)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      ops_(std::move(ops)),
      fd_(fd),
      rotate_at_(max_bytes) {}

RotatingWriter::~RotatingWriter() { Close(); }

// May be called more than once: `fd_` is -1 after the first call, and the destructor calls it
// again. `closed_` is needed as well because a negative `fd_` alone means that Write should try to
// reopen.
void RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ >= 0) ops_.close(fd_);
  fd_ = -1;
}

// Expects `mu_` to be held, so it uses Report and not Print, which could lead back into this
// writer and wait on its own lock.
void RotatingWriter::ReportLocked(const std::string& what, bool* reported) {
  if (*reported) return;
  *reported = true;
  Report(what);
}

Error RotatingWriter::ReopenLocked() {
  fd_ = ops_.open(path_);
  if (fd_ < 0) {
    Error err = Error::Format("open %s: %s", path_.c_str(), ErrnoText(errno).c_str());
    ReportLocked("log file unavailable, retrying at the next line: " + err.message(),
                 &open_failure_reported_);
    return err;
  }
  if (open_failure_reported_) {
    open_failure_reported_ = false;
    Report("log file reopened: " + path_);
  }
  return Error();
}

Error RotatingWriter::RotateLocked() {
  Error close_err;
  if (ops_.close(fd_) != 0) {
    close_err = Error::Format("close %s: %s", path_.c_str(), ErrnoText(errno).c_str());
  }
  // Linux releases the descriptor even when close fails, so the file is closed either way.
  fd_ = -1;
  if (close_err) Report("rotating despite " + close_err.message());

  ::unlink((path_ + "." + std::to_string(kLogBackups)).c_str());
  // Goes from the oldest down so that no backup is overwritten: with three backups, ".3" is
  // removed, ".2" becomes ".3", then ".1" becomes ".2". Gaps are normal early on, so failed
  // renames here are ignored.
  for (int k = kLogBackups - 1; k >= 1; --k) {
    ops_.rename(path_ + "." + std::to_string(k), path_ + "." + std::to_string(k + 1));
  }
  if (ops_.rename(path_, path_ + ".1") != 0) {
    Error err = Error::Format("rename %s: %s", path_.c_str(), ErrnoText(errno).c_str());
    ReportLocked("cannot rotate the log file, it grows past its limit: " + err.message(),
                 &rotate_failure_reported_);
    struct stat st {};
    size_t size = ::stat(path_.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    // With a limit of 10 and a 10-byte file that cannot be renamed, the next attempt waits until a
    // write would take the file past 20.
    rotate_at_ = size + max_bytes_;
  } else {
    rotate_at_ = max_bytes_;
    rotate_failure_reported_ = false;
  }
  return ReopenLocked();
}

Error RotatingWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return Error();
  if (fd_ < 0) {
    if (Error err = ReopenLocked()) return err;
  }
  struct stat st {};
  // The size is read from the file on every write. An empty file is never rotated, so a message
  // longer than the limit is still written whole.
  if (::fstat(fd_, &st) == 0 && st.st_size > 0 &&
      static_cast<size_t>(st.st_size) + bytes.size() > rotate_at_) {
    if (Error err = RotateLocked()) return err;
  }
  if (!WriteAll(fd_, bytes)) {
    return Error::Format("write %s: %s", path_.c_str(), ErrnoText(errno).c_str());
  }
  return Error();
}

Error TeeWriter::Write(std::string_view bytes) {
  Error first = first_->Write(bytes);
  // Runs even when the first write failed, so trouble on standard error does not cost the file its
  // line.
  Error second = second_->Write(bytes);
  return first ? first : second;
}

}  // namespace padwire::logging
