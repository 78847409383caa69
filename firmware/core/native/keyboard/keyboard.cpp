/*
 * Turns hotkey text into key events and hands them to an Injector. For a combination, the text is
 * split into canonical modifiers and a key name, the name is looked up in the macOS table, the
 * modifiers become bits, and one ordered list of presses and releases is posted in a single call.
 * Controller offers this along with a small set of single keys, on an injector it shares with its
 * creator. The process-wide default injector is chosen once from the session's input backend.
 */
#include "firmware/core/native/keyboard/keyboard.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "firmware/core/native/keyboard/key_tables.h"
#include "firmware/core/native/portal/backend.h"
#include "firmware/core/native/portal/remote_desktop.h"

namespace padwire::core::native::keyboard {
namespace {

// clang-format off
constexpr std::array<NamedKey, 65> kDarwinKeys = {{
    {"a", 0}, {"s", 1}, {"d", 2}, {"f", 3}, {"h", 4}, {"g", 5}, {"z", 6}, {"x", 7}, {"c", 8},
    {"v", 9}, {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16}, {"t", 17},
    {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"6", 22}, {"5", 23}, {"9", 25}, {"7", 26},
    {"8", 28}, {"0", 29}, {"o", 31}, {"u", 32}, {"i", 34}, {"p", 35}, {"l", 37}, {"j", 38},
    {"k", 40}, {"n", 45}, {"m", 46}, {"return", 36}, {"enter", 36}, {"tab", 48}, {"space", 49},
    {"delete", 51}, {"backspace", 51}, {"escape", 53}, {"esc", 53}, {"left", 123}, {"right", 124},
    {"down", 125}, {"up", 126}, {"home", 115}, {"end", 119}, {"pageup", 116}, {"pagedown", 121},
    {"forwarddelete", 117}, {"f1", 122}, {"f2", 120}, {"f3", 99}, {"f4", 118}, {"f5", 96},
    {"f6", 97}, {"f7", 98}, {"f8", 100}, {"f9", 101}, {"f10", 109}, {"f11", 103}, {"f12", 111},
}};
// clang-format on

constexpr std::array<NamedKey, 29> kWindowsKeys = {{
    {"enter", 0x0D},  {"return", 0x0D},   {"tab", 0x09},   {"escape", 0x1B},    {"esc", 0x1B},
    {"space", 0x20},  {"delete", 0x2E},   {"del", 0x2E},   {"backspace", 0x08}, {"up", 0x26},
    {"down", 0x28},   {"left", 0x25},     {"right", 0x27}, {"home", 0x24},      {"end", 0x23},
    {"pageup", 0x21}, {"pagedown", 0x22}, {"f1", 0x70},    {"f2", 0x71},        {"f3", 0x72},
    {"f4", 0x73},     {"f5", 0x74},       {"f6", 0x75},    {"f7", 0x76},        {"f8", 0x77},
    {"f9", 0x78},     {"f10", 0x79},      {"f11", 0x7A},   {"f12", 0x7B},
}};

// The result points into the caller's text, which must outlive it. The casts matter because
// isspace is undefined for negative char values, as bytes above 127 can be.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Compares exactly, so callers must pass lower-case names; "Tab" is not found.
std::optional<uint16_t> Find(std::span<const NamedKey> table, std::string_view name) {
  for (const NamedKey& k : table) {
    if (k.name == name) return k.code;
  }
  return std::nullopt;
}

// Understands only the spellings that CanonicalMod returns; anything else adds no bit.
uint32_t ModifierBit(std::string_view canonical) {
  if (canonical == "ctrl") return kModCtrl;
  if (canonical == "alt") return kModAlt;
  if (canonical == "shift") return kModShift;
  if (canonical == "cmd") return kModCmd;
  return 0;
}

}  // namespace

// The span refers to a constant array with static lifetime, so it stays valid for the whole run.
std::span<const NamedKey> DarwinKeyTable() { return kDarwinKeys; }

std::span<const NamedKey> WindowsKeyTable() { return kWindowsKeys; }

Error ErrInvalidHotkey() { return Error(kInvalidHotkeyText); }

// Accepts aliases in any case and with surrounding spaces: " Option" gives "alt" and "Win" gives
// "cmd".
std::optional<std::string> CanonicalMod(std::string_view name) {
  std::string m = Lower(Trim(name));
  if (m == "alt" || m == "option") return "alt";
  if (m == "cmd" || m == "win" || m == "meta" || m == "command") return "cmd";
  if (m == "ctrl" || m == "control") return "ctrl";
  if (m == "shift") return "shift";
  return std::nullopt;
}

std::optional<uint16_t> DarwinKeyCode(std::string_view name) {
  return Find(DarwinKeyTable(), name);
}

std::optional<uint16_t> WindowsVirtualKey(std::string_view name) {
  return Find(WindowsKeyTable(), name);
}

// The names Controller::Press accepts, matched exactly; the codes equal those in the macOS table.
std::optional<uint16_t> KeyCodeForName(std::string_view name) {
  if (name == "up") return 126;
  if (name == "down") return 125;
  if (name == "left") return 123;
  if (name == "right") return 124;
  if (name == "enter") return 36;
  return std::nullopt;
}

// Translates the module's own modifier bits into the flag bits carried by each KeyEvent.
uint64_t FlagsForModifiers(uint32_t bits) {
  uint64_t flags = 0;
  if (bits & kModCtrl) flags |= kFlagCtrl;
  if (bits & kModAlt) flags |= kFlagAlt;
  if (bits & kModShift) flags |= kFlagShift;
  if (bits & kModCmd) flags |= kFlagCmd;
  return flags;
}

// The last non-empty part is the key and the ones before it are modifiers. "Ctrl + Shift+K" gives
// modifiers "ctrl" and "shift" with key "k". Empty parts are dropped, so "ctrl++k" equals
// "ctrl+k"; a modifier alone fails, because "ctrl" is in neither key table.
Result<Combo> ParseCombo(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    std::string_view part = Trim(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (!part.empty()) parts.push_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Text such as "" or "+" leaves no part, and back() below needs at least one.
  if (parts.empty()) return ErrInvalidHotkey();

  Combo combo;
  combo.key = Lower(parts.back());
  bool single = combo.key.size() == 1 && ((combo.key[0] >= 'a' && combo.key[0] <= 'z') ||
                                          (combo.key[0] >= '0' && combo.key[0] <= '9'));
  // A name from either table passes, so success here does not promise a macOS key code.
  if (!single && !DarwinKeyCode(combo.key) && !WindowsVirtualKey(combo.key)) {
    return ErrInvalidHotkey();
  }
  // Written as i + 1 < size so that the key itself is left out. Order and repeats are kept:
  // "ctrl+control+k" yields "ctrl" twice.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::optional<std::string> mod = CanonicalMod(parts[i]);
    if (!mod) return ErrInvalidHotkey();
    combo.modifiers.push_back(*mod);
  }
  return combo;
}

// Presses the modifiers, presses and releases the key, then releases the modifiers in reverse.
// Ctrl+shift+k gives six events: ctrl down, shift down, k down, k up, shift up, ctrl up. The
// presses and the key's release carry the full flags, even the first modifier's press, and the
// modifier releases carry 0.
std::vector<KeyEvent> HotkeyEvents(uint16_t key_code, uint32_t modifier_bits) {
  struct Mod {
    uint32_t bit;
    uint16_t code;
  };
  // This order decides the sequence, not the order in the text, so "shift+ctrl+k" and
  // "ctrl+shift+k" give the same events.
  static constexpr std::array<Mod, 4> kOrder = {
      {{kModCtrl, kKeyCtrl}, {kModAlt, kKeyAlt}, {kModShift, kKeyShift}, {kModCmd, kKeyCmd}}};
  const uint64_t flags = FlagsForModifiers(modifier_bits);
  std::vector<KeyEvent> events;
  for (const Mod& m : kOrder) {
    if (modifier_bits & m.bit) events.push_back({m.code, true, flags});
  }
  events.push_back({key_code, true, flags});
  events.push_back({key_code, false, flags});
  for (auto it = kOrder.rbegin(); it != kOrder.rend(); ++it) {
    if (modifier_bits & it->bit) events.push_back({it->code, false, 0});
  }
  return events;
}

Error PressCombo(Injector& injector, std::string_view combo) {
  Result<Combo> parsed = ParseCombo(combo);
  if (!parsed.ok()) return parsed.error();
  // Keys accepted only through the Windows table ("del") have no key here.
  std::optional<uint16_t> code = DarwinKeyCode(parsed->key);
  if (!code) return ErrInvalidHotkey();
  uint32_t bits = 0;
  // Repeated modifiers merge here, so each is pressed once.
  for (const std::string& m : parsed->modifiers) bits |= ModifierBit(m);
  return injector.PostKeys(HotkeyEvents(*code, bits));
}

// The backend is asked on the first call only; later calls return the same injector even if the
// session's answer would change.
std::shared_ptr<Injector> DefaultInjector() {
  static const std::shared_ptr<Injector> injector =
      portal::InputBackendOfSession() == portal::InputBackend::kPortal
          ? NewPortalInjector(portal::RemoteDesktop::Process())
          : NewX11Injector();
  return injector;
}

// The pointer must not be null, since both press methods use it unchecked.
Controller::Controller(std::shared_ptr<Injector> injector) : injector_(std::move(injector)) {}

// An unknown name is ignored and reported as success, unlike PressCombo, which returns an error.
// The key goes down and up with no modifier flags.
Error Controller::Press(std::string_view key) {
  std::optional<uint16_t> code = KeyCodeForName(key);
  if (!code) return Error();
  return injector_->PostKeys({{*code, true, 0}, {*code, false, 0}});
}

Error Controller::PressCombo(std::string_view combo) {
  // The namespace is needed because the member of the same name hides the free function inside the
  // class.
  return keyboard::PressCombo(*injector_, combo);
}

}  // namespace padwire::core::native::keyboard
