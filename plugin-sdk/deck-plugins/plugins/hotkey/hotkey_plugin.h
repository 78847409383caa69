// The hotkey deck plugin: one button that asks the host's "core.keyboard" to press a
// keyboard shortcut. It never posts key events itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugin-sdk/capabilities/generated/keyboard/keyboard.h"
#include "plugin-sdk/deck-plugins/sdk/decksdk/decksdk.h"

namespace decksdk::hotkey {

inline constexpr char kPluginId[] = "com.kavora.hotkey";

class HotkeyPlugin : public Plugin, public Initializer {
 public:
  void Init(Host& host) override;
  std::vector<Button> Catalog() override;
  Status Invoke(const std::string& type, const std::string& action, const std::string& body,
                const std::string& payload) override;

 private:
  std::optional<padwire::capabilities::keyboard::Client> client_;
};

}  // namespace decksdk::hotkey
