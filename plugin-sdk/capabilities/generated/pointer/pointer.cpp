/*
 * Turns named pointer requests into calls on a Provider, and typed client calls into requests on a
 * Transport. Dispatch and DispatchParsed share one template, which decodes JSON into a record,
 * runs the provider and encodes its result; DispatchTyped does the same with std::any and no JSON.
 * The client methods send the same method strings that the dispatchers compare against, so both
 * sides must change together.
 */
#include "plugin-sdk/capabilities/generated/pointer/pointer.h"

namespace padwire::capabilities::pointer {

using nlohmann::json;
using nlohmann::ordered_json;
using internal::Decoded;
using internal::Typed;

void to_json(ordered_json& j, const Empty&) { j = ordered_json::object(); }
// Nothing to read, so extra keys are ignored. DecodeRecord has already refused a value that is not
// an object.
void from_json(const json&, Empty&) {}
void to_json(ordered_json& j, const Motion& v) {
  j = ordered_json{{"dx", v.dx}, {"dy", v.dy}, {"sensitivity", v.sensitivity}};
}
void from_json(const json& j, Motion& v) {
  // Get leaves the field alone when the key is absent or null, so {"dx":3} decodes to dx 3, dy 0
  // and sensitivity 0.
  codec::Get(j, "dx", v.dx);
  codec::Get(j, "dy", v.dy);
  codec::Get(j, "sensitivity", v.sensitivity);
}
void to_json(ordered_json& j, const Click& v) {
  j = ordered_json{{"button", v.button}, {"double_click", v.double_click}};
}
void from_json(const json& j, Click& v) {
  codec::Get(j, "button", v.button);
  codec::Get(j, "double_click", v.double_click);
}

namespace {
// Payload is either JSON text or a parsed value, and its type picks the DecodeRecord overload:
// text is parsed first, a parsed value is decoded directly.
template <typename Payload>
CapResult<ordered_json> DispatchPayload(const Deadline& ctx, Provider& provider,
                                        const std::string& method, const Payload& payload) {
  if (method == "move") {
    return Decoded<Motion, Empty>(payload, [&](const Motion& r) { return provider.Move(ctx, r); });
  }
  if (method == "scroll") {
    return Decoded<Motion, Empty>(payload,
                                  [&](const Motion& r) { return provider.Scroll(ctx, r); });
  }
  if (method == "click") {
    return Decoded<pointer::Click, Empty>(
        payload, [&](const pointer::Click& r) { return provider.Click(ctx, r); });
  }
  // Reached before the payload is decoded, so a wrong name such as "Move" gives this error even
  // when the payload is malformed too.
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
  if (method == "move") {
    // The request must hold a Motion itself; a Click sent to "move" gives "invalid request type:
    // move" and the provider is not called.
    return Typed<Motion, Empty>(method, request,
                                [&](const Motion& r) { return provider.Move(ctx, r); });
  }
  if (method == "scroll") {
    return Typed<Motion, Empty>(method, request,
                                [&](const Motion& r) { return provider.Scroll(ctx, r); });
  }
  if (method == "click") {
    return Typed<pointer::Click, Empty>(
        method, request, [&](const pointer::Click& r) { return provider.Click(ctx, r); });
  }
  return UnknownMethod(method);
}

CapResult<Empty> Client::Click(const Deadline& ctx, const pointer::Click& req) {
  // The record becomes JSON through its to_json at this call. A null reply value counts as an
  // empty object, so it still decodes to Empty.
  return internal::CallDecoded<Empty>(transport_, ctx, kCapability, "click", req);
}
CapResult<Empty> Client::Move(const Deadline& ctx, const Motion& req) {
  return internal::CallDecoded<Empty>(transport_, ctx, kCapability, "move", req);
}
CapResult<Empty> Client::Scroll(const Deadline& ctx, const Motion& req) {
  return internal::CallDecoded<Empty>(transport_, ctx, kCapability, "scroll", req);
}

}  // namespace padwire::capabilities::pointer
