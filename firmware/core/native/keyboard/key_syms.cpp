// The keysym table behind both sinks, built from the shortcut key table.
#include "firmware/core/native/keyboard/key_syms.h"

#include <X11/keysym.h>

#include <map>
#include <string_view>

#include "firmware/core/native/keyboard/key_tables.h"
#include "firmware/core/native/keyboard/keyboard.h"

namespace padwire::core::native::keyboard {
namespace {

// X reserves 0 for "no symbol", so it cannot clash with a real key.
constexpr uint32_t kNoKeySym = 0;

// Expects the lower-case names of the key table and returns kNoKeySym for others. "delete" maps to
// BackSpace because it shares its key code with "backspace" in that table; the key that erases
// forward is "forwarddelete".
uint32_t NamedKeySym(std::string_view name) {
  static const std::map<std::string_view, uint32_t> kNamed = {{"return", XK_Return},
                                                              {"enter", XK_Return},
                                                              {"tab", XK_Tab},
                                                              {"space", XK_space},
                                                              {"delete", XK_BackSpace},
                                                              {"backspace", XK_BackSpace},
                                                              {"escape", XK_Escape},
                                                              {"esc", XK_Escape},
                                                              {"left", XK_Left},
                                                              {"right", XK_Right},
                                                              {"down", XK_Down},
                                                              {"up", XK_Up},
                                                              {"home", XK_Home},
                                                              {"end", XK_End},
                                                              {"pageup", XK_Prior},
                                                              {"pagedown", XK_Next},
                                                              {"forwarddelete", XK_Delete},
                                                              {"f1", XK_F1},
                                                              {"f2", XK_F2},
                                                              {"f3", XK_F3},
                                                              {"f4", XK_F4},
                                                              {"f5", XK_F5},
                                                              {"f6", XK_F6},
                                                              {"f7", XK_F7},
                                                              {"f8", XK_F8},
                                                              {"f9", XK_F9},
                                                              {"f10", XK_F10},
                                                              {"f11", XK_F11},
                                                              {"f12", XK_F12}};
  // Letters and digits have consecutive keysyms, so they are computed instead of listed: 'c' gives
  // XK_a + 2, which is XK_c. An upper-case letter falls through to the map and is not found there.
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'a' && c <= 'z') return XK_a + (c - 'a');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
  }
  auto it = kNamed.find(name);
  return it == kNamed.end() ? kNoKeySym : it->second;
}

// Built once, on the first call, and only read afterwards; C++ makes that initialization run once
// even when threads race to it.
const std::map<uint16_t, uint32_t>& KeySymsByCode() {
  static const std::map<uint16_t, uint32_t> table = [] {
    std::map<uint16_t, uint32_t> m = {{kKeyCtrl, XK_Control_L},
                                      {kKeyAlt, XK_Alt_L},
                                      {kKeyShift, XK_Shift_L},
                                      {kKeyCmd, XK_Super_L}};
    for (const NamedKey& k : DarwinKeyTable()) {
      uint32_t sym = NamedKeySym(k.name);
      // emplace keeps the first entry for a code. "return" and "enter" both have code 36 and both
      // give XK_Return, so the second changes nothing; a modifier entered above would likewise not
      // be replaced. Names without a keysym are left out, so a lookup of their code finds nothing.
      if (sym != kNoKeySym) m.emplace(k.code, sym);
    }
    return m;
  }();
  return table;
}

}  // namespace

// Code 0 is a real key, "a", so absence is reported by nullopt and callers must not test the code
// itself for zero. Code 8 leads to "c" and so to XK_c.
std::optional<uint32_t> KeySymForCode(uint16_t code) {
  auto it = KeySymsByCode().find(code);
  if (it == KeySymsByCode().end()) return std::nullopt;
  return it->second;
}

}  // namespace padwire::core::native::keyboard
