/*
 * Turns "core.keyboard" requests into provider calls, and client calls into transport requests.
 * Text and parsed JSON meet in DispatchPayload, while DispatchTyped has its own chain for requests
 * that are already records. Each chain maps a method name to one request record and one provider
 * method, so a new method needs a branch in both and a matching name in Client.
 */
#include "plugin-sdk/capabilities/generated/keyboard/keyboard.h"

namespace padwire::capabilities::keyboard {

using nlohmann::json;
using nlohmann::ordered_json;
using internal::Decoded;
using internal::Typed;

void to_json(ordered_json& j, const Empty&) { j = ordered_json::object(); }
void from_json(const json&, Empty&) {}
// The double braces matter: an outer list of key and value pairs becomes an object, while a single
// pair of braces would give the array ["key", ...].
void to_json(ordered_json& j, const Key& v) { j = ordered_json{{"key", v.key}}; }
void from_json(const json& j, Key& v) { codec::Get(j, "key", v.key); }
void to_json(ordered_json& j, const Combo& v) { j = ordered_json{{"combo", v.combo}}; }
void from_json(const json& j, Combo& v) { codec::Get(j, "combo", v.combo); }

namespace {
// A template, so that the same branches compile for std::string_view and for json payloads.
template <typename Payload>
CapResult<ordered_json> DispatchPayload(const Deadline& ctx, Provider& provider,
                                        const std::string& method, const Payload& payload) {
  if (method == "press") {
    return Decoded<Key, Empty>(payload, [&](const Key& r) { return provider.Press(ctx, r); });
  }
  if (method == "hotkey") {
    return Decoded<Combo, Empty>(payload, [&](const Combo& r) { return provider.Hotkey(ctx, r); });
  }
  // Reached for names that differ only in case too, such as "Press".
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
  if (method == "press") {
    // The method name is passed along for the error text, as in "invalid request type: press".
    return Typed<Key, Empty>(method, request, [&](const Key& r) { return provider.Press(ctx, r); });
  }
  if (method == "hotkey") {
    return Typed<Combo, Empty>(method, request,
                               [&](const Combo& r) { return provider.Hotkey(ctx, r); });
  }
  return UnknownMethod(method);
}

CapResult<Empty> Client::Hotkey(const Deadline& ctx, const Combo& req) {
  return internal::CallDecoded<Empty>(transport_, ctx, kCapability, "hotkey", req);
}
CapResult<Empty> Client::Press(const Deadline& ctx, const Key& req) {
  return internal::CallDecoded<Empty>(transport_, ctx, kCapability, "press", req);
}

}  // namespace padwire::capabilities::keyboard
