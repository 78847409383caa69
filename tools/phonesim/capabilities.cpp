/*
 * Lets a simulated phone call the host's capabilities and wait for the replies, and turns command
 * words into such calls with printable lines as output. Outgoing bodies carry a request id, and
 * replies are filed by that id in two sets of queues, one for results and one for subscription
 * states. A waiter looks in its own queue first, then takes in one message at a time until its id
 * turns up or the deadline fails. This way a reply meant for another id is kept rather than lost.
 * The command runner sits on top and makes its calls one after another, stopping at the first
 * error.
 */
#include "tools/phonesim/capabilities.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace padwire::phonesim {
namespace {

using OrderedJson = nlohmann::ordered_json;

// A missing key and a value that is not a string both read as empty, so callers need no type check
// of their own.
std::string TextOf(const OrderedJson& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<double> ParseNumber(const std::string& text, const char* what) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.5x" leaves end on the x and is
  // rejected. Empty text leaves end on the terminator and needs its own test. The isfinite test
  // turns away "nan", "inf" and overflow such as "1e999".
  if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(v)) {
    return Error::Format("invalid %s: %s", what, text.c_str());
  }
  return v;
}

std::string Fixed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.2f", v);
  return buf;
}

const char* YesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

std::string CapabilityClient::NewRequestId() { return "phonesim-" + std::to_string(++next_id_); }

// Takes in exactly one message of the given type and files it; success does not mean it was the
// one the caller waits for, so callers loop.
Error CapabilityClient::Drain(const Deadline& deadline, const std::string& type) {
  Result<Message> m = phone_.Await({type}, Via::kSecure, deadline);
  if (!m.ok()) return m.error();
  // With exceptions off, malformed text gives a discarded value, which the next test turns into an
  // error along with valid JSON such as an array.
  OrderedJson body = OrderedJson::parse(m->env.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) {
    return Error("host sent a " + type + " that is not a JSON object");
  }
  // A message without a request_id is filed under the empty id, not rejected.
  std::string id = TextOf(body, "request_id");
  if (type == "capability.state") {
    CapabilityState s{id, body.contains("state") ? body["state"] : OrderedJson::object()};
    states_[id].push_back(std::move(s));
    return Error();
  }
  CapabilityResult r;
  r.request_id = id;
  if (auto v = body.find("value"); v != body.end()) r.value = *v;
  if (auto e = body.find("error"); e != body.end() && e->is_object()) {
    r.code = TextOf(*e, "code");
    r.message = TextOf(*e, "message");
    // An error object without a usable code still gets one, so the result cannot pass for one that
    // carried no error.
    if (r.code.empty()) r.code = "provider_failed";
  }
  results_[id].push_back(std::move(r));
  return Error();
}

Result<CapabilityResult> CapabilityClient::Request(const std::string& type, OrderedJson body,
                                                   const Deadline& deadline) {
  // The body must already hold request_id as a string. It is read before sending because it is the
  // key the answer is looked up by.
  std::string id = body["request_id"];
  if (Error err = phone_.SendSecure(type, body)) return err;
  // The same deadline serves every round. While phonesim-2 is awaited, a result for phonesim-1 is
  // queued under its own id and the wait goes on.
  for (;;) {
    auto it = results_.find(id);
    if (it != results_.end() && !it->second.empty()) {
      CapabilityResult r = std::move(it->second.front());
      it->second.pop_front();
      // Long call loops would otherwise keep an empty queue for every request id.
      if (it->second.empty()) results_.erase(it);
      return r;
    }
    if (Error err = Drain(deadline, "capability.result")) {
      // A late answer to this id must not linger either.
      results_.erase(id);
      return Error::Wrap(type + " " + id, err);
    }
  }
}

Result<CapabilityResult> CapabilityClient::Call(const std::string& capability,
                                                const std::string& action,
                                                const OrderedJson& payload,
                                                const Deadline& deadline) {
  OrderedJson body = {{"capability", capability},
                      {"action", action},
                      {"request_id", NewRequestId()},
                      {"payload", payload}};
  return Request("capability.call", std::move(body), deadline);
}

// The caller picks the id here, unlike in Call, because the same id is needed later for NextState
// and Unsubscribe.
Result<CapabilityResult> CapabilityClient::Subscribe(const std::string& capability,
                                                     const std::string& topic,
                                                     const std::string& request_id,
                                                     const Deadline& deadline) {
  OrderedJson body = {{"capability", capability}, {"topic", topic}, {"request_id", request_id}};
  return Request("capability.subscribe", std::move(body), deadline);
}

// The answer comes back under the subscription's own id. States already queued for it are left in
// place and can still be read.
Result<CapabilityResult> CapabilityClient::Unsubscribe(const std::string& request_id,
                                                       const Deadline& deadline) {
  OrderedJson body = {{"request_id", request_id}};
  return Request("capability.unsubscribe", std::move(body), deadline);
}

Result<CapabilityState> CapabilityClient::NextState(const std::string& request_id,
                                                    const Deadline& deadline) {
  for (;;) {
    // Looked up afresh each round, since Drain may have added to the map. States come out oldest
    // first.
    auto& queue = states_[request_id];
    if (!queue.empty()) {
      CapabilityState s = std::move(queue.front());
      queue.pop_front();
      return s;
    }
    if (Error err = Drain(deadline, "capability.state")) {
      return Error::Wrap("capability.state " + request_id, err);
    }
  }
}

