// Typed reads of one member of a JSON object, shared by the manifest and line parsers.
// Each leaves `out` untouched for an absent or null key and fails on a value of the
// wrong kind, the way a typed decoder does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "firmware/base/error.h"

namespace padwire::plugin {

inline Error ReadString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return Error::Format("%s: not a string", key);
  out = it->get<std::string>();
  return Error();
}

inline Error ReadOptionalBool(const nlohmann::json& obj, const char* key,
                              std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_boolean()) return Error::Format("%s: not a boolean", key);
  out = it->get<bool>();
  return Error();
}

inline Error ReadBool(const nlohmann::json& obj, const char* key, bool& out) {
  std::optional<bool> value;
  if (Error e = ReadOptionalBool(obj, key, value)) return e;
  if (value) out = *value;
  return Error();
}

}  // namespace padwire::plugin
