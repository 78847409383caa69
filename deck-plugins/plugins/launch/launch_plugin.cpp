/*
 * Turns a deck press into an application launch by reducing the request to one target string and
 * passing it to the opener held in open_, whose error is returned as the result of the press.
 */
#include "deck-plugins/plugins/launch/launch_plugin.h"

#include "firmware/base/deadline.h"
#include "firmware/core/native/apps/apps.h"

namespace launchplugin {

std::string ChooseTarget(const std::string& action, const decksdk::RawJSON& body,
                         const decksdk::RawJSON& payload) {
  std::string path, app, target;
  // Anything that does not decode is ignored, as the plugin always did.
  decksdk::DecodeStringsOver(body, {{"path", &path}, {"app", &app}, {"target", &target}});
  // The payload is decoded into the same variables, so its target replaces the body's: body target
  // "a" with payload target "b" gives "b".
  if (path.empty() && app.empty()) {
    decksdk::DecodeStringsOver(payload, {{"path", &path}, {"app", &app}, {"target", &target}});
  }
  for (const std::string* s : {&path, &app, &target}) {
    if (!s->empty()) return *s;
  }
  return action;
}

LaunchPlugin::LaunchPlugin(Opener open) : open_(std::move(open)) {
  // Calling an empty std::function throws, so Invoke relies on open_ being filled here.
  if (!open_) {
    open_ = [](std::string_view target) {
      return padwire::core::native::apps::Open(target, padwire::Deadline::Never());
    };
  }
}

std::vector<decksdk::Button> LaunchPlugin::Catalog() {
  decksdk::Button b;
  b.id = "launch.app";
  b.title = "Launch Application";
  b.icon_key = "apps";
  b.action = "launch";
  b.plugin_id = kPluginID;
  b.editor = decksdk::EditorOpts{true, false};
  return {b};
}

padwire::Error LaunchPlugin::Invoke(const std::string& /*type*/, const std::string& action,
                                    const decksdk::RawJSON& body,
                                    const decksdk::RawJSON& payload) {
  return open_(ChooseTarget(action, body, payload));
}

}  // namespace launchplugin
