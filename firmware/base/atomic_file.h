// Crash-safe file writes: data goes to a temporary file in the target's folder (mode
// 0600, opened O_NOFOLLOW, flushed to disk), which then replaces the target by rename.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "firmware/base/error.h"

namespace padwire {

struct AtomicWriteOptions {
  // The temporary file is the target's path followed by this suffix.
  std::string temp_suffix = ".tmp";
  unsigned mode = 0600;
};

// The step at which WriteFileAtomic failed, for callers that report them apart.
enum class AtomicWriteStep { kNone, kWrite, kCommit };  // kCommit: the rename

// Writes `data` to `path` through a temporary file and a rename. On any failure the
// target keeps its old content and the temporary file is removed. Errors read
// "<step> <path>: <reason>"; `failed_step`, when given, tells which step failed.
Error WriteFileAtomic(const std::string& path, std::string_view data,
                      const AtomicWriteOptions& options = {},
                      AtomicWriteStep* failed_step = nullptr);

// Creates `path` and its missing parents with `mode` (0700 by default).
Error MakeDirs(const std::string& path, unsigned mode = 0700);

// Reads a whole regular file; `max_bytes` guards against unbounded input. With
// `no_follow` a symbolic link is refused rather than followed.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64u << 20,
                             bool no_follow = false);

// ReadFile for optional state: a missing file gives no value, and any other failure is
// an error, so that an unreadable file never looks like an empty one.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// The text of errno, as the library's errors quote it.
std::string ErrnoText(int err);

namespace testing {
// Replaces rename(2) for WriteFileAtomic; pass an empty function to restore it. Lets
// tests inject a failed rename or a crash between write and rename.
void SetRenameHook(std::function<int(const char* from, const char* to)> hook);
}  // namespace testing

}  // namespace padwire
