// The plugin store on disk: checking packages, and the installed plugins in the plugins
// folder with their approvals in "plugin-grants.json" beside it. Holds nothing but its
// paths: every call reads the disk afresh.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QJsonObject>
#include <QString>
#include <optional>
#include <vector>

#include "app/plugins/file_opener.h"
#include "app/plugins/installed_plugin.h"
#include "app/plugins/plugin_manifest.h"
#include "app/plugins/plugin_validation.h"
#include "firmware/base/error.h"

namespace kavora {

inline constexpr char kDisabledFile[] = ".disabled";
inline constexpr char kRuntimeErrorFile[] = ".runtime-error";
inline constexpr char kRemovedMarkerPrefix[] = ".removed-";
inline constexpr char kDisabledText[] = "disabled\n";
inline constexpr char kDependencyUnavailableText[] = "dependency unavailable\n";
inline constexpr char kRemovedText[] = "removed\n";

class PluginRepository {
 public:
  explicit PluginRepository(QString plugins_dir, FileOpener opener = XdgOpener());

  const QString& plugins_dir() const { return plugins_dir_; }
  // The plugins folder, and the support folder holding it, are real folders of this user
  // closed to others; a plugins folder that does not exist yet is fine. Every operation
  // checks this first, so nothing is ever read or written relative to an empty or odd
  // path. The error reads "The plugins folder X cannot be used: ...".
  padwire::Error CheckFolder() const;
  // CheckFolder, then a missing plugins folder is created, private.
  padwire::Error EnsureFolder() const;
  // The parent of the plugins folder joined with "plugin-grants.json".
  QString GrantsPath() const;

  // Validation, each in a background task.
  QFuture<padwire::Result<PluginValidationResult>> ValidateDeckPlugin(const QString& path) const;
  QFuture<PluginValidationResult> ValidateDeckPluginBytes(const QByteArray& bytes) const;

  // Installed plugins: built-in ones first, then by name, case-insensitively. Empty when
  // the folder cannot be used (CheckFolder says why).
  std::vector<InstalledPlugin> ListInstalledSync() const;
  QFuture<std::vector<InstalledPlugin>> ListInstalled() const;

  padwire::Error SetEnabled(const InstalledPlugin& plugin, bool enabled) const;
  padwire::Error DeletePlugin(const InstalledPlugin& plugin) const;
  padwire::Error OpenConfigFile(const InstalledPlugin& plugin) const;
  padwire::Error OpenPluginsFolder() const;

  // The approvals object; empty when the file does not exist.
  padwire::Result<QJsonObject> ReadGrants() const;
  // Writes the approvals object as compact JSON, directly (no temporary file), flushed.
  padwire::Error WriteGrants(const QJsonObject& grants) const;
  // The library's package digest of `folder` for `manifest`.
  static padwire::Result<std::string> Digest(const QString& folder, const PluginManifest& manifest);
  // The approvals entry of the manifest's id holds the folder's current digest. With no
  // `grants` the file is read.
  bool IsApproved(const QString& folder, const PluginManifest& manifest,
                  const std::optional<QJsonObject>& grants = std::nullopt) const;
  // None when the folder holds no readable plugin manifest.
  std::optional<InstalledPlugin> ReadPluginSync(const QString& folder,
                                                const QJsonObject& grants) const;
  // Writes `text` into `<folder>/.disabled`, replacing what was there.
  static padwire::Error WriteDisabled(const QString& folder, const char* text);

 private:
  // ReadGrants, failing also where the library cannot read the file.
  padwire::Result<QJsonObject> ReadGrantsAsLibrary() const;

  QString plugins_dir_;
  FileOpener opener_;
};

}  // namespace kavora
