// The library's one process-wide logger. Every line starts with the local date and time
// ("2026/12/17 04:46:19 ") and then the message, which begins with a component tag such
// as "[server]". Lines go to standard error, and also to a rotating log file once
// Configure turns file logging on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "firmware/base/error.h"

namespace padwire::logging {

// Logs one line; a line feed is added when the message has none.
void Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Print(std::string_view message);

// A destination for raw bytes (used to copy other output, such as a plugin's standard
// error, into the log).
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes bytes as they are; returns an error when a destination failed.
  virtual Error Write(std::string_view bytes) = 0;
};

// The current destination: standard error, or standard error plus the log file.
std::shared_ptr<Writer> Current();

// Points the logger at standard error alone, or, when `on` and `data_path` is not empty,
// at standard error plus "<data_path>/logs/kavora.log" (folder 0700, file 0600).
// Returns the log file's path, or an empty text when there is none. On failure logging
// stays on standard error alone.
Result<std::string> Configure(const std::string& data_path, bool on);

// The log file is rotated when a write would take it past this size.
inline constexpr size_t kMaxLogFileBytes = 5 * 1024 * 1024;
inline constexpr int kLogBackups = 3;

// The system calls of the rotating writer, replaceable so tests can make them fail.
// Each returns what the system call returns (-1 with errno set on failure).
struct FileOps {
  std::function<int(const std::string& path)> open;
  std::function<int(int fd)> close;
  std::function<int(const std::string& from, const std::string& to)> rename;
  static FileOps System();
};

// Standard error, unbuffered.
std::shared_ptr<Writer> Stderr();

// Appends to one file and keeps three backups (".1" newest to ".3" oldest).
//
// Failures never end file logging for good: a failed close still counts as closed (the
// kernel has released the descriptor) and rotation goes on; a file that cannot be
// reopened is tried again at the next write; when the file cannot be renamed away, the
// next rotation waits until it has grown by another limit rather than shuffling the
// backups on every write. Each such failure is reported once on standard error.
class RotatingWriter : public Writer {
 public:
  static Result<std::shared_ptr<RotatingWriter>> Open(std::string path,
                                                      size_t max_bytes = kMaxLogFileBytes,
                                                      FileOps ops = FileOps::System());
  ~RotatingWriter() override;

  Error Write(std::string_view bytes) override;
  // Closes the file for good; later writes are dropped.
  void Close();
  const std::string& path() const { return path_; }

 private:
  RotatingWriter(std::string path, size_t max_bytes, FileOps ops, int fd);
  Error RotateLocked();
  Error ReopenLocked();
  void ReportLocked(const std::string& what, bool* reported);

  const std::string path_;
  const size_t max_bytes_;
  const FileOps ops_;
  std::mutex mu_;
  int fd_;
  bool closed_ = false;
  // The size the file may reach before the next rotation is tried; grows past
  // max_bytes_ only after a rotation failed to move the file away.
  size_t rotate_at_;
  bool open_failure_reported_ = false;
  bool rotate_failure_reported_ = false;
};

// Writes to `first` (standard error), then `second` (the file). The result is the first
// destination's error, else the second's.
class TeeWriter : public Writer {
 public:
  TeeWriter(std::shared_ptr<Writer> first, std::shared_ptr<Writer> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Error Write(std::string_view bytes) override;

 private:
  const std::shared_ptr<Writer> first_;
  const std::shared_ptr<Writer> second_;
};

}  // namespace padwire::logging
