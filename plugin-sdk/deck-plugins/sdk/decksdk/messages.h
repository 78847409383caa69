// The records a plugin exchanges with the host over its standard streams: deck buttons,
// request lines and reply lines, each with the key order the host expects.
#pragma once

#include <initializer_list>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace decksdk {

struct EditorOpts {
  bool tap = false;
  bool toggle = false;
  bool operator==(const EditorOpts&) const = default;
};

struct Button {
  std::string id;
  std::string title;
  std::string icon_key;
  int columns = 0;
  int rows = 0;
  std::string action;
  std::string plugin_id;
  std::optional<EditorOpts> editor;
  std::string component_id;
  bool operator==(const Button&) const = default;
};

nlohmann::ordered_json ButtonJSON(const Button& b);

// One line as the plugin reads it, and the form of the plugin's own requests. JSON
// members ("value", "payload", "body") stay as parsed values; absent means left out.
struct Request {
  std::string ipc_id;
  std::string capability;
  std::string topic;
  std::optional<nlohmann::json> value;
  std::string code;
  std::string error;
  std::string op;
  std::string type;
  std::string plugin_id;
  std::string action;
  std::string request_id;
  std::optional<nlohmann::json> payload;
  std::optional<nlohmann::json> body;
  std::optional<bool> ack;
};

// One reply line of the plugin.
struct Response {
  std::string ipc_id;
  std::optional<nlohmann::json> value;
  std::string code;
  std::string op;
  std::vector<Button> buttons;
  std::string error;
  std::string type;
  std::optional<nlohmann::json> body;
};

nlohmann::ordered_json RequestJSON(const Request& r);
nlohmann::ordered_json ResponseJSON(const Response& r);

// Decodes one line; nothing when it is not a JSON object of the right member kinds or
// nests deeper than padwire::kMaxJsonDepth (a JSON null decodes as an empty request).
std::optional<Request> DecodeRequest(const std::string& line);

// Compact JSON with "<", ">" and "&" written as Unicode escapes, followed by a line
// feed. Invalid UTF-8 in strings is replaced rather than refused.
std::string EncodeLine(const nlohmann::ordered_json& value);

// Decodes the text members named in `fields` from raw JSON text (empty counts as "{}")
// into the given strings: keys present with a text replace what is there, anything else
// is left alone, and text that is not a JSON object decodes nothing.
void MergeTextFields(const std::string& raw,
                     std::initializer_list<std::pair<const char*, std::string*>> fields);

// Raw JSON text of an optional member for a plugin's Invoke: empty when absent.
std::string RawText(const std::optional<nlohmann::json>& value);

}  // namespace decksdk
