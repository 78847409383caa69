// Reading the JSON bodies of the phone's envelopes: one object whose fields each have
// one expected kind, with the same texts for every message type.
#pragma once

#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "firmware/base/error.h"
#include "firmware/base/json.h"

namespace padwire::server {

// A JSON object body; an empty body or null reads as {}. Errors read
// "invalid <what> body: not JSON" or "invalid <what> body: not an object".
inline Result<nlohmann::json> ReadBody(std::string_view body, const char* what) {
  if (body.empty()) return nlohmann::json::object();
  auto doc = ParseJsonOrDiscarded(body);
  if (doc.is_discarded()) return Error::Format("invalid %s body: not JSON", what);
  if (doc.is_null()) return nlohmann::json::object();
  if (!doc.is_object()) return Error::Format("invalid %s body: not an object", what);
  return doc;
}

// Reads `key` into `out` when it is present and not null; `out` keeps its value otherwise.
template <typename T>
Error ReadField(const nlohmann::json& doc, const char* key, T* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Error();
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return Error::Format("field %s: expected a string", key);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return Error::Format("field %s: expected a boolean", key);
    } else if constexpr (std::is_integral_v<T>) {
      if (!it->is_number_integer()) return Error::Format("field %s: expected an integer", key);
    } else {
      if (!it->is_number()) return Error::Format("field %s: expected a number", key);
    }
    *out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return Error::Format("field %s: out of range", key);
  }
  return Error();
}

}  // namespace padwire::server
