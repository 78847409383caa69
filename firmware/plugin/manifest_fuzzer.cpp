// "manifest.json" of a plugin folder: parse it, and check that what parsed is written
// back to a manifest that parses to the same thing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "firmware/plugin/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  padwire::Result<padwire::plugin::Manifest> m = padwire::plugin::ParseManifest(text);
  if (!m.ok()) return 0;
  (void)padwire::plugin::IsValidPluginId(m->id);
  std::string written;
  try {
    written = padwire::plugin::ManifestToJson(*m).dump();
  } catch (const nlohmann::json::type_error&) {
    return 0;  // texts that are not UTF-8 cannot be written back
  }
  padwire::Result<padwire::plugin::Manifest> again = padwire::plugin::ParseManifest(written);
  if (!again.ok()) abort();
  if (padwire::plugin::ManifestToJson(*again).dump() != written) abort();
  if (again->WantsAck() != m->WantsAck()) abort();
  return 0;
}