bool IsCapabilityCommand(const std::string& command) {
  // These names match the branches of RunCapabilityCommand; keep the two in step.
  for (const char* c : {"move", "click", "scroll", "key", "hotkey", "volume", "apps", "playing"}) {
    if (command == c) return true;
  }
  return false;
}

Result<std::vector<std::string>> RunCapabilityCommand(Phone& phone, const std::string& command,
                                                      const std::vector<std::string>& args,
                                                      const Deadline& deadline) {
  CapabilityClient client(phone);
  // Folds two kinds of failure into one Error: no usable answer arrived, or the host answered with
  // an error.
  auto call = [&](const char* capability, const char* action,
                  const OrderedJson& payload) -> Result<OrderedJson> {
    Result<CapabilityResult> r = client.Call(capability, action, payload, deadline);
    if (!r.ok()) return r.error();
    if (!r->ok()) return Error(r->ErrorText());
    return r->value;
  };
  auto need = [&](size_t min, size_t max, const char* usage) -> Error {
    if (args.size() < min || args.size() > max) return Error(std::string("usage: ") + usage);
    return Error();
  };
  std::vector<std::string> out;

  if (command == "move" || command == "scroll") {
    const char* usage = command == "move" ? "move DX DY [SENSITIVITY]" : "scroll DX DY";
    // Only move accepts a third argument; scroll still sends a sensitivity, fixed at 1.0.
    if (Error err = need(2, command == "move" ? 3 : 2, usage)) return err;
    Result<double> dx = ParseNumber(args[0], "dx");
    Result<double> dy = ParseNumber(args[1], "dy");
    Result<double> sens =
        args.size() > 2 ? ParseNumber(args[2], "sensitivity") : Result<double>(1.0);
    // Nothing is sent until all three numbers are valid; with several bad ones, the first in this
    // order is reported.
    for (const auto* r : {&dx, &dy, &sens}) {
      if (!r->ok()) return r->error();
    }
    OrderedJson payload = {{"dx", *dx}, {"dy", *dy}, {"sensitivity", *sens}};
    auto done = call("core.pointer", command.c_str(), payload);
    if (!done.ok()) return done.error();
    out.push_back(std::string(command == "move" ? "moved" : "scrolled") + " by (" + args[0] + ", " +
                  args[1] + ")");
  } else if (command == "click") {
    if (Error err = need(0, 2, "click [left|right] [double]")) return err;
    std::string button = "left";
    bool twice = false;
    // Words may come in either order: "double right" gives a double click of the right button. If
    // both buttons are named, the last one wins.
    for (const auto& a : args) {
      if (a == "left" || a == "right") {
        button = a;
      } else if (a == "double") {
        twice = true;
      } else {
        return Error("usage: click [left|right] [double]");
      }
    }
    auto done = call("core.pointer", "click", {{"button", button}, {"double_click", twice}});
    if (!done.ok()) return done.error();
    out.push_back((twice ? "double-clicked " : "clicked ") + button);
  } else if (command == "key") {
    if (Error err = need(1, 1, "key up|down|left|right|enter")) return err;
    auto done = call("core.keyboard", "press", {{"key", args[0]}});
    if (!done.ok()) return done.error();
    out.push_back("pressed " + args[0]);
  } else if (command == "hotkey") {
    if (Error err = need(1, 1, "hotkey COMBO (for example Cmd+Shift+K)")) return err;
    auto done = call("core.keyboard", "hotkey", {{"combo", args[0]}});
    if (!done.ok()) return done.error();
    out.push_back("pressed " + args[0]);
  } else if (command == "volume") {
    if (Error err = need(0, 1, "volume [LEVEL 0..1]")) return err;
    if (!args.empty()) {
      Result<double> level = ParseNumber(args[0], "level");
      if (!level.ok()) return level.error();
      auto done = call("core.media", "setVolume", {{"level", *level}});
      if (!done.ok()) return done.error();
    }
    // Read back from the host even after a set, so the printed level is what the host reports, not
    // what was typed.
    auto v = call("core.media", "getVolume", OrderedJson::object());
    if (!v.ok()) return v.error();
    out.push_back("volume " + Fixed(v->value("level", 0.0)) +
                  " (muted: " + YesNo(v->value("muted", false)) +
                  ", available: " + YesNo(v->value("available", false)) + ")");
  } else if (command == "apps") {
    if (Error err = need(0, 0, "apps")) return err;
    auto list = call("core.apps", "list", OrderedJson::object());
    if (!list.ok()) return list.error();
    for (const auto& app : list->value("apps", OrderedJson::array())) {
      out.push_back(TextOf(app, "name") + "\t" + TextOf(app, "target"));
    }
    // The size is taken before this line is added, so two applications give "2 applications".
    out.push_back(std::to_string(out.size()) + " applications");
  } else if (command == "playing") {
    if (Error err = need(0, 0, "playing")) return err;
    auto playback = call("core.media", "getPlayback", OrderedJson::object());
    if (!playback.ok()) return playback.error();
    // Both queries finish before anything is added to the output, so a failed second one returns
    // just its error.
    auto track = call("core.media", "getTrack", OrderedJson::object());
    if (!track.ok()) return track.error();
    out.push_back("status: " + TextOf(*playback, "status"));
    if (track->value("available", false)) {
      out.push_back("track: " + TextOf(*track, "title") + " - " + TextOf(*track, "artist") + " (" +
                    TextOf(*track, "album") + ") in " + TextOf(*track, "app"));
    } else {
      out.push_back("track: none (no player)");
    }
  } else {
    return Error("unknown command: " + command);
  }
  return out;
}

}  // namespace padwire::phonesim
