// X11 XTest translation of the macOS key codes: letters and digits by their own keysym,
// named keys by their X keysym, and the command modifier as Super.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <map>
#include <string>

#include "firmware/core/native/keyboard/key_tables.h"
#include "firmware/core/native/keyboard/keyboard.h"
#include "firmware/core/native/keyboard/x11_connection.h"

namespace padwire::core::native::keyboard {
namespace {

KeySym NamedKeySym(std::string_view name) {
  static const std::map<std::string_view, KeySym> kNamed = {{"return", XK_Return},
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
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'a' && c <= 'z') return XK_a + (c - 'a');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
  }
  auto it = kNamed.find(name);
  return it == kNamed.end() ? NoSymbol : it->second;
}

const std::map<uint16_t, KeySym>& KeySymsByCode() {
  static const std::map<uint16_t, KeySym> table = [] {
    std::map<uint16_t, KeySym> m = {{kKeyCtrl, XK_Control_L},
                                    {kKeyAlt, XK_Alt_L},
                                    {kKeyShift, XK_Shift_L},
                                    {kKeyCmd, XK_Super_L}};
    for (const NamedKey& k : DarwinKeyTable()) {
      KeySym sym = NamedKeySym(k.name);
      if (sym != NoSymbol) m.emplace(k.code, sym);
    }
    return m;
  }();
  return table;
}

class X11Injector : public Injector {
 public:
  Error PostKeys(const std::vector<KeyEvent>& events) override {
    return conn_.Run([&](Display* d) {
      for (const KeyEvent& e : events) {
        auto it = KeySymsByCode().find(e.code);
        if (it == KeySymsByCode().end()) continue;
        KeyCode kc = XKeysymToKeycode(d, it->second);
        if (kc == 0) continue;
        // Modifier state comes from the modifier keys pressed before; the flags need no
        // separate translation.
        XTestFakeKeyEvent(d, kc, e.down ? True : False, CurrentTime);
      }
    });
  }

 private:
  X11Connection conn_;
};

}  // namespace

std::shared_ptr<Injector> NewX11Injector() { return std::make_shared<X11Injector>(); }

std::shared_ptr<Injector> DefaultInjector() {
  static const std::shared_ptr<Injector> injector = NewX11Injector();
  return injector;
}

}  // namespace padwire::core::native::keyboard
