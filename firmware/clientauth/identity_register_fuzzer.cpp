// The "client.identity.register" body and the key text it carries: read the body, parse
// the key as registration would, and check that an accepted key reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "firmware/clientauth/clientauth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace padwire::clientauth;
  std::string text(reinterpret_cast<const char*>(data), size);
  // The same bytes as a bare key text too, so that the key parser sees raw input.
  (void)ParseKey(text);

  padwire::Result<IdentityRegisterBody> body = ParseIdentityRegisterBody(text);
  if (!body.ok()) return 0;
  padwire::Result<PublicKey> key = ParseKey(body->public_key_spki);
  if (!key.ok()) return 0;
  if (body->public_key_spki.empty() || body->public_key_spki.size() > kMaxKeyText) abort();

  // An accepted key encodes to a key text that parses to an equal key.
  padwire::Result<std::string> encoded = EncodePublicKey(key->get());
  if (!encoded.ok()) abort();
  padwire::Result<PublicKey> again = ParseKey(*encoded);
  if (!again.ok() || !KeysEqual(*key, *again)) abort();

  nlohmann::json doc{{"public_key_spki", body->public_key_spki}};
  padwire::Result<IdentityRegisterBody> reread = ParseIdentityRegisterBody(doc.dump());
  if (!reread.ok() || reread->public_key_spki != body->public_key_spki) abort();
  return 0;
}
