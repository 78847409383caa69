/*
 * Turns the JSON text of connect, proof and channel-proof messages into structs and strings, and
 * judges whether a connect carries a usable identity. Parsing and judging are separate steps:
 * ParseConnectBody accepts a body with keys missing, RequirementsOf copies it for the session
 * manager, and ConnectIdentityValid refuses it if the key, scheme, nonce or device id falls short.
 * No function keeps state between calls.
 */
#include "firmware/server/pairing_body.h"

#include <nlohmann/json.hpp>

#include "firmware/base/json.h"
#include "firmware/clientauth/clientauth.h"
#include "firmware/server/body.h"
#include "firmware/session/session.h"

namespace padwire::server {

using Json = nlohmann::json;

std::string CleanVersionText(std::string_view text) {
  // A version travels on in the session event line, where a "|" or a control character
  // would shift or cut the app's fields; it is cleaned as the device name is.
  std::string out = session::CleanDeviceName(text);
  // It is also echoed (sometimes twice) in the plaintext answer to an address nobody
  // has verified, so an over-long one is cut: the answer stays no larger than the request.
  return session::CutAtCharBoundary(out, kMaxVersionText);
}

std::optional<ConnectBody> ParseConnectBody(std::string_view text) {
  if (text.empty()) return ConnectBody{};
  // Text that is not JSON becomes a discarded value, for which is_object() is false, so one test
  // refuses both broken JSON and arrays, numbers or null.
  Json doc = ParseJsonOrDiscarded(text);
  if (!doc.is_object()) return std::nullopt;
  ConnectBody b;
  bool ok = true;
  // A wrong kind only clears ok, so the remaining keys are still read, but the whole body is
  // refused at the end; an absent or null key keeps its default.
  auto str = [&](const char* key, std::string* out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return;
    if (!it->is_string()) {
      ok = false;
      return;
    }
    *out = it->get<std::string>();
  };
  auto version = [&](const char* key, std::string* out) {
    str(key, out);
    *out = CleanVersionText(*out);
  };
  str("public_key_spki", &b.public_key_spki);
  version("client_version", &b.client_version);
  version("min_firmware", &b.min_firmware);
  version("recommended_firmware", &b.recommended_firmware);
  version("min_host", &b.min_host);
  version("recommended_host", &b.recommended_host);
  str("pairing_nonce", &b.pairing_nonce);
  auto v = doc.find("client_auth_v");
  if (v != doc.end() && !v->is_null()) {
    // 2.0 is a float here and is refused. An unsigned value above INT64_MAX would not fit the
    // field, so it becomes -1, which ConnectIdentityValid refuses as it does any scheme other than
    // 2.
    if (v->is_number_integer()) {
      b.client_auth_v = v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX
                            ? -1
                            : v->get<int64_t>();
    } else {
      ok = false;
    }
  }
  if (!ok) return std::nullopt;
  return b;
}

session::ConnectRequirements RequirementsOf(const ConnectBody& body, const std::string& device_id,
                                            const std::string& cert_fingerprint) {
  session::ConnectRequirements req;
  req.device_id = device_id;
  req.public_key_spki = body.public_key_spki;
  req.client_version = body.client_version.empty() ? "0.0.0" : body.client_version;
  req.min_host = body.min_host;
  req.min_firmware = body.min_firmware;
  req.recommended_host = body.recommended_host;
  req.recommended_firmware = body.recommended_firmware;
  req.cert_fingerprint = cert_fingerprint;
  req.pairing_nonce = body.pairing_nonce;
  return req;
}

bool ValidHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool DeviceIDWellFormed(std::string_view device_id) {
  return !device_id.empty() && device_id.size() <= clientauth::kMaxDeviceID &&
         session::DeviceIDFitsEventLine(device_id);
}

bool ConnectIdentityValid(const ConnectBody& body, std::string_view device_id) {
  // Missing keys need no test of their own: an absent scheme is 0 and an absent nonce is empty,
  // and both fail here.
  return clientauth::ParseKey(body.public_key_spki).ok() && body.client_auth_v == 2 &&
         ValidHex(body.pairing_nonce, 32) && DeviceIDWellFormed(device_id);
}

Result<ProofBody> ReadProofBody(std::string_view text) {
  Result<Json> body = ReadBody(text, "proof");
  if (!body.ok()) return body.error();
  ProofBody out;
  for (auto [key, field] :
       {std::pair{"challenge", &out.challenge}, std::pair{"signature", &out.signature}}) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) return Error::Format("invalid proof body: field %s", key);
    *field = it->get<std::string>();
  }
  return out;
}

Result<std::string> ChannelProofSignature(std::string_view body_text,
                                          std::string_view challenge) {
  // An empty body is read as {}, so against a non-empty challenge it fails on the comparison
  // below, unlike null or an array, which fail as a bad body.
  Json body = ParseJsonOrDiscarded(body_text.empty() ? "{}" : body_text);
  if (body.is_discarded() || !body.is_object()) return Error("invalid channel proof body");
  auto text = [&](const char* k) {
    auto it = body.find(k);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string signature = text("signature");
  // The length is checked before decoding, so the decoder never gets more than kMaxSignatureText
  // characters. A member that is missing or not text reads as empty.
  if (text("challenge") != challenge || signature.size() > clientauth::kMaxSignatureText) {
    return Error("invalid channel challenge");
  }
  return clientauth::DecodeBase64(signature);
}

}  // namespace padwire::server
