// Shared pieces of the typed capability packages: the Transport that typed clients call
// through (the plugin SDK's Host implements it) and the JSON record codec helpers.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "firmware/base/deadline.h"
#include "firmware/base/json.h"
#include "firmware/capability/capability_error.h"

namespace padwire::capabilities {

using capability::CapabilityError;
using capability::CapResult;
using capability::Status;

class Transport {
 public:
  virtual ~Transport() = default;
  // Calls `method` of `capability` with the encoded request record; returns the
  // result value as JSON.
  virtual CapResult<nlohmann::json> Call(const Deadline& ctx, const std::string& capability,
                                         const std::string& method,
                                         const nlohmann::ordered_json& request) = 0;
  // Follows a topic; `on_state` gets each delivered state value (raw JSON). Returns the
  // cancel function.
  virtual CapResult<std::function<void()>> Subscribe(
      const Deadline& ctx, const std::string& capability, const std::string& topic,
      std::function<void(const std::string& value)> on_state) = 0;
};

// "unknown method: <name>", a plain error.
inline CapabilityError UnknownMethod(std::string_view method) {
  return CapabilityError::Plain("unknown method: " + std::string(method));
}
// "invalid request type: <name>", a plain error.
inline CapabilityError InvalidRequest(std::string_view method) {
  return CapabilityError::Plain("invalid request type: " + std::string(method));
}

// Decodes a record the lenient way: absent or null keys keep their zero value, unknown
// keys are ignored, a key of the wrong kind is the decoder's error.
template <typename T>
CapResult<T> DecodeRecord(const nlohmann::json& j) {
  if (!j.is_object()) {
    return CapabilityError::Plain("json: cannot decode " + std::string(j.type_name()) +
                                  " into a record");
  }
  try {
    return j.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return CapabilityError::Plain(std::string("json: ") + e.what());
  }
}

template <typename T>
CapResult<T> DecodeRecord(std::string_view payload) {
  nlohmann::json j = padwire::ParseJsonOrDiscarded(payload);
  if (j.is_discarded()) return CapabilityError::Plain("json: invalid JSON payload");
  return DecodeRecord<T>(j);
}

namespace codec {
template <typename V>
void Get(const nlohmann::json& j, const char* key, V& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}
}  // namespace codec

// Building blocks of the generated dispatchers and clients.
namespace internal {

// `payload` is the request's JSON text or its parsed value.
template <typename Req, typename Res, typename Payload, typename Fn>
CapResult<nlohmann::ordered_json> Decoded(const Payload& payload, Fn&& fn) {
  auto req = DecodeRecord<Req>(payload);
  if (!req.ok()) return req.error();
  CapResult<Res> res = fn(*req);
  if (!res.ok()) return res.error();
  return nlohmann::ordered_json(*res);
}

template <typename Req, typename Res, typename Fn>
CapResult<std::any> Typed(const std::string& method, const std::any& request, Fn&& fn) {
  const Req* req = std::any_cast<Req>(&request);
  if (req == nullptr) return InvalidRequest(method);
  CapResult<Res> res = fn(*req);
  if (!res.ok()) return res.error();
  return std::any(*res);
}

template <typename Res>
CapResult<Res> CallDecoded(Transport* t, const Deadline& ctx, const char* capability,
                           const char* method, const nlohmann::ordered_json& req) {
  auto value = t->Call(ctx, capability, method, req);
  if (!value.ok()) return value.error();
  return DecodeRecord<Res>(value->is_null() ? nlohmann::json::object() : *value);
}

}  // namespace internal

}  // namespace padwire::capabilities
