// A stand-in for the DTLS channel in server tests: it keeps every envelope the server
// writes and lets a test wait for one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/protocol/protocol.h"
#include "firmware/server/server.h"

namespace padwire::server {

class RecordingChannel : public SecureChannel {
 public:
  using Json = nlohmann::ordered_json;
  static constexpr auto kWait = std::chrono::seconds(10);

  Error Write(std::string_view record) override {
    auto env = protocol::Decode(record);
    EXPECT_TRUE(env.ok()) << record;
    {
      std::lock_guard lock(mu_);
      if (env.ok()) envelopes_.push_back(*env);
    }
    cv_.notify_all();
    return Error();
  }
  void Close() override {}

  std::vector<protocol::Envelope> Of(const std::string& type) {
    std::lock_guard lock(mu_);
    return OfLocked(type);
  }
  size_t Total() {
    std::lock_guard lock(mu_);
    return envelopes_.size();
  }
  size_t Count(const std::string& type) {
    std::lock_guard lock(mu_);
    return OfLocked(type).size();
  }
  // The body of the last envelope of `type`.
  std::optional<Json> Last(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<protocol::Envelope> of = OfLocked(type);
    if (of.empty()) return std::nullopt;
    return Json::parse(of.back().body);
  }
  // The first envelope of `type` whose body satisfies `match`, waiting up to kWait.
  std::optional<Json> WaitFor(const std::string& type,
                              const std::function<bool(const Json&)>& match) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, kWait, [&] {
      for (const auto& env : OfLocked(type)) {
        Json body = Json::parse(env.body);
        if (match(body)) {
          found = body;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::vector<protocol::Envelope> OfLocked(const std::string& type) {
    std::vector<protocol::Envelope> out;
    for (const auto& env : envelopes_) {
      if (env.type == type) out.push_back(env);
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<protocol::Envelope> envelopes_;
};

}  // namespace padwire::server
