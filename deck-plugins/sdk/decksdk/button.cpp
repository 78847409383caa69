/*
 * Turns one Button into ordered JSON for catalog replies, with the insertion order here as the key
 * order.
 */
#include "deck-plugins/sdk/decksdk/button.h"

namespace decksdk {

nlohmann::ordered_json ButtonJSON(const Button& b, bool with_component_id) {
  nlohmann::ordered_json j;
  j["id"] = b.id;
  j["title"] = b.title;
  if (!b.icon_key.empty()) j["icon_key"] = b.icon_key;
  if (b.columns != 0) j["columns"] = b.columns;
  if (b.rows != 0) j["rows"] = b.rows;
  j["action"] = b.action;
  j["plugin_id"] = b.plugin_id;
  if (b.editor) {
    // Starts as an explicit object so that an editor with both flags false gives {} and not null.
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    if (b.editor->tap) e["tap"] = true;
    if (b.editor->toggle) e["toggle"] = true;
    j["editor"] = e;
  }
  if (with_component_id && !b.component_id.empty()) j["component_id"] = b.component_id;
  return j;
}

}  // namespace decksdk
