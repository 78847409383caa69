// Decode must never crash on any datagram, and what it accepts must encode and decode
// to the same fields.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "firmware/protocol/chunk.h"
#include "firmware/protocol/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  padwire::Result<padwire::protocol::Envelope> env = padwire::protocol::Decode(text);
  if (!env.ok()) return 0;
  padwire::Result<std::string> encoded = padwire::protocol::Encode(*env);
  if (!encoded.ok()) abort();  // a decoded body is valid JSON
  padwire::Result<padwire::protocol::Envelope> again = padwire::protocol::Decode(*encoded);
  if (!again.ok() || again->v != env->v || again->ts != env->ts) abort();
  if (env->type == padwire::protocol::kChunkType) {
    (void)padwire::protocol::ParseChunkBody(env->body);
  }
  return 0;
}
