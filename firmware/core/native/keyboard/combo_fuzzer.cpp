// The hotkey text of a plugin button ("ctrl+shift+k"): parse it, and check that the
// canonical form of what parsed ("mod+...+key") parses to the same combination.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "firmware/core/native/keyboard/keyboard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace padwire::core::native::keyboard;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  padwire::Result<Combo> combo = ParseCombo(text);
  if (!combo.ok()) return 0;
  if (combo->key.empty()) abort();
  std::string canonical;
  for (const std::string& m : combo->modifiers) canonical += m + "+";
  canonical += combo->key;
  padwire::Result<Combo> again = ParseCombo(canonical);
  if (!again.ok() || !(*again == *combo)) abort();
  return 0;
}
