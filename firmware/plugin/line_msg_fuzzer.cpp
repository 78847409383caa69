// One line from a plugin process as the host reads it: parse it, write it back in the
// protocol's form, and check that the written line parses and writes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "firmware/plugin/line_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace padwire::plugin;
  const std::string text(reinterpret_cast<const char*>(data), size);
  padwire::Result<LineMsg> m = ParseLine(text);
  if (!m.ok()) return 0;
  const std::string line = EncodeLine(*m);
  if (line.find('\n') != std::string::npos) abort();
  padwire::Result<LineMsg> again = ParseLine(line);
  if (!again.ok()) abort();
  if (EncodeLine(*again) != line) abort();
  return 0;
}
