// The deck button a plugin lists in its catalog.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace decksdk {

struct EditorOpts {
  bool tap = false;
  bool toggle = false;
};

struct Button {
  std::string id;
  std::string title;
  std::string icon_key;
  int columns = 0;
  int rows = 0;
  std::string action;
  std::string plugin_id;
  std::optional<EditorOpts> editor;
  // Form 2 only; form 1 never writes it.
  std::string component_id;
};

// Keys in protocol order, optional ones left out when empty, zero or false.
nlohmann::ordered_json ButtonJSON(const Button& b, bool with_component_id);

}  // namespace decksdk
