/*
 * Offers one button and turns its press into a single launch request to the host, picking the
 * target from the body, the payload or the action name.
 */
#include "plugin-sdk/deck-plugins/plugins/launch/launch_plugin.h"

namespace decksdk::launch {

namespace apps = padwire::capabilities::apps;

void LaunchPlugin::Init(Host& host) { client_.emplace(host); }

std::vector<Button> LaunchPlugin::Catalog() {
  Button b;
  b.id = "launch.app";
  b.title = "Launch Application";
  b.icon_key = "apps";
  b.action = "launch";
  b.plugin_id = kPluginId;
  b.editor = EditorOpts{.tap = true, .toggle = false};
  return {b};
}

Status LaunchPlugin::Invoke(const std::string& /*type*/, const std::string& action,
                            const std::string& body, const std::string& payload) {
  std::string path, app, target;
  MergeTextFields(body, {{"path", &path}, {"app", &app}, {"target", &target}});
  // A target in the body does not stop the payload from being read, so a payload path or app wins
  // over it.
  if (path.empty() && app.empty()) {
    MergeTextFields(payload, {{"path", &path}, {"app", &app}, {"target", &target}});
  }
  // Path beats app, app beats target, and the action is the last resort.
  std::string chosen = !path.empty() ? path : !app.empty() ? app : !target.empty() ? target : action;
  if (!client_) return CapabilityError::Plain("plugin not initialised");
  // No limit of its own: the SDK bounds every host call.
  auto r = client_->Launch(Deadline(), apps::Launch{.target = chosen});
  return r.status();
}

}  // namespace decksdk::launch
