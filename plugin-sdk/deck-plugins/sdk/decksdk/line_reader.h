// Splits a file descriptor's bytes into lines for the request loop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace decksdk {

inline constexpr size_t kInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLineBytes = 1024 * 1024;

// Lines end at a line feed; a carriage return before it is dropped. A line longer than
// kMaxLineBytes ends reading as the end of input does; a last line without a line feed
// is still returned. Does not own the descriptor.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = kMaxLineBytes);
  // The next line, or nothing at the end of input, on a read error or after an
  // overlong line.
  std::optional<std::string> Next();

 private:
  int fd_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;
  size_t scanned_ = 0;
  bool eof_ = false;
  bool stopped_ = false;
};

}  // namespace decksdk
