// The plugin operations that reach past one plugin: its dependents and its approval.
#pragma once

#include <QString>
#include <vector>

#include "app/plugins/installed_plugin.h"
#include "app/plugins/plugin_repository.h"
#include "firmware/base/error.h"

namespace kavora {

class CapabilityPlugins {
 public:
  explicit CapabilityPlugins(const PluginRepository& repository) : repository_(repository) {}

  // Every installed plugin that depends on `id`, directly or through others, in listing
  // order.
  std::vector<InstalledPlugin> Dependents(const QString& id) const;
  // Marks each dependent of `id` "dependency unavailable".
  padwire::Error DisableDependents(const QString& id) const;
  // Removes the plugin's approval, disables its dependents and the plugin itself.
  padwire::Error Revoke(const InstalledPlugin& plugin) const;

 private:
  const PluginRepository& repository_;
};

}  // namespace kavora
