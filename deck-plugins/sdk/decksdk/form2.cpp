/*
 * Form 2 adds an optional ack, polling and broker states to the shared serving loop in
 * form_common. A request line is decoded first, while a broker_state body stays raw until other_op
 * decodes it for the consumer. The ack then decides whether a successful invoke or broker_state is
 * answered; poll replies regardless.
 */
#include "deck-plugins/sdk/decksdk/form2.h"

#include "deck-plugins/sdk/decksdk/form_common.h"

namespace decksdk::form2 {

padwire::Result<Request> DecodeRequest(const std::string& line) {
  nlohmann::json obj;
  Request r;
  if (auto err = form_common::DecodeRequestHead(line, &obj, &r)) return padwire::Error(*err);
  if (auto err = TakeString(obj, "request_id", &r.request_id)) return padwire::Error(*err);
  // A missing or null ack leaves r.ack empty, which counts as wanting a reply.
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
  // Without a body the text is empty and gets its own message instead of the parser's.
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
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 arrives here
    // intact and would turn negative in get<int64_t>.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return padwire::Error("captured_at_ms overflows int64");
    }
    s.captured_at_ms = it->get<int64_t>();
  }
  return s;
}

std::string EncodeResponse(const Response& r) {
  nlohmann::ordered_json j = form_common::EncodeResponseHead(r, true);
  if (!r.states.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : r.states) {
      nlohmann::ordered_json e;
      e["broker"] = s.broker;
      e["key"] = s.key;
      // Text that gives no JSON value goes out as null, so the key stays present.
      e["value"] = ParseRaw(s.value).value_or(nullptr);
      if (s.captured_at_ms != 0) e["captured_at_ms"] = s.captured_at_ms;
      list.push_back(e);
    }
    j["states"] = list;
  }
  return EncodeJSON(j);
}

int Serve(Plugin* plugin, const Io& io) {
  using form_common::ErrorReply;
  using form_common::Reply;
  // A null plugin casts to null, so it passes on to form_common::Serve, which reports it.
  auto* poller = dynamic_cast<Poller*>(plugin);
  auto* consumer = dynamic_cast<BrokerConsumer*>(plugin);
  auto quiet = [](const Request& req) { return req.ack.has_value() && !*req.ack; };
  auto other_op = [&](const Request& req, const auto& reply) {
    if (req.op == "poll") {
      if (poller == nullptr) {
        reply(Reply<Response>("ok"));
        return true;
      }
      auto states = poller->Poll();
      if (!states.ok()) {
        reply(ErrorReply<Response>(states.error().message()));
      } else {
        Response r = Reply<Response>("ok");
        r.states = std::move(*states);
        reply(r);
      }
      return true;
    }
    if (req.op == "broker_state") {
      if (consumer != nullptr) {
        auto state = DecodeBrokerState(req.body);
        if (!state.ok()) {
          // An undecodable state obeys ack false, whereas a failed poll above is answered
          // regardless.
          if (!quiet(req)) reply(ErrorReply<Response>(state.error().message()));
          return true;
        }
        consumer->OnBrokerState(*state);
      }
      if (!quiet(req)) reply(Reply<Response>("ok"));
      return true;
    }
    // False leaves the op unclaimed, and the shared loop answers it as unknown.
    return false;
  };
  return form_common::Serve(
      plugin, io, &DecodeRequest, &EncodeResponse,
      [&](const Request& req) { return !quiet(req); }, other_op);
}

void Run(Plugin* plugin) { form_common::Run(&Serve, plugin); }

}  // namespace decksdk::form2
