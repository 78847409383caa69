// The shortcut key tables, shared by the parser and the X11 translation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace padwire::core::native::keyboard {

struct NamedKey {
  std::string_view name;
  uint16_t code;
};

// 65 names with their macOS virtual key codes (US ANSI), in table order.
std::span<const NamedKey> DarwinKeyTable();
// 29 names with their Windows virtual-key codes.
std::span<const NamedKey> WindowsKeyTable();

}  // namespace padwire::core::native::keyboard
