// The plaintext "session.proof" body and the trusted-reconnection check of its
// signature: read the body, then verify its signature against a fixed stored key (the
// connect's key text is taken from the input too). Nothing fuzzed here may verify.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "firmware/clientauth/clientauth.h"
#include "firmware/server/pairing_body.h"

namespace {

// A key made once per process: the fuzzer cannot produce a signature by it.
const std::string& StoredKey() {
  static const std::string key = [] {
    auto pk = padwire::clientauth::GeneratePhoneKey();
    if (!pk.ok()) abort();
    auto text = padwire::clientauth::EncodePublicKey(pk->get());
    if (!text.ok()) abort();
    return *text;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool connect_key_is_stored = in.ConsumeBool();
  const std::string connect_key = in.ConsumeRandomLengthString(300);
  const std::string text = in.ConsumeRemainingBytesAsString();

  padwire::Result<padwire::server::ProofBody> body = padwire::server::ReadProofBody(text);
  if (!body.ok()) return 0;
  const std::string transcript = padwire::clientauth::Transcript(
      std::string(64, 'a'), "phone-1", std::string(32, 'b'), body->challenge, "127.0.0.1:5000");
  if (transcript.size() != 192) abort();
  if (padwire::clientauth::VerifyClientProof(
          StoredKey(), connect_key_is_stored ? StoredKey() : connect_key, body->signature,
          transcript)) {
    abort();
  }

  nlohmann::json doc{{"challenge", body->challenge}, {"signature", body->signature}};
  std::string again;
  try {
    again = doc.dump();
  } catch (const nlohmann::json::type_error&) {
    return 0;
  }
  padwire::Result<padwire::server::ProofBody> reread = padwire::server::ReadProofBody(again);
  if (!reread.ok() || reread->challenge != body->challenge ||
      reread->signature != body->signature) {
    abort();
  }
  return 0;
}
