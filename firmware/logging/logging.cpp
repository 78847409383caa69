#include "firmware/logging/logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <mutex>

namespace padwire::logging {
namespace {

class StderrWriter : public Writer {
 public:
  Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error("write stderr failed");
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }
};

std::mutex mu;
std::shared_ptr<Writer> output = std::make_shared<StderrWriter>();

std::string Stamp() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

}  // namespace

std::shared_ptr<Writer> Current() {
  std::lock_guard lock(mu);
  return output;
}

void Print(std::string_view message) {
  std::string line = Stamp();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  Current()->Write(line);
}

void Printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = VSprintf(fmt, args);
  va_end(args);
  Print(message);
}

}  // namespace padwire::logging
