// One line from the host as a plugin on the current SDK reads it: decode it, write it
// back in the protocol's form, and check that the written line decodes to the same
// request; the raw members are handed on the way a plugin's Invoke sees them.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "plugin-sdk/deck-plugins/sdk/decksdk/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace decksdk;
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::optional<Request> r = DecodeRequest(line);
  if (!r) return 0;

  const std::string written = EncodeLine(RequestJSON(*r));
  if (written.empty() || written.back() != '\n' ||
      written.find('\n') != written.size() - 1) {
    abort();
  }
  std::optional<Request> again = DecodeRequest(written.substr(0, written.size() - 1));
  if (!again || EncodeLine(RequestJSON(*again)) != written) abort();

  std::string action, type;
  MergeTextFields(RawText(r->body), {{"action", &action}, {"type", &type}});
  MergeTextFields(RawText(r->payload), {{"action", &action}});

  // A reply echoing what came in is always writable.
  Response reply;
  reply.ipc_id = r->ipc_id;
  reply.op = r->op;
  reply.value = r->value;
  reply.error = r->error;
  reply.body = r->body;
  const std::string out = EncodeLine(ResponseJSON(reply));
  if (out.find('\n') != out.size() - 1) abort();
  return 0;
}
