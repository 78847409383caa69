// The plaintext "connect" body: read it as the server does, run the version checks and
// the identity check on what came out, and make sure a body that reads is stable when
// written back and read again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "firmware/compat/compat.h"
#include "firmware/server/pairing_body.h"

namespace {

bool Same(const padwire::server::ConnectBody& a, const padwire::server::ConnectBody& b) {
  return a.public_key_spki == b.public_key_spki && a.client_version == b.client_version &&
         a.min_firmware == b.min_firmware && a.recommended_firmware == b.recommended_firmware &&
         a.min_host == b.min_host && a.recommended_host == b.recommended_host &&
         a.pairing_nonce == b.pairing_nonce && a.client_auth_v == b.client_auth_v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using padwire::server::ConnectBody;
  FuzzedDataProvider in(data, size);
  // The device id comes from the envelope, the body is the rest.
  const std::string device_id = in.ConsumeRandomLengthString(160);
  const std::string text = in.ConsumeRemainingBytesAsString();

  const ConnectBody body = padwire::server::ReadConnectBody(text);
  const std::string client = body.client_version.empty() ? "0.0.0" : body.client_version;
  for (std::string_view v : {std::string_view(client), std::string_view(body.min_firmware),
                             std::string_view(body.min_host),
                             std::string_view(body.recommended_host),
                             std::string_view(body.recommended_firmware)}) {
    const int c = padwire::compat::Compare(v, padwire::compat::kVersion);
    if (c < -1 || c > 1) abort();
    if (padwire::compat::Compare(v, v) != 0) abort();
  }
  const bool valid = padwire::server::ConnectIdentityValid(body, device_id);
  if (valid && (!padwire::server::ValidHex(body.pairing_nonce, 32) || body.client_auth_v != 2 ||
                device_id.empty())) {
    abort();
  }

  // Only text that is valid UTF-8 can be written back as JSON.
  nlohmann::json doc{{"public_key_spki", body.public_key_spki},
                     {"client_version", body.client_version},
                     {"min_firmware", body.min_firmware},
                     {"recommended_firmware", body.recommended_firmware},
                     {"min_host", body.min_host},
                     {"recommended_host", body.recommended_host},
                     {"pairing_nonce", body.pairing_nonce},
                     {"client_auth_v", body.client_auth_v}};
  std::string again;
  try {
    again = doc.dump();
  } catch (const nlohmann::json::type_error&) {
    return 0;
  }
  if (!Same(padwire::server::ReadConnectBody(again), body)) abort();
  if (padwire::server::ConnectIdentityValid(padwire::server::ReadConnectBody(again), device_id) !=
      valid) {
    abort();
  }
  return 0;
}
