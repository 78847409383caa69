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
#include <functional>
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
// A leftover of the store's own that could not be removed is set aside under this name in
// the support folder, once named to the user; later starts remove it quietly when they can.
inline constexpr char kLeftoverPrefix[] = ".plugin-leftover-";

// The store's own operations on its folders, each like its system call (0, or -1 with
// errno). Tests replace them to see what a file system without RENAME_EXCHANGE, or a
// removal that fails, does to a commit or a recovery.
struct StoreFileOps {
  std::function<int(const std::string& path, bool folder)> remove;  // unlink or rmdir
  std::function<int(const std::string& from, const std::string& to)> rename;
  // Swaps two folders in one step.
  std::function<int(const std::string& a, const std::string& b)> exchange;
};
// The process's operations.
StoreFileOps& StoreFiles();

// Removes a folder of the store's own with everything in it. Each folder is made writable
// first: a plugin runs in its own folder and may leave read-only ones there. Links are
// removed, never followed. Goes on past what it cannot remove; the error names the first.
padwire::Error RemoveOwnTree(const QString& path);

// Where a plugin's removal stands, for tests that end the process there.
enum class DeleteStep { kRevoke, kMarker, kMoveOut, kRemove };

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
  // deletes, what an earlier version's interrupted delete left in the plugins folder (a
  // ".disabled" without a manifest), and the temporary files of the approvals file, the
  // removal markers and the ".disabled" files. What cannot be removed is skipped (see
  // DropLeftover); only an unusable plugins folder fails it. Nothing else may run on the
  // store meanwhile.
  padwire::Error RemoveLeftovers(QStringList* named = nullptr) const;
  // Removes a folder of the store's own. One that cannot be removed is logged and set aside
  // (kLeftoverPrefix), and its new path is added to `named`, to be named to the user once.
  void DropLeftover(const QString& path, QStringList* named) const;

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

  // Tests only: called before each step of a delete.
  void SetDeleteHookForTesting(std::function<void(DeleteStep)> hook) {
    delete_hook_ = std::move(hook);
  }

 private:
  // ReadGrants, failing also where the library cannot read the file.
  padwire::Result<QJsonObject> ReadGrantsAsLibrary() const;

  QString SupportDir() const;
  // Moves a folder out of the plugins folder in one rename, into a new delete folder
  // (kDeletePrefix) in the support folder; gives that delete folder.
  padwire::Result<QString> MoveOut(const QString& folder) const;

  QString plugins_dir_;
  FileOpener opener_;
  std::function<void(DeleteStep)> delete_hook_;
};

}  // namespace kavora
