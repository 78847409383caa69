// Puts deck-plugin packages into a plugins folder and approves them the way the desktop
// app does (unpacked folder named after the plugin id, "plugin-grants.json" beside the
// folder holding the package digest and the manifest's permissions), so the simulator,
// the demonstration and the end-to-end tests can run the bridge with real plugins.
#pragma once

#include <string>
#include <vector>

#include "firmware/base/error.h"

namespace padwire::phonesim {

struct InstalledPlugin {
  std::string id;
  std::string folder;  // <plugins>/<id>
  std::string entrypoint;
  std::string digest;
  std::vector<std::string> permissions;  // as the manifest asks for them
};

// Largest single file taken from a package; plugin programs are a few MiB.
inline constexpr size_t kMaxPackageFileBytes = 256u << 20;

// Unpacks a ".deckPlugin" zip (manifest.json at its root) into <plugins_dir>/<id>,
// replacing an earlier copy. Entries must be plain files or folders at safe relative
// paths; the manifest's id must be a valid plugin id and its entrypoint must be in the
// package. Every file except "manifest.json" and the configuration file is made
// executable, as the app does.
Result<InstalledPlugin> InstallPackage(const std::string& package_path,
                                       const std::string& plugins_dir);

// Copies an unpacked plugin (a folder holding manifest.json and its files, or a
// manifest plus the built program from elsewhere) into <plugins_dir>/<id>.
Result<InstalledPlugin> InstallFiles(const std::string& manifest_path,
                                     const std::string& program_path,
                                     const std::string& plugins_dir);

// Records the approvals in "plugin-grants.json" beside the plugins folder, keeping
// other plugins' entries.
Error ApprovePlugins(const std::string& plugins_dir, const std::vector<InstalledPlugin>& plugins);

}  // namespace padwire::phonesim
