// Keyboard injection: named keys and shortcuts written as text ("cmd+shift+k").
//
// Key codes and modifier flags here are the macOS virtual key codes and Quartz event
// flags that the phone protocol and the shortcut tables were designed around; they stay
// platform-neutral. An Injector posts them; the X11 and portal backends translate them to
// keysyms (cmd becomes Super). The hotkey plugin reuses ParseCombo, PressCombo and the injector.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/base/error.h"

namespace padwire::core::native::portal {
class RemoteDesktop;
}

namespace padwire::core::native::keyboard {

inline constexpr char kInvalidHotkeyText[] = "invalid hotkey combo";
// The plain error "invalid hotkey combo".
Error ErrInvalidHotkey();

// Modifier bits of a parsed shortcut.
inline constexpr uint32_t kModCtrl = 1;
inline constexpr uint32_t kModAlt = 2;
inline constexpr uint32_t kModShift = 4;
inline constexpr uint32_t kModCmd = 8;

// Quartz event flag masks.
inline constexpr uint64_t kFlagCtrl = 0x40000;
inline constexpr uint64_t kFlagAlt = 0x80000;
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagCmd = 0x100000;

// macOS key codes of the modifier keys.
inline constexpr uint16_t kKeyCtrl = 59;
inline constexpr uint16_t kKeyAlt = 58;
inline constexpr uint16_t kKeyShift = 56;
inline constexpr uint16_t kKeyCmd = 55;

// One key event: a macOS virtual key code, down or up, with Quartz event flags.
struct KeyEvent {
  uint16_t code = 0;
  bool down = false;
  uint64_t flags = 0;
  bool operator==(const KeyEvent&) const = default;
};

// Posts key events. An event the backend cannot make (a code without a key on this
// keyboard) is skipped silently; an error means the facility itself is missing
// (no X display, no XTEST), and then nothing is posted.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual Error PostKeys(const std::vector<KeyEvent>& events) = 0;
};

// A new X11 XTest injector with its own display, opened on first use.
std::shared_ptr<Injector> NewX11Injector();
// Keysyms through the RemoteDesktop portal's session.
std::shared_ptr<Injector> NewPortalInjector(portal::RemoteDesktop& desktop);
// The injector of this session (portal on Wayland, else X11), shared by the process.
std::shared_ptr<Injector> DefaultInjector();

struct Combo {
  std::vector<std::string> modifiers;  // canonical names in the order written
  std::string key;                     // lower-cased
  bool operator==(const Combo&) const = default;
};

// "alt"/"option" -> "alt"; "cmd"/"win"/"meta"/"command" -> "cmd"; "ctrl"/"control" ->
// "ctrl"; "shift" -> "shift" (trimmed, case-insensitive); anything else: nullopt.
std::optional<std::string> CanonicalMod(std::string_view name);
// The 65-name macOS table (lower-case names).
std::optional<uint16_t> DarwinKeyCode(std::string_view name);
// The 29-name Windows virtual-key table; only used to accept a key name.
std::optional<uint16_t> WindowsVirtualKey(std::string_view name);
// The five keys of a single press: up 126, down 125, left 123, right 124, enter 36.
std::optional<uint16_t> KeyCodeForName(std::string_view name);
// Bits (kMod*) to Quartz flags (kFlag*).
uint64_t FlagsForModifiers(uint32_t bits);

// Parses "mod+mod+key"; errors are ErrInvalidHotkey().
Result<Combo> ParseCombo(std::string_view text);
// The events of one shortcut press: modifier downs (ctrl, alt, shift, cmd), the key down
// and up, modifier ups in reverse; modifiers carry the full flag set, ups flags 0.
std::vector<KeyEvent> HotkeyEvents(uint16_t key_code, uint32_t modifier_bits);
// Parses and presses a shortcut. A key without a macOS code ("del") fails with
// ErrInvalidHotkey() and posts nothing.
Error PressCombo(Injector& injector, std::string_view combo);

// The key controller behind "core.keyboard".
class Controller {
 public:
  explicit Controller(std::shared_ptr<Injector> injector);
  // Presses one of the five named keys (down then up, no flags). Any other name posts
  // nothing and succeeds, as callers check the name first.
  Error Press(std::string_view key);
  Error PressCombo(std::string_view combo);
  const std::shared_ptr<Injector>& injector() const { return injector_; }

 private:
  std::shared_ptr<Injector> injector_;
};

}  // namespace padwire::core::native::keyboard
