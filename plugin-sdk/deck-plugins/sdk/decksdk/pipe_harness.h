// Test harness: runs a plugin on a Host over pipes and plays the host's side of the
// line protocol from the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "plugin-sdk/deck-plugins/sdk/decksdk/decksdk.h"

namespace decksdk::testing {

// How long a test waits for something that should happen: far beyond what it takes, so
// that a loaded machine is never mistaken for a fault.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// `options` with the limits of the plugin's calls raised to kPatience: the test plays the
// host and may answer late on a loaded machine. Tests of the limits set their own.
inline HostOptions Patient(HostOptions options = {}) {
  options.call_limit = kPatience;
  options.exchange_limit = kPatience;
  return options;
}

class PipeHarness {
 public:
  explicit PipeHarness(Plugin* plugin, HostOptions options = Patient()) {
    // Teardown closes the plugin's output while it may still write: a write error, not
    // the end of the test program.
    std::signal(SIGPIPE, SIG_IGN);
    int to_plugin[2];
    int from_plugin[2];
    if (::pipe2(to_plugin, O_CLOEXEC) != 0 || ::pipe2(from_plugin, O_CLOEXEC) != 0) std::abort();
    plugin_in_ = to_plugin[0];
    host_out_ = to_plugin[1];
    host_in_ = from_plugin[0];
    plugin_out_ = from_plugin[1];
    host_ = std::make_unique<Host>(plugin_in_, plugin_out_, options);
    runner_ = std::jthread([this, plugin] {
      RunWithHost(plugin, *host_);
      {
        std::lock_guard lock(mu_);
        finished_ = true;
      }
      finished_cv_.notify_all();
    });
  }

  // Also after a failed assertion: the plugin's input ends and its output is no longer
  // read, so a plugin blocked writing a reply the test never read gets a write error
  // instead of holding up the join for ever.
  ~PipeHarness() {
    CloseInput();
    ::close(host_in_);
    if (runner_.joinable()) runner_.join();
    host_.reset();
    ::close(plugin_in_);
    ::close(plugin_out_);
  }

  Host& host() { return *host_; }

  // Writes raw bytes to the plugin's standard input.
  void WriteRaw(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(host_out_, data.data() + off, data.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void WriteLine(const std::string& line) { WriteRaw(line + "\n"); }
  void WriteJSON(const nlohmann::json& j) { WriteLine(j.dump()); }

  // The plugin's input ends, as when the host closes it.
  void CloseInput() {
    if (host_out_ >= 0) ::close(host_out_);
    host_out_ = -1;
  }
  // Waits, within `limit`, for RunWithHost to return; false if it has not.
  [[nodiscard]] bool WaitFinished(std::chrono::milliseconds limit = kPatience) {
    {
      std::unique_lock lock(mu_);
      if (!finished_cv_.wait_for(lock, limit, [&] { return finished_; })) return false;
    }
    if (runner_.joinable()) runner_.join();
    return true;
  }
  bool finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

  // The next line the plugin wrote, within `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = kPatience) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Only the bytes not yet searched: a long line arrives in many pieces.
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{host_in_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[64 * 1024];
      ssize_t n = ::read(host_in_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The next line parsed; a null value when nothing came.
  nlohmann::json ReadJSON(std::chrono::milliseconds limit = kPatience) {
    auto line = ReadLine(limit);
    if (!line) return nullptr;
    return nlohmann::json::parse(*line, nullptr, false);
  }

 private:
  int plugin_in_ = -1, host_out_ = -1, host_in_ = -1, plugin_out_ = -1;
  std::unique_ptr<Host> host_;
  std::string buf_;
  size_t scanned_ = 0;  // buf_ holds no line feed before this
  std::mutex mu_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
  std::jthread runner_;
};

}  // namespace decksdk::testing
