#include "deck-plugins/plugins/hotkey/hotkey_plugin.h"

#include "firmware/base/json.h"

namespace hotkeyplugin {
namespace {

void DecodeOver(const decksdk::RawJSON& raw, std::string* combo, std::string* target) {
  if (raw.empty()) return;
  auto j = padwire::ParseJsonOrDiscarded(raw);
  if (j.is_discarded() || !j.is_object()) return;
  for (auto [key, field] : {std::pair{"combo", combo}, std::pair{"target", target}}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) *field = it->get<std::string>();
  }
}

}  // namespace

std::string ChooseCombo(const std::string& action, const decksdk::RawJSON& body,
                        const decksdk::RawJSON& payload) {
  std::string combo, target;
  DecodeOver(body, &combo, &target);
  if (combo.empty()) DecodeOver(payload, &combo, &target);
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
