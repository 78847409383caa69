/*
 * Cuts the bytes read from a descriptor into lines. Next() searches buf_ from scanned_, so bytes
 * already searched are not searched again, and it reads more only when no complete line is
 * buffered. Once it returns nothing it stays stopped, and later calls return nothing without
 * reading.
 */
#include "plugin-sdk/deck-plugins/sdk/decksdk/line_reader.h"

#include <cerrno>

#include <unistd.h>

namespace decksdk {

LineReader::LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line) {
  buf_.reserve(kInitialLineBuffer);
}

std::optional<std::string> LineReader::Next() {
  while (!stopped_) {
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      size_t len = nl - start_;
      if (len > 0 && buf_[nl - 1] == '\r') --len;
      if (len > max_line_) break;
      std::string line = buf_.substr(start_, len);
      start_ = nl + 1;
      scanned_ = start_;
      return line;
    }
    scanned_ = buf_.size();
    // One byte of slack for a carriage return that may precede the line feed.
    if (buf_.size() - start_ > max_line_ + 1) break;
    if (eof_) {
      if (start_ == buf_.size()) break;
      std::string line = buf_.substr(start_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start_ = scanned_ = buf_.size();
      return line;
    }
    // Waiting until consumed bytes fill half the buffer keeps the copying low; erasing after every
    // line would move the remainder each time.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    char chunk[16 * 1024];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
  stopped_ = true;
  buf_.clear();
  return std::nullopt;
}

}  // namespace decksdk
