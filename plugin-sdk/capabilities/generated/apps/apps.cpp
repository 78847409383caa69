/*
 * Carries "core.apps" calls between typed records and JSON, in both directions. On the provider
 * side the method name picks the request record, the payload is decoded into it, and the
 * provider's answer goes back as JSON or inside a std::any. On the client side the same names go
 * out through the transport and the reply is decoded into the result record. The names "launch"
 * and "list" therefore have to agree in DispatchPayload, DispatchTyped and Client.
 */
#include "plugin-sdk/capabilities/generated/apps/apps.h"

namespace padwire::capabilities::apps {

using nlohmann::json;
using nlohmann::ordered_json;

void to_json(ordered_json& j, const Empty&) { j = ordered_json::object(); }
// Reads nothing, so an Empty can be decoded from whatever JSON value arrives, null included.
void from_json(const json&, Empty&) {}
void to_json(ordered_json& j, const Launch& v) { j = ordered_json{{"target", v.target}}; }
void from_json(const json& j, Launch& v) { codec::Get(j, "target", v.target); }
void to_json(ordered_json& j, const Application& v) {
  j = ordered_json{{"id", v.id}, {"name", v.name}, {"target", v.target}};
}
void from_json(const json& j, Application& v) {
  codec::Get(j, "id", v.id);
  codec::Get(j, "name", v.name);
  codec::Get(j, "target", v.target);
}
void to_json(ordered_json& j, const Applications& v) {
  j = ordered_json::object();
  // Set before the loop so that an empty list is still written, as {"apps":[]}, and the key is not
  // left out.
  j["apps"] = ordered_json::array();
  for (const auto& a : v.apps) j["apps"].push_back(a);
}
void from_json(const json& j, Applications& v) { codec::Get(j, "apps", v.apps); }

using internal::Decoded;
using internal::Typed;

namespace {
// Payload is std::string_view from Dispatch and json from DispatchParsed, so text and parsed
// requests share one list of methods.
template <typename Payload>
CapResult<ordered_json> DispatchPayload(const Deadline& ctx, Provider& provider,
                                        const std::string& method, const Payload& payload) {
  if (method == "launch") {
    return Decoded<apps::Launch, Empty>(
        payload, [&](const apps::Launch& r) { return provider.Launch(ctx, r); });
  }
  if (method == "list") {
    return Decoded<Empty, Applications>(payload,
                                        [&](const Empty& r) { return provider.List(ctx, r); });
  }
  return UnknownMethod(method);
}
}  // namespace

CapResult<ordered_json> Dispatch(const Deadline& ctx, Provider& provider, const std::string& method,
                                 std::string_view payload) {
  return DispatchPayload(ctx, provider, method, payload);
}
CapResult<ordered_json> DispatchParsed(const Deadline& ctx, Provider& provider,
                                       const std::string& method, const json& payload) {
  return DispatchPayload(ctx, provider, method, payload);
}

CapResult<std::any> DispatchTyped(const Deadline& ctx, Provider& provider,
                                  const std::string& method, const std::any& request) {
  if (method == "launch") {
    return Typed<apps::Launch, Empty>(
        method, request, [&](const apps::Launch& r) { return provider.Launch(ctx, r); });
  }
  if (method == "list") {
    return Typed<Empty, Applications>(method, request,
                                      [&](const Empty& r) { return provider.List(ctx, r); });
  }
  return UnknownMethod(method);
}

// The record is spelled apps::Launch because inside Client the plain name Launch means this
// method.
CapResult<Empty> Client::Launch(const Deadline& ctx, const apps::Launch& req) {
  return internal::CallDecoded<Empty>(transport_, ctx, kCapability, "launch", req);
}
CapResult<Applications> Client::List(const Deadline& ctx, const Empty& req) {
  return internal::CallDecoded<Applications>(transport_, ctx, kCapability, "list", req);
}

}  // namespace padwire::capabilities::apps
