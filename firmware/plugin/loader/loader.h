// Turns the plugins folder into running plugin processes: manifest and approval checks,
// plugin contracts, dependency order, permission checks, and ".runtime-error" files.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "firmware/base/error.h"
#include "firmware/capability/gateway.h"
#include "firmware/plugin/plugin.h"

namespace padwire::plugin::loader {

inline constexpr char kRuntimeErrorFile[] = ".runtime-error";
inline constexpr char kDisabledFile[] = ".disabled";
inline constexpr char kUpdateRequired[] =
    "Update required: plugin API version 2 and required permissions must be declared.";
inline constexpr char kApprovalRequired[] =
    "Approval required: package permissions are not approved, or package files changed.";
inline constexpr char kUnavailable[] =
    "Required plugin or capability unavailable, incompatible, or cyclic.";
// A capability id inside the namespace of a loaded plugin with a longer id ("com.kavora"
// declaring "com.kavora.launch.run" beside "com.kavora.launch"); capability id, owner id.
inline constexpr char kCapabilityOwnedBy[] = "capability %s belongs to plugin %s";

struct LoaderOptions {
  SidecarOptions sidecar;
  // Reads a plugin folder's "manifest.json" (ReadManifestText when empty). Tests stand in
  // a file that changes between reads.
  std::function<Result<std::string>(const std::string& folder)> read_manifest;
};

// Starts every approved plugin whose requirements can be met, in dependency order. Only
// an unreadable plugins folder or approvals file fails the call; every other failure is
// written to that plugin's ".runtime-error".
Result<std::vector<std::shared_ptr<Sidecar>>> ScanAndLoadAuthorized(
    const std::string& plugins_dir, bool debug, std::shared_ptr<capability::Gateway> gateway,
    const LoaderOptions& options = {});

struct PluginCheck {
  std::string id;
  std::string entrypoint;
  std::string resolved;
  bool ok = false;
  std::string error;

  nlohmann::ordered_json ToJson() const;
};

// Read-only check of every installed plugin's manifest and entrypoint, in name order.
std::vector<PluginCheck> CheckInstalled(const std::string& plugins_dir);

}  // namespace padwire::plugin::loader
