// Keys through the RemoteDesktop portal: the macOS key codes become keysyms
// (key_syms.h), which the compositor maps onto its own keymap.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/core/native/keyboard/key_syms.h"
#include "firmware/core/native/keyboard/keyboard.h"
#include "firmware/core/native/portal/remote_desktop.h"

namespace padwire::core::native::keyboard {
namespace {

class PortalInjector : public Injector {
 public:
  explicit PortalInjector(portal::RemoteDesktop& desktop) : desktop_(desktop) {}

  // The keys of a shortcut are queued together or not at all, so that no modifier is
  // left pressed.
  Error PostKeys(const std::vector<KeyEvent>& events) override {
    std::vector<portal::InputEvent> keys;
    keys.reserve(events.size());
    for (const KeyEvent& e : events) {
      std::optional<uint32_t> sym = KeySymForCode(e.code);
      if (sym) keys.push_back(portal::InputEvent::Keysym(*sym, e.down));
    }
    std::string err = desktop_.Send(keys);
    return err.empty() ? Error() : Error(err);
  }

 private:
  portal::RemoteDesktop& desktop_;
};

}  // namespace

std::shared_ptr<Injector> NewPortalInjector(portal::RemoteDesktop& desktop) {
  return std::make_shared<PortalInjector>(desktop);
}

}  // namespace padwire::core::native::keyboard
