// Form 2 of the earlier plugin SDK (used by the earlier launch and hotkey builds): adds
// "poll" and "broker_state" and honours "ack" false; one request at a time, no ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deck-plugins/sdk/decksdk/button.h"
#include "deck-plugins/sdk/decksdk/line_io.h"
#include "firmware/base/error.h"

namespace decksdk::form2 {

struct BrokerState {
  std::string broker;
  std::string key;
  RawJSON value;
  int64_t captured_at_ms = 0;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::vector<Button> Catalog() = 0;
  virtual padwire::Error Invoke(const std::string& type, const std::string& action,
                                const RawJSON& body, const RawJSON& payload) = 0;
};

// Optional: a plugin that also derives from Poller answers "poll" with its states.
class Poller {
 public:
  virtual ~Poller() = default;
  virtual padwire::Result<std::vector<BrokerState>> Poll() = 0;
};

// Optional: a plugin that also derives from BrokerConsumer receives "broker_state".
class BrokerConsumer {
 public:
  virtual ~BrokerConsumer() = default;
  virtual void OnBrokerState(const BrokerState& state) = 0;
};

struct Request {
  std::string op;
  std::string type;
  std::string plugin_id;
  std::string action;
  std::string request_id;
  RawJSON payload;
  RawJSON body;
  std::optional<bool> ack;
};

struct Response {
  std::string op;
  std::vector<Button> buttons;
  std::string error;
  std::string type;
  RawJSON body;
  std::vector<BrokerState> states;
};

padwire::Result<Request> DecodeRequest(const std::string& line);
padwire::Result<BrokerState> DecodeBrokerState(const RawJSON& raw);
std::string EncodeResponse(const Response& r);

// As form 1: 0 when the input ended, 1 for a missing plugin.
int Serve(Plugin* plugin, const Io& io);
void Run(Plugin* plugin);

}  // namespace decksdk::form2
