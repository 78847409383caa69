#include "deck-plugins/sdk/decksdk/form1.h"

#include <csignal>
#include <cstdlib>

namespace decksdk::form1 {

padwire::Result<Request> DecodeRequest(const std::string& line) {
  nlohmann::json obj;
  if (auto err = ParseRequestLine(line, &obj)) return padwire::Error(*err);
  Request r;
  for (auto [key, field] : {std::pair{"op", &r.op}, std::pair{"type", &r.type},
                            std::pair{"plugin_id", &r.plugin_id},
                            std::pair{"action", &r.action}}) {
    if (auto err = TakeString(obj, key, field)) return padwire::Error(*err);
  }
  r.payload = TakeRaw(obj, "payload");
  r.body = TakeRaw(obj, "body");
  return r;
}

std::string EncodeResponse(const Response& r) {
  nlohmann::ordered_json j;
  j["op"] = r.op;
  if (!r.buttons.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& b : r.buttons) list.push_back(ButtonJSON(b, false));
    j["buttons"] = list;
  }
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.type.empty()) j["type"] = r.type;
  if (auto body = ParseRaw(r.body)) j["body"] = *body;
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
  LineReader reader(io.read);
  BufferedWriter out(io.write);
  auto reply = [&](const Response& r) {
    out.Write(EncodeResponse(r) + "\n");
    out.Flush();
  };
  while (auto line = reader.Next()) {
    if (line->empty()) continue;
    auto req = DecodeRequest(*line);
    if (!req.ok()) {
      reply(ErrorReply(req.error().message()));
      continue;
    }
    if (req->op == "catalog") {
      {
        Response r = Reply("ok");
        r.buttons = plugin->Catalog();
        reply(r);
      }
    } else if (req->op == "invoke") {
      padwire::Error err = plugin->Invoke(req->type, req->action, req->body, req->payload);
      if (err) {
        io.log("[decksdk] " + err.message());
        reply(ErrorReply(err.message()));
      } else {
        reply(Reply("ok"));
      }
    } else {
      reply(ErrorReply("unknown op: " + req->op));
    }
  }
  return 0;
}

void Run(Plugin* plugin) {
  // A host that went away must not kill the plugin mid-reply; write errors are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  if (Serve(plugin, StdIo()) != 0) std::exit(1);
}

}  // namespace decksdk::form1
