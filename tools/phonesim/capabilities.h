// The phone's capability requests over an open, authenticated channel: calls, topic
// subscriptions and the states they bring, plus the typed shortcuts of the built-in
// capabilities that the command-line tool offers.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "firmware/base/deadline.h"
#include "firmware/base/error.h"
#include "tools/phonesim/phone.h"

namespace padwire::phonesim {

// A "capability.result" body.
struct CapabilityResult {
  std::string request_id;
  nlohmann::ordered_json value;  // null when the result carried none
  std::string code;              // empty unless the host answered an error
  std::string message;

  bool ok() const { return code.empty(); }
  // "code: message", the broker's text form of the error.
  std::string ErrorText() const { return code + ": " + message; }
};

// One "capability.state" push.
struct CapabilityState {
  std::string request_id;
  nlohmann::ordered_json state;  // {"capability", "topic", "value", "revision", ...}
  const nlohmann::ordered_json& value() const { return state["value"]; }
};

// Not thread-safe: one task drives a client. Results and states that arrive for another
// request id than the one awaited are kept for later.
class CapabilityClient {
 public:
  explicit CapabilityClient(Phone& phone) : phone_(phone) {}

  // Sends "capability.call" and waits for its result (a result with an error is not a
  // failure here: the Result fails only when nothing usable came back in time).
  Result<CapabilityResult> Call(const std::string& capability, const std::string& action,
                                const nlohmann::ordered_json& payload, const Deadline& deadline);
  Result<CapabilityResult> Subscribe(const std::string& capability, const std::string& topic,
                                     const std::string& request_id, const Deadline& deadline);
  Result<CapabilityResult> Unsubscribe(const std::string& request_id, const Deadline& deadline);
  // The next state pushed for `request_id`.
  Result<CapabilityState> NextState(const std::string& request_id, const Deadline& deadline);

  // "phonesim-<n>", unique per client.
  std::string NewRequestId();

 private:
  Result<CapabilityResult> Request(const std::string& type, nlohmann::ordered_json body,
                                   const Deadline& deadline);
  // Moves every queued result and state of the channel into the stashes below.
  Error Drain(const Deadline& deadline, const std::string& type);

  Phone& phone_;
  int next_id_ = 0;
  std::map<std::string, std::deque<CapabilityResult>> results_;
  std::map<std::string, std::deque<CapabilityState>> states_;
};

// Runs one of the tool's capability commands over a paired phone and returns the lines
// to print: "move DX DY [SENSITIVITY]", "click [left|right] [double]", "scroll DX DY",
// "key up|down|left|right|enter", "hotkey COMBO", "volume [LEVEL]", "apps",
// "playing". A command the host refused fails with the broker's "code: message".
bool IsCapabilityCommand(const std::string& command);
Result<std::vector<std::string>> RunCapabilityCommand(Phone& phone, const std::string& command,
                                                      const std::vector<std::string>& args,
                                                      const Deadline& deadline);

}  // namespace padwire::phonesim
