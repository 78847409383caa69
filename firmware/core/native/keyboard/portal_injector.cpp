// Keys through the RemoteDesktop portal: the macOS key codes become keysyms
// (key_syms.h), which the compositor maps onto its own keymap.
#include "firmware/core/native/keyboard/key_syms.h"
#include "firmware/core/native/keyboard/keyboard.h"
#include "firmware/core/native/portal/remote_desktop.h"

namespace padwire::core::native::keyboard {
namespace {

class PortalInjector : public Injector {
 public:
  explicit PortalInjector(portal::RemoteDesktop& desktop) : desktop_(desktop) {}

  Error PostKeys(const std::vector<KeyEvent>& events) override {
    // Refused before the first key, so that no modifier is left pressed.
    portal::SessionStatus now = desktop_.GetStatus();
    if (now.state != portal::State::kActive) return Error(now.reason);
    for (const KeyEvent& e : events) {
      std::optional<uint32_t> sym = KeySymForCode(e.code);
      if (!sym) continue;
      std::string err = desktop_.KeyboardKeysym(*sym, e.down);
      if (!err.empty()) return Error(err);
    }
    return Error();
  }

 private:
  portal::RemoteDesktop& desktop_;
};

}  // namespace

std::shared_ptr<Injector> NewPortalInjector(portal::RemoteDesktop& desktop) {
  return std::make_shared<PortalInjector>(desktop);
}

}  // namespace padwire::core::native::keyboard
