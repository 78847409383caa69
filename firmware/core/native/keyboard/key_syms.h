// X keysyms of the macOS key codes; the X11 and portal sinks both send keysyms.
#pragma once

#include <cstdint>
#include <optional>

namespace padwire::core::native::keyboard {

// Letters and digits by their own keysym, named keys by their X keysym, the modifiers as
// their left keys (cmd as Super); nullopt for a code without a key.
std::optional<uint32_t> KeySymForCode(uint16_t code);

}  // namespace padwire::core::native::keyboard
