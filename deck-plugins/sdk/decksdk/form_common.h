// What the two earlier SDK forms share: the request fields both decode, the reply fields
// both encode, and the request loop with its "catalog" and "invoke" handling. Each form
// passes its own request and response types.
#pragma once

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "deck-plugins/sdk/decksdk/button.h"
#include "deck-plugins/sdk/decksdk/line_io.h"
#include "firmware/base/error.h"

namespace decksdk::form_common {

// Parses `line` and reads "op", "type", "plugin_id", "action", "payload" and "body";
// returns the decoder's error text. Leaves the parsed object for the form's own fields.
template <class Request>
std::optional<std::string> DecodeRequestHead(const std::string& line, nlohmann::json* obj,
                                             Request* r) {
  if (auto err = ParseRequestLine(line, obj)) return err;
  for (auto [key, field] : {std::pair{"op", &r->op}, std::pair{"type", &r->type},
                            std::pair{"plugin_id", &r->plugin_id},
                            std::pair{"action", &r->action}}) {
    if (auto err = TakeString(*obj, key, field)) return err;
  }
  r->payload = TakeRaw(*obj, "payload");
  r->body = TakeRaw(*obj, "body");
  return std::nullopt;
}

// "op", "buttons", "error", "type" and "body", in this order, the empty ones left out.
template <class Response>
nlohmann::ordered_json EncodeResponseHead(const Response& r, bool with_component_id) {
  nlohmann::ordered_json j;
  j["op"] = r.op;
  if (!r.buttons.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& b : r.buttons) list.push_back(ButtonJSON(b, with_component_id));
    j["buttons"] = list;
  }
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.type.empty()) j["type"] = r.type;
  if (auto body = ParseRaw(r.body)) j["body"] = *body;
  return j;
}

template <class Response>
Response Reply(std::string op) {
  Response r;
  r.op = std::move(op);
  return r;
}

template <class Response>
Response ErrorReply(std::string text) {
  Response r = Reply<Response>("error");
  r.error = std::move(text);
  return r;
}

// Serves the streams until the input ends: each non-empty line is decoded, "catalog" and
// "invoke" are answered here (a successful invoke only when `answer_ok` says so), any
// other op goes to `other_op`, which returns false for an op it does not know. Returns 0,
// or 1 for a missing plugin (after the "[decksdk] nil plugin" line).
template <class Request, class Response, class Plugin, class AnswerOk, class OtherOp>
int Serve(Plugin* plugin, const Io& io, padwire::Result<Request> (*decode)(const std::string&),
          std::string (*encode)(const Response&), AnswerOk answer_ok, OtherOp other_op) {
  if (plugin == nullptr) {
    io.log("[decksdk] nil plugin");
    return 1;
  }
  LineReader reader(io.read);
  BufferedWriter out(io.write);
  auto reply = [&](const Response& r) {
    out.Write(encode(r) + "\n");
    out.Flush();
  };
  while (auto line = reader.Next()) {
    if (line->empty()) continue;
    auto decoded = decode(*line);
    if (!decoded.ok()) {
      reply(ErrorReply<Response>(decoded.error().message()));
      continue;
    }
    const Request& req = *decoded;
    if (req.op == "catalog") {
      Response r = Reply<Response>("ok");
      r.buttons = plugin->Catalog();
      reply(r);
    } else if (req.op == "invoke") {
      padwire::Error err = plugin->Invoke(req.type, req.action, req.body, req.payload);
      if (err) {
        io.log("[decksdk] " + err.message());
        reply(ErrorReply<Response>(err.message()));
      } else if (answer_ok(req)) {
        reply(Reply<Response>("ok"));
      }
    } else if (!other_op(req, reply)) {
      reply(ErrorReply<Response>("unknown op: " + req.op));
    }
  }
  return 0;
}

// Serves standard input and output; a missing plugin ends the process with status 1.
template <class Plugin>
void Run(int (*serve)(Plugin*, const Io&), Plugin* plugin) {
  // A host that went away must not kill the plugin mid-reply; write errors are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  if (serve(plugin, StdIo()) != 0) std::exit(1);
}

}  // namespace decksdk::form_common
