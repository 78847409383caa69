// The plugin store on disk: checking packages, and the installed plugins in the plugins
// folder with their approvals in "plugin-grants.json" beside it. Holds nothing but its
// paths: every call reads the disk afresh.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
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
// A deleted plugin's folder leaves the plugins folder in one rename, into a new folder of
// this name in the support folder, before it is removed: the library never sees a part of
// it, and a re-added copy finds nothing of it.
inline constexpr char kDeletePrefix[] = ".plugin-delete-";
// The temporary file of every replacing write in the plugins store.
inline constexpr char kTempSuffix[] = ".tmp";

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

  // Start-up cleanup of what an interrupted operation leaves behind: the folders of
  // deletes and the temporary files of the approvals file, the removal markers and the
  // ".disabled" files. Nothing else may run on the store meanwhile.
  padwire::Error RemoveLeftovers() const;

  // The approvals object; empty when the file does not exist.
  padwire::Result<QJsonObject> ReadGrants() const;
  // Writes the approvals object as compact JSON, directly (no temporary file), flushed.
  padwire::Error WriteGrants(const QJsonObject& grants) const;
  // The library's package digest of `folder` for `manifest`.
  static padwire::Result<std::string> Digest(const QString& folder, const PluginManifest& manifest);
  // The approvals entry of the manifest's id holds the folder's current digest (or holds
  // it as the "previous" approval of an update being committed). With no `grants` the file
  // is read.
  bool IsApproved(const QString& folder, const PluginManifest& manifest,
                  const std::optional<QJsonObject>& grants = std::nullopt) const;
  // None when the folder holds no readable plugin manifest.
  std::optional<InstalledPlugin> ReadPluginSync(const QString& folder,
                                                const QJsonObject& grants) const;
  // The permissions an approvals entry grants a package with `digest`: its own, or those
  // of its "previous" approval while an update is being committed; none when neither
  // approves that package.
  static std::optional<QStringList> ApprovedPermissions(const QJsonValue& entry,
                                                        const std::string& digest);
  // Writes `text` into `<folder>/.disabled`, replacing what was there.
  static padwire::Error WriteDisabled(const QString& folder, const char* text);

 private:
  // ReadGrants, failing also where the library cannot read the file.
  padwire::Result<QJsonObject> ReadGrantsAsLibrary() const;

  QString plugins_dir_;
  FileOpener opener_;
};

}  // namespace kavora
