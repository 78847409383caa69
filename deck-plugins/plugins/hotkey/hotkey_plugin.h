// Earlier build of the hotkey plugin: one deck button that presses a keyboard shortcut
// itself through the native keyboard injector (earlier SDK, form 2).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "deck-plugins/sdk/decksdk/decksdk.h"
#include "firmware/core/native/keyboard/keyboard.h"
#include "firmware/core/native/portal/backend.h"

namespace hotkeyplugin {

inline constexpr const char* kPluginID = "com.tellivo.hotkey";

// "combo" (payload read only when the body has none), else "target", else the action.
std::string ChooseCombo(const std::string& action, const decksdk::RawJSON& body,
                        const decksdk::RawJSON& payload);

// Why this form presses no keys in a Wayland session.
inline constexpr char kWaylandRefusal[] =
    "the earlier form of the hotkey plugin cannot press keys in a Wayland session: install "
    "its current form, which presses them through Kavora PC";

// The plugin's own injector: XTest on X11. In a Wayland session this process would need a
// consent of its own from the desktop (a second dialog, asked by a button press, and
// asked again at each plugin start where the portal keeps no consent), so it refuses with
// kWaylandRefusal instead.
std::shared_ptr<padwire::core::native::keyboard::Injector> InjectorForSession(
    padwire::core::native::portal::InputBackend backend);

class HotkeyPlugin : public decksdk::form2::Plugin {
 public:
  // Null: InjectorForSession() of this session.
  explicit HotkeyPlugin(std::shared_ptr<padwire::core::native::keyboard::Injector> injector = {});

  std::vector<decksdk::Button> Catalog() override;
  padwire::Error Invoke(const std::string& type, const std::string& action,
                        const decksdk::RawJSON& body, const decksdk::RawJSON& payload) override;

 private:
  std::shared_ptr<padwire::core::native::keyboard::Injector> injector_;
};

}  // namespace hotkeyplugin
