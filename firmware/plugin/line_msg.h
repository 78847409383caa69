// One line of the plugin process protocol: a JSON object per line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "firmware/base/error.h"
#include "firmware/plugin/manifest.h"

namespace padwire::plugin {

// Lines longer than this, in either direction, are refused: the plugin side stops
// reading at the same bound, and an unbounded line would be unbounded memory here.
inline constexpr size_t kMaxLineBytes = 1u << 20;

struct LineMsg {
  std::string ipc_id;
  std::string code;
  std::string value;  // raw JSON text, empty when absent
  std::string capability;
  std::string topic;
  std::string op;
  std::string type;
  std::string plugin_id;
  std::string action;
  std::string request_id;
  std::string payload;  // raw JSON text
  std::string body;     // raw JSON text
  std::optional<std::vector<ButtonSpec>> buttons;
  std::string error;
  std::optional<bool> ack;
};

// Compact JSON in the protocol's key order, "<", ">" and "&" escaped, no line feed.
// Raw JSON members must hold valid JSON; their bytes are kept apart from white space.
std::string EncodeLine(const LineMsg& m);

// Parses one line; a value of the wrong kind for a known key fails.
Result<LineMsg> ParseLine(const std::string& text);

// Removes insignificant white space from a JSON text (strings untouched).
std::string CompactJson(const std::string& text);

}  // namespace padwire::plugin
