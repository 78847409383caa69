// Test harness: runs a plugin on a Host over pipes and plays the host's side of the
// line protocol from the test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "plugin-sdk/deck-plugins/sdk/decksdk/decksdk.h"

namespace decksdk::testing {

class PipeHarness {
 public:
  explicit PipeHarness(Plugin* plugin, HostOptions options = {}) {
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
      finished_ = true;
    });
  }

  ~PipeHarness() {
    CloseInput();
    if (runner_.joinable()) runner_.join();
    host_.reset();
    ::close(plugin_in_);
    ::close(plugin_out_);
    ::close(host_in_);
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
  // Waits for RunWithHost to return.
  void WaitFinished() {
    if (runner_.joinable()) runner_.join();
  }
  bool finished() const { return finished_; }

  // The next line the plugin wrote, within `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{host_in_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(host_in_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The next line parsed; a null value when nothing came.
  nlohmann::json ReadJSON(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto line = ReadLine(limit);
    if (!line) return nullptr;
    return nlohmann::json::parse(*line, nullptr, false);
  }

 private:
  int plugin_in_ = -1, host_out_ = -1, host_in_ = -1, plugin_out_ = -1;
  std::unique_ptr<Host> host_;
  std::string buf_;
  std::atomic<bool> finished_{false};
  std::jthread runner_;
};

}  // namespace decksdk::testing
