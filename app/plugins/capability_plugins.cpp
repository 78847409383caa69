/*
 * Works out which installed plugins lean on a given one and switches them off when it loses its
 * approval. Revoking chains the steps: grants are rewritten, dependents disabled, then the plugin
 * itself, stopping at the first error with earlier steps kept.
 */
#include "app/plugins/capability_plugins.h"

#include <QDir>
#include <QSet>

namespace kavora {

std::vector<InstalledPlugin> CapabilityPlugins::Dependents(const QString& id) const {
  const std::vector<InstalledPlugin> installed = repository_.ListInstalledSync();
  QSet<QString> affected = {id};
  // Repeats until a pass adds nothing, since listing order need not follow dependency order. With
  // C needing B, B needing A, listed C, B, A: pass one adds B, pass two C, pass three ends.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : installed) {
      if (affected.contains(p.id)) continue;
      for (const auto& dependency : p.dependencies) {
        auto dep_id = dependency.find("id");
        if (dep_id != dependency.end() && dep_id->is_string() &&
            affected.contains(QString::fromStdString(dep_id->get<std::string>()))) {
          affected.insert(p.id);
          grew = true;
          break;
        }
      }
    }
  }
  std::vector<InstalledPlugin> out;
  for (const auto& p : installed) {
    // A dependency cycle can lead back to `id`, which must not count as its own dependent.
    if (p.id != id && affected.contains(p.id)) out.push_back(p);
  }
  return out;
}

padwire::Error CapabilityPlugins::DisableDependents(const QString& id) const {
  for (const auto& p : Dependents(id)) {
    if (auto e = PluginRepository::WriteDisabled(p.path, kDependencyUnavailableText)) return e;
  }
  return padwire::Error();
}

padwire::Error CapabilityPlugins::Revoke(const InstalledPlugin& plugin) const {
  auto grants = repository_.ReadGrants();
  if (!grants.ok()) return grants.error();
  grants->remove(plugin.id);
  if (auto e = repository_.WriteGrants(*grants)) return e;
  if (auto e = DisableDependents(plugin.id)) return e;
  if (QDir(plugin.path).exists()) {
    return PluginRepository::WriteDisabled(plugin.path, kDisabledText);
  }
  return padwire::Error();
}

}  // namespace kavora
