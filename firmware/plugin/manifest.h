// The records plugins and the host exchange about themselves: the plugin manifest
// ("manifest.json"), the deck button description, the catalog entry and the routed
// message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/base/error.h"
#include "firmware/capability/contract.h"

namespace padwire::plugin {

inline constexpr char kManifestFileName[] = "manifest.json";
// A manifest is small; anything larger is refused before parsing.
inline constexpr size_t kMaxManifestBytes = 1u << 20;

struct PluginDependency {
  std::string id;
  std::string min_version;  // empty: no lower bound
  std::string max_version;  // empty: no upper bound
};

struct CapabilityRequirement {
  std::string id;
  std::string provider;  // plugin id of the providing plugin
  std::string min_version;
  std::string max_version;
};

struct Manifest {
  int64_t api_version = 0;
  std::vector<std::string> permissions;
  bool permissions_present = false;  // absent or null fails the loader's check
  std::vector<PluginDependency> dependencies;
  std::vector<capability::Contract> capabilities;
  std::vector<CapabilityRequirement> uses;
  std::string id;
  std::string name;
  std::string mode;
  std::vector<std::string> types;
  std::string entrypoint;
  std::string version;
  bool builtin = false;
  std::optional<bool> ack;  // absent or null: the host waits for answers
  std::vector<std::string> files;
  std::string config;
  std::string poll_tier;

  // False only when the manifest says "ack": false.
  bool WantsAck() const { return ack.value_or(true); }
};

// Parses "manifest.json". A key holding the wrong kind of value fails the parse;
// unknown keys are ignored.
Result<Manifest> ParseManifest(const std::string& text);
nlohmann::ordered_json ManifestToJson(const Manifest& m);

// Reads "<plugin_dir>/manifest.json" only when it is a regular file (never through a
// link) of at most 1 MiB, and parses it.
Result<std::string> ReadManifestText(const std::string& plugin_dir);

// Plugin ids name folders and gateway owners: a letter or digit first, then letters,
// digits, ".", "_" or "-", never "..", and never the built-in owner "core".
bool IsValidPluginId(const std::string& id);

// The ids of the plugins that ship with the desktop app. Only these may present
// themselves as built in: a manifest's "builtin" is honoured for nothing else.
inline constexpr const char* kShippedPluginIds[] = {"com.kavora.hotkey", "com.kavora.launch"};
bool IsShippedPluginId(const std::string& id);

struct EditorOpts {
  bool tap = false;
  bool toggle = false;
};

struct ButtonSpec {
  std::string id;
  std::string title;
  std::string icon_key;
  int64_t columns = 0;
  int64_t rows = 0;
  std::string action;
  std::string plugin_id;
  std::optional<EditorOpts> editor;
  std::string component_id;

  bool operator==(const ButtonSpec& o) const {
    return ToJson() == o.ToJson();
  }
  nlohmann::ordered_json ToJson() const;
  static Result<ButtonSpec> FromJson(const nlohmann::json& j);
};

struct CatalogEntry {
  std::string plugin_id;
  std::string name;
  std::string version;  // left out when empty
  std::string mode;     // "targeted" or "omni"
  bool builtin = false;
  std::vector<ButtonSpec> buttons;

  nlohmann::ordered_json ToJson() const;
};

// A message routed to a plugin; body and payload are raw JSON texts (possibly empty).
struct Invoke {
  std::string type;
  std::string plugin_id;
  std::string action;
  std::string request_id;
  std::string body;
  std::string payload;
};

inline constexpr char kModeOmni[] = "omni";
inline constexpr char kModeTargeted[] = "targeted";

}  // namespace padwire::plugin
