// X11 XTest injection of the macOS key codes, through their keysyms (key_syms.h).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "firmware/core/native/keyboard/key_syms.h"
#include "firmware/core/native/keyboard/keyboard.h"
#include "firmware/core/native/keyboard/x11_connection.h"

namespace padwire::core::native::keyboard {
namespace {

class X11Injector : public Injector {
 public:
  Error PostKeys(const std::vector<KeyEvent>& events) override {
    return conn_.Run([&](Display* d) {
      for (const KeyEvent& e : events) {
        std::optional<uint32_t> sym = KeySymForCode(e.code);
        if (!sym) continue;
        KeyCode kc = XKeysymToKeycode(d, *sym);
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

}  // namespace padwire::core::native::keyboard
