/*
 * Turns a deck button press into key events. Invoke() picks a combo string out of the request's
 * JSON and passes it to PressCombo() with the plugin's injector. That injector is settled at
 * construction, either the caller's or one chosen for the session, and in a portal session the
 * chosen one answers with an error and posts nothing.
 */
#include "deck-plugins/plugins/hotkey/hotkey_plugin.h"

#include <memory>
#include <vector>

namespace hotkeyplugin {

std::string ChooseCombo(const std::string& action, const decksdk::RawJSON& body,
                        const decksdk::RawJSON& payload) {
  std::string combo, target;
  decksdk::DecodeStringsOver(body, {{"combo", &combo}, {"target", &target}});
  if (combo.empty()) {
    // Decodes over the same strings, so a payload target replaces the body's, while the body's
    // stays when the payload has none: targets "a" and "b" give "b".
    decksdk::DecodeStringsOver(payload, {{"combo", &combo}, {"target", &target}});
  }
  if (!combo.empty()) return combo;
  if (!target.empty()) return target;
  // May be no valid combo at all; PressCombo() then reports the error.
  return action;
}

namespace {

class RefusingInjector : public padwire::core::native::keyboard::Injector {
 public:
  padwire::Error PostKeys(const std::vector<padwire::core::native::keyboard::KeyEvent>&) override {
    return padwire::Error(kWaylandRefusal);
  }
};

}  // namespace

std::shared_ptr<padwire::core::native::keyboard::Injector> InjectorForSession(
    padwire::core::native::portal::InputBackend backend) {
  if (backend == padwire::core::native::portal::InputBackend::kPortal) {
    return std::make_shared<RefusingInjector>();
  }
  return padwire::core::native::keyboard::NewX11Injector();
}

HotkeyPlugin::HotkeyPlugin(std::shared_ptr<padwire::core::native::keyboard::Injector> injector)
    : injector_(std::move(injector)) {
  if (!injector_) {
    injector_ = InjectorForSession(padwire::core::native::portal::InputBackendOfSession());
  }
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
