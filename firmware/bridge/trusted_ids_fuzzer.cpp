// The trusted-id text the app pushes in ("a, b"): every id comes out trimmed, non-empty
// and free of ",", and joining the ids with "," reads back to the same list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/bridge/trusted_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> ids = padwire::bridge::ParseTrustedIds(text);
  std::string joined;
  size_t total = 0;
  for (const std::string& id : ids) {
    if (id.empty() || id.find(',') != std::string::npos) abort();
    if (padwire::bridge::trusted_ids_internal::Trim(id).size() != id.size()) abort();
    total += id.size();
    if (!joined.empty()) joined += ',';
    joined += id;
  }
  if (total > size) abort();
  if (padwire::bridge::ParseTrustedIds(joined) != ids) abort();
  return 0;
}
