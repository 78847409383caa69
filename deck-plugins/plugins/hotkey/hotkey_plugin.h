// Earlier build of the hotkey plugin: one deck button that presses a keyboard shortcut
// itself through the native keyboard injector (earlier SDK, form 2).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "deck-plugins/sdk/decksdk/decksdk.h"
#include "firmware/core/native/keyboard/keyboard.h"

namespace hotkeyplugin {

inline constexpr const char* kPluginID = "com.tellivo.hotkey";

// "combo" (payload read only when the body has none), else "target", else the action.
std::string ChooseCombo(const std::string& action, const decksdk::RawJSON& body,
                        const decksdk::RawJSON& payload);

class HotkeyPlugin : public decksdk::form2::Plugin {
 public:
  // Null: the process's X11 injector.
  explicit HotkeyPlugin(std::shared_ptr<padwire::core::native::keyboard::Injector> injector = {});

  std::vector<decksdk::Button> Catalog() override;
  padwire::Error Invoke(const std::string& type, const std::string& action,
                        const decksdk::RawJSON& body, const decksdk::RawJSON& payload) override;

 private:
  std::shared_ptr<padwire::core::native::keyboard::Injector> injector_;
};

}  // namespace hotkeyplugin
