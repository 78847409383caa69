// The in-channel "session.channel.proof" body: read it and check it against the
// challenge the host sent, then verify what decoded against a fixed key over the
// channel transcript. Nothing fuzzed here may verify.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "firmware/clientauth/clientauth.h"
#include "firmware/protocol/envelope.h"
#include "firmware/server/pairing_body.h"

namespace {

const padwire::clientauth::PublicKey& Key() {
  static const padwire::clientauth::PublicKey key = [] {
    auto pk = padwire::clientauth::GeneratePhoneKey();
    if (!pk.ok()) abort();
    auto text = padwire::clientauth::EncodePublicKey(pk->get());
    if (!text.ok()) abort();
    auto parsed = padwire::clientauth::ParseKey(*text);
    if (!parsed.ok()) abort();
    return *parsed;
  }();
  return key;
}

// The challenge the seeds answer; a fuzzed body reaches the signature only with it.
constexpr const char* kChallenge =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view record(reinterpret_cast<const char*>(data), size);
  // The channel carries a whole envelope; a record that is not one is refused before
  // its body is looked at, so both the envelope form and a bare body are tried.
  std::string body(record);
  padwire::Result<padwire::protocol::Envelope> env = padwire::protocol::Decode(record);
  if (env.ok()) body = env->body;

  padwire::Result<std::string> der = padwire::server::ChannelProofSignature(body, kChallenge);
  if (!der.ok()) return 0;
  // At most 256 Base64 characters.
  if (der->size() > 192) abort();
  if (padwire::clientauth::VerifySignature(
          Key(), padwire::clientauth::ChannelTranscript(std::string(64, 'c'), kChallenge),
          *der)) {
    abort();
  }
  return 0;
}
