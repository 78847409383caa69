// The library's one process-wide logger. Every line starts with the local date and time
// ("2026/12/17 04:46:19 ") and then the message, which begins with a component tag such
// as "[server]". Lines go to standard error, and also to a rotating log file once
// Configure turns file logging on.
#pragma once

#include <memory>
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

}  // namespace padwire::logging
