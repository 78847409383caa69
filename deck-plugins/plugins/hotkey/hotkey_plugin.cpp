#include "deck-plugins/plugins/hotkey/hotkey_plugin.h"

namespace hotkeyplugin {

std::string ChooseCombo(const std::string& action, const decksdk::RawJSON& body,
                        const decksdk::RawJSON& payload) {
  std::string combo, target;
  decksdk::DecodeStringsOver(body, {{"combo", &combo}, {"target", &target}});
  if (combo.empty()) {
    decksdk::DecodeStringsOver(payload, {{"combo", &combo}, {"target", &target}});
  }
  if (!combo.empty()) return combo;
  if (!target.empty()) return target;
  return action;
}

HotkeyPlugin::HotkeyPlugin(std::shared_ptr<padwire::core::native::keyboard::Injector> injector)
    : injector_(std::move(injector)) {
  if (!injector_) injector_ = padwire::core::native::keyboard::DefaultInjector();
}

std::vector<decksdk::Button> HotkeyPlugin::Catalog() {
  decksdk::Button b;
  b.id = "hotkey.combo";
  b.title = "Keyboard Shortcut";
  b.icon_key = "keyboard";
  b.action = "combo";
  b.plugin_id = kPluginID;
  b.editor = decksdk::EditorOpts{true, false};
  return {b};
}

padwire::Error HotkeyPlugin::Invoke(const std::string& /*type*/, const std::string& action,
                                    const decksdk::RawJSON& body,
                                    const decksdk::RawJSON& payload) {
  return padwire::core::native::keyboard::PressCombo(*injector_,
                                                     ChooseCombo(action, body, payload));
}

}  // namespace hotkeyplugin
