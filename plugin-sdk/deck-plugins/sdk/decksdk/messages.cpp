/*
 * Converts between the protocol's JSON lines and the Request, Response and Button records.
 * Incoming text goes through DecodeRequest; outgoing records become ordered objects that
 * EncodeLine turns into text. ordered_json keeps insertion order, so the order of the statements
 * in the builders is the key order on the wire. Text written by PutText is left out when empty, so
 * an empty string and an absent member look the same to the reader.
 */
#include "plugin-sdk/deck-plugins/sdk/decksdk/messages.h"

#include "firmware/base/json.h"

namespace decksdk {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

void PutText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Converted in memory rather than through text: a value built by plugin code may hold
// invalid UTF-8, which only the line encoder may replace (a strict dump would throw).
void PutRaw(ordered_json& j, const char* key, const std::optional<json>& v) {
  if (v.has_value()) j[key] = ordered_json(*v);
}

// A string member: absent or null leaves `out` alone; any other kind fails the line.
bool TakeText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Unlike TakeText, this keeps an explicit null: the optional then holds a JSON null, which PutRaw
// writes back, while an absent key stays absent.
void TakeRaw(const json& obj, const char* key, std::optional<json>& out) {
  auto it = obj.find(key);
  if (it != obj.end()) out = *it;
}

}  // namespace

ordered_json ButtonJSON(const Button& b) {
  ordered_json j = ordered_json::object();
  j["id"] = b.id;
  j["title"] = b.title;
  PutText(j, "icon_key", b.icon_key);
  if (b.columns != 0) j["columns"] = b.columns;
  if (b.rows != 0) j["rows"] = b.rows;
  j["action"] = b.action;
  j["plugin_id"] = b.plugin_id;
  // An editor with both flags off is still written, as an empty object, which keeps it distinct
  // from no editor.
  if (b.editor.has_value()) {
    ordered_json e = ordered_json::object();
    if (b.editor->tap) e["tap"] = true;
    if (b.editor->toggle) e["toggle"] = true;
    j["editor"] = std::move(e);
  }
  PutText(j, "component_id", b.component_id);
  return j;
}

ordered_json RequestJSON(const Request& r) {
  ordered_json j = ordered_json::object();
  PutText(j, "ipc_id", r.ipc_id);
  PutText(j, "capability", r.capability);
  PutText(j, "topic", r.topic);
  PutRaw(j, "value", r.value);
  PutText(j, "code", r.code);
  PutText(j, "error", r.error);
  j["op"] = r.op;
  PutText(j, "type", r.type);
  PutText(j, "plugin_id", r.plugin_id);
  PutText(j, "action", r.action);
  PutText(j, "request_id", r.request_id);
  PutRaw(j, "payload", r.payload);
  PutRaw(j, "body", r.body);
  // Tests for presence, not truth, so an ack of false is written too.
  if (r.ack.has_value()) j["ack"] = *r.ack;
  return j;
}

ordered_json ResponseJSON(const Response& r) {
  ordered_json j = ordered_json::object();
  PutText(j, "ipc_id", r.ipc_id);
  // A null value is dropped here, whereas a null body below is written.
  if (r.value.has_value() && !r.value->is_null()) j["value"] = ordered_json(*r.value);
  PutText(j, "code", r.code);
  j["op"] = r.op;
  if (!r.buttons.empty()) {
    ordered_json list = ordered_json::array();
    for (const Button& b : r.buttons) list.push_back(ButtonJSON(b));
    j["buttons"] = std::move(list);
  }
  PutText(j, "error", r.error);
  PutText(j, "type", r.type);
  PutRaw(j, "body", r.body);
  return j;
}

std::optional<Request> DecodeRequest(const std::string& line) {
  // The nesting limit keeps later copies and writes of the request off the stack's end.
  auto parsed = padwire::ParseJson(line);
  if (!parsed.ok()) return std::nullopt;
  json obj = std::move(*parsed);
  Request r;
  if (obj.is_null()) return r;
  if (!obj.is_object()) return std::nullopt;
  // The chain stops at the first member of the wrong kind, so {"op":5} rejects the whole line; r
  // may be half filled by then and is discarded.
  bool ok = TakeText(obj, "ipc_id", r.ipc_id) && TakeText(obj, "capability", r.capability) &&
            TakeText(obj, "topic", r.topic) && TakeText(obj, "code", r.code) &&
            TakeText(obj, "error", r.error) && TakeText(obj, "op", r.op) &&
            TakeText(obj, "type", r.type) && TakeText(obj, "plugin_id", r.plugin_id) &&
            TakeText(obj, "action", r.action) && TakeText(obj, "request_id", r.request_id);
  if (!ok) return std::nullopt;
  TakeRaw(obj, "value", r.value);
  TakeRaw(obj, "payload", r.payload);
  TakeRaw(obj, "body", r.body);
  auto ack = obj.find("ack");
  if (ack != obj.end() && !ack->is_null()) {
    if (!ack->is_boolean()) return std::nullopt;
    r.ack = ack->get<bool>();
  }
  return r;
}

std::string EncodeLine(const ordered_json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  // These bytes occur only inside strings in compact JSON, so escaping them over the
  // whole text is exact.
  std::string out;
  // Room for the text and its line feed when nothing needs escaping. Each escaped character grows
  // from one byte to six, so "a<b" with its quotes goes from 5 bytes to 10.
  out.reserve(text.size() + 1);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  // The dump writes line feeds inside strings as escapes, so this is the only raw one and the
  // reader can split on it.
  out += '\n';
  return out;
}

void MergeTextFields(const std::string& raw,
                     std::initializer_list<std::pair<const char*, std::string*>> fields) {
  if (raw.empty()) return;
  json obj = padwire::ParseJsonOrDiscarded(raw);
  if (!obj.is_object()) return;
  for (const auto& [key, out] : fields) {
    auto it = obj.find(key);
    // A member of another kind is skipped rather than failing the call, so the remaining fields
    // are still filled.
    if (it != obj.end() && it->is_string()) *out = it->get<std::string>();
  }
}

// A member holding JSON null gives the text "null", not an empty string; MergeTextFields ignores
// both.
std::string RawText(const std::optional<json>& value) {
  if (!value.has_value()) return "";
  return value->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace decksdk
