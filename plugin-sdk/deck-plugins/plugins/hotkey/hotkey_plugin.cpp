/*
 * Offers one button and turns its press into a single keyboard capability call, whose status
 * becomes the result.
 */
#include "plugin-sdk/deck-plugins/plugins/hotkey/hotkey_plugin.h"

namespace decksdk::hotkey {

namespace keyboard = padwire::capabilities::keyboard;

void HotkeyPlugin::Init(Host& host) { client_.emplace(host); }

std::vector<Button> HotkeyPlugin::Catalog() {
  Button b;
  b.id = "hotkey.combo";
  b.title = "Keyboard Shortcut";
  b.icon_key = "keyboard";
  b.action = "combo";
  b.plugin_id = kPluginId;
  b.editor = EditorOpts{.tap = true, .toggle = false};
  return {b};
}

Status HotkeyPlugin::Invoke(const std::string& /*type*/, const std::string& action,
                            const std::string& body, const std::string& payload) {
  std::string combo, target;
  MergeTextFields(body, {{"combo", &combo}, {"target", &target}});
  // The payload is read only when the body has no combo. Its target then replaces the body's: "a"
  // in the body and "b" in the payload give "b".
  if (combo.empty()) MergeTextFields(payload, {{"combo", &combo}, {"target", &target}});
  std::string chosen = !combo.empty() ? combo : !target.empty() ? target : action;
  // The client exists only after Init.
  if (!client_) return CapabilityError::Plain("plugin not initialised");
  auto r = client_->Hotkey(Deadline(), keyboard::Combo{.combo = chosen});
  return r.status();
}

}  // namespace decksdk::hotkey
