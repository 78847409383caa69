/*
 * Reads an identity registration body and stores its key, provided the session approved that same
 * key for the device. RegisterIdentity checks authorization, manual approval, the body and the key
 * in that order, and writes to the store last, so a refusal leaves the store as it was.
 */
#include <nlohmann/json.hpp>

#include "firmware/base/json.h"
#include "firmware/clientauth/clientauth.h"
#include "firmware/session/session.h"

namespace padwire::clientauth {

// A `null` body, a missing field and a null field all give an empty key text without an error;
// other wrong types fail. Callers must therefore judge the key text themselves.
Result<IdentityRegisterBody> ParseIdentityRegisterBody(std::string_view body_json) {
  nlohmann::json doc = ParseJsonOrDiscarded(body_json);
  if (doc.is_discarded()) return Error("invalid identity registration body");
  IdentityRegisterBody body;
  if (doc.is_null()) return body;
  if (!doc.is_object()) return Error("invalid identity registration body");
  auto it = doc.find("public_key_spki");
  if (it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Error("invalid identity registration body");
    body.public_key_spki = it->get<std::string>();
  }
  return body;
}

Error RegisterIdentity(const session::Manager& session, Store* store,
                       const transport::UdpAddr& addr, const std::string& device_id,
                       std::string_view body_json) {
  if (!session.IsAuthorized(addr, device_id)) return Error("unauthorized identity registration");
  // Read once, so that the approval check and the identity lookup below ask about the same
  // generation.
  const uint64_t generation = session.Generation();
  if (!session.IsManualCurrent(device_id, generation)) {
    return Error("identity registration requires fingerprint approval");
  }
  Result<IdentityRegisterBody> body = ParseIdentityRegisterBody(body_json);
  if (!body.ok()) return body.error();
  if (store == nullptr) return Error("client identity store unavailable");
  session::PairingIdentityResult approved = session.PairingIdentity(device_id, generation);
  // Compares the exact texts, not the parsed keys, so an equal key in another encoding is refused.
  if (!approved.ok || body->public_key_spki != approved.public_key_spki) {
    return Error("registration key differs from approved identity");
  }
  return store->Put(device_id, body->public_key_spki);
}

std::string RegisteredBody() { return R"({"ok":true})"; }

}  // namespace padwire::clientauth
