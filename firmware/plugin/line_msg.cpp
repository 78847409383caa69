/*
 * Turns a LineMsg into one line of JSON text and back. EncodeLine assembles the text by hand in a
 * fixed key order, leaving out empty members, and escapes the finished line as its last step.
 * ParseLine goes through a JSON document instead and turns the raw members back into compact text.
 * On the way out raw members pass through CompactJson, which keeps line feeds between tokens from
 * splitting the line.
 */
#include "firmware/plugin/line_msg.h"

#include <nlohmann/json.hpp>

#include "firmware/base/json.h"
#include "firmware/plugin/json_fields.h"

namespace padwire::plugin {
namespace {

using nlohmann::json;

void AppendKey(std::string& out, const char* key) {
  // A length above 1 means a member already follows the opening brace, so a comma is due. The key
  // goes in unescaped and must need no escaping.
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
}

void AppendString(std::string& out, const char* key, const std::string& value) {
  if (value.empty()) return;
  AppendKey(out, key);
  // With the replace handler invalid UTF-8 becomes U+FFFD; the default handler would throw.
  out += json(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

void AppendRaw(std::string& out, const char* key, const std::string& raw) {
  if (raw.empty()) return;
  AppendKey(out, key);
  out += CompactJson(raw);
}

// Escapes the three characters everywhere: outside strings they never occur in JSON.
std::string EscapeHtml(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Leaves out untouched when the key is absent. A null member yields the text null, which is not
// empty and so is written again by AppendRaw. Object keys come out sorted: {"b":1,"a":2} becomes
// {"a":2,"b":1}.
void GetRaw(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  out = it->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string CompactJson(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

std::string EncodeLine(const LineMsg& m) {
  std::string out = "{";
  AppendString(out, "ipc_id", m.ipc_id);
  AppendString(out, "code", m.code);
  AppendRaw(out, "value", m.value);
  AppendString(out, "capability", m.capability);
  AppendString(out, "topic", m.topic);
  // op is written even when empty, unlike the other strings.
  AppendKey(out, "op");
  out += json(m.op).dump(-1, ' ', false, json::error_handler_t::replace);
  AppendString(out, "type", m.type);
  AppendString(out, "plugin_id", m.plugin_id);
  AppendString(out, "action", m.action);
  AppendString(out, "request_id", m.request_id);
  AppendRaw(out, "payload", m.payload);
  AppendRaw(out, "body", m.body);
  if (m.buttons && !m.buttons->empty()) {
    AppendKey(out, "buttons");
    // ordered_json keeps the button key order; json would sort it.
    nlohmann::ordered_json ordered = nlohmann::ordered_json::array();
    for (const auto& b : *m.buttons) ordered.push_back(b.ToJson());
    out += ordered.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  AppendString(out, "error", m.error);
  // Just an explicit false is written; true and unset both leave the key out.
  if (m.ack.has_value() && !*m.ack) {
    AppendKey(out, "ack");
    out += "false";
  }
  out.push_back('}');
  return EscapeHtml(out);
}

Result<LineMsg> ParseLine(const std::string& text) {
  Result<json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const json doc = std::move(parsed).value();
  if (!doc.is_object()) return Error("line is not a JSON object");
  LineMsg m;
  for (auto [key, field] : {std::pair{"ipc_id", &m.ipc_id}, {"code", &m.code},
                            {"capability", &m.capability}, {"topic", &m.topic},
                            {"op", &m.op}, {"type", &m.type}, {"plugin_id", &m.plugin_id},
                            {"action", &m.action}, {"request_id", &m.request_id},
                            {"error", &m.error}}) {
    if (Error e = ReadString(doc, key, *field)) return e;
  }
  GetRaw(doc, "value", m.value);
  GetRaw(doc, "payload", m.payload);
  GetRaw(doc, "body", m.body);
  // Null counts as absent. An empty list is kept here as a present value, though EncodeLine writes
  // no key for it.
  if (auto it = doc.find("buttons"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Error("buttons: not a list");
    std::vector<ButtonSpec> list;
    for (const auto& b : *it) {
      auto parsed = ButtonSpec::FromJson(b);
      if (!parsed.ok()) return parsed.error();
      list.push_back(std::move(parsed).value());
    }
    m.buttons = std::move(list);
  }
  if (Error e = ReadOptionalBool(doc, "ack", m.ack)) return e;
  return m;
}

}  // namespace padwire::plugin
