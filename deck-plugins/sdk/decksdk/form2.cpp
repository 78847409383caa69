#include "deck-plugins/sdk/decksdk/form2.h"

#include <csignal>
#include <cstdlib>

namespace decksdk::form2 {

padwire::Result<Request> DecodeRequest(const std::string& line) {
  nlohmann::json obj;
  if (auto err = ParseRequestLine(line, &obj)) return padwire::Error(*err);
  Request r;
  for (auto [key, field] :
       {std::pair{"op", &r.op}, std::pair{"type", &r.type}, std::pair{"plugin_id", &r.plugin_id},
        std::pair{"action", &r.action}, std::pair{"request_id", &r.request_id}}) {
    if (auto err = TakeString(obj, key, field)) return padwire::Error(*err);
  }
  r.payload = TakeRaw(obj, "payload");
  r.body = TakeRaw(obj, "body");
  if (auto it = obj.find("ack"); it != obj.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return padwire::Error(std::string("cannot decode ") + it->type_name() +
                            " into request field \"ack\" of type bool");
    }
    r.ack = it->get<bool>();
  }
  return r;
}

padwire::Result<BrokerState> DecodeBrokerState(const RawJSON& raw) {
  if (raw.empty()) return padwire::Error("unexpected end of JSON input");
  nlohmann::json obj;
  if (auto err = ParseRequestLine(raw, &obj)) return padwire::Error(*err);
  BrokerState s;
  if (auto err = TakeString(obj, "broker", &s.broker)) return padwire::Error(*err);
  if (auto err = TakeString(obj, "key", &s.key)) return padwire::Error(*err);
  s.value = TakeRaw(obj, "value");
  if (auto it = obj.find("captured_at_ms"); it != obj.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return padwire::Error(std::string("cannot decode ") + it->type_name() +
                            " into field \"captured_at_ms\" of type int64");
    }
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return padwire::Error("captured_at_ms overflows int64");
    }
    s.captured_at_ms = it->get<int64_t>();
  }
  return s;
}

std::string EncodeResponse(const Response& r) {
  nlohmann::ordered_json j;
  j["op"] = r.op;
  if (!r.buttons.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& b : r.buttons) list.push_back(ButtonJSON(b, true));
    j["buttons"] = list;
  }
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.type.empty()) j["type"] = r.type;
  if (auto body = ParseRaw(r.body)) j["body"] = *body;
  if (!r.states.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : r.states) {
      nlohmann::ordered_json e;
      e["broker"] = s.broker;
      e["key"] = s.key;
      e["value"] = ParseRaw(s.value).value_or(nullptr);
      if (s.captured_at_ms != 0) e["captured_at_ms"] = s.captured_at_ms;
      list.push_back(e);
    }
    j["states"] = list;
  }
  return EncodeJSON(j);
}

namespace {
Response Reply(std::string op) {
  Response r;
  r.op = std::move(op);
  return r;
}

Response ErrorReply(std::string text) {
  Response r = Reply("error");
  r.error = std::move(text);
  return r;
}
}  // namespace

int Serve(Plugin* plugin, const Io& io) {
  if (plugin == nullptr) {
    io.log("[decksdk] nil plugin");
    return 1;
  }
  auto* poller = dynamic_cast<Poller*>(plugin);
  auto* consumer = dynamic_cast<BrokerConsumer*>(plugin);
  LineReader reader(io.read);
  BufferedWriter out(io.write);
  auto reply = [&](const Response& r) {
    out.Write(EncodeResponse(r) + "\n");
    out.Flush();
  };
  while (auto line = reader.Next()) {
    if (line->empty()) continue;
    auto decoded = DecodeRequest(*line);
    if (!decoded.ok()) {
      reply(ErrorReply(decoded.error().message()));
      continue;
    }
    const Request& req = *decoded;
    const bool quiet = req.ack.has_value() && !*req.ack;
    if (req.op == "poll") {
      if (poller == nullptr) {
        reply(Reply("ok"));
        continue;
      }
      auto states = poller->Poll();
      if (!states.ok()) {
        reply(ErrorReply(states.error().message()));
      } else {
        Response r = Reply("ok");
        r.states = std::move(*states);
        reply(r);
      }
    } else if (req.op == "invoke") {
      padwire::Error err = plugin->Invoke(req.type, req.action, req.body, req.payload);
      if (err) {
        io.log("[decksdk] " + err.message());
        reply(ErrorReply(err.message()));
      } else if (!quiet) {
        reply(Reply("ok"));
      }
    } else if (req.op == "catalog") {
      {
        Response r = Reply("ok");
        r.buttons = plugin->Catalog();
        reply(r);
      }
    } else if (req.op == "broker_state") {
      if (consumer != nullptr) {
        auto state = DecodeBrokerState(req.body);
        if (!state.ok()) {
          if (!quiet) reply(ErrorReply(state.error().message()));
          continue;
        }
        consumer->OnBrokerState(*state);
      }
      if (!quiet) reply(Reply("ok"));
    } else {
      reply(ErrorReply("unknown op: " + req.op));
    }
  }
  return 0;
}

void Run(Plugin* plugin) {
  // A host that went away must not kill the plugin mid-reply; write errors are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  if (Serve(plugin, StdIo()) != 0) std::exit(1);
}

}  // namespace decksdk::form2
