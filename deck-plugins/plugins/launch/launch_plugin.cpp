#include "deck-plugins/plugins/launch/launch_plugin.h"

#include <optional>

#include "firmware/base/deadline.h"
#include "firmware/base/json.h"
#include "firmware/core/native/apps/apps.h"

namespace launchplugin {
namespace {

// Copies the string members present in `raw` over the fields; anything that does not
// decode is ignored, as the plugin always did.
void DecodeOver(const decksdk::RawJSON& raw, std::string* path, std::string* app,
                std::string* target) {
  if (raw.empty()) return;
  auto j = padwire::ParseJsonOrDiscarded(raw);
  if (j.is_discarded() || !j.is_object()) return;
  for (auto [key, field] :
       {std::pair{"path", path}, std::pair{"app", app}, std::pair{"target", target}}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) *field = it->get<std::string>();
  }
}

}  // namespace

std::string ChooseTarget(const std::string& action, const decksdk::RawJSON& body,
                         const decksdk::RawJSON& payload) {
  std::string path, app, target;
  DecodeOver(body, &path, &app, &target);
  if (path.empty() && app.empty()) DecodeOver(payload, &path, &app, &target);
  for (const std::string* s : {&path, &app, &target}) {
    if (!s->empty()) return *s;
  }
  return action;
}

LaunchPlugin::LaunchPlugin(Opener open) : open_(std::move(open)) {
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
