// Installing plugin packages: the plan (every package with its dependencies, the
// contracts involved and the permissions each approval grants), the staged commit that
// swaps the new folders in all together or puts everything back, and the packages that
// ship with the app.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <vector>

#include "app/plugininstall/contract_checks.h"
#include "app/plugins/plugin_manifest.h"
#include "app/plugins/plugin_repository.h"
#include "firmware/base/error.h"
#include "firmware/plugin/manifest.h"

namespace kavora {

// A plan never grows past these, whatever a chain of packages declares. The byte limit
// holds both for what is fetched and for what the plan writes once unpacked.
inline constexpr int kMaxPlanPackages = 64;
inline constexpr int kMaxPlanDepth = 16;
inline constexpr int64_t kMaxPlanBytes = 536'870'912;
inline constexpr char kPlanTooLarge[] = "Install plan exceeds limits";

// How much of a package's own texts a dialog shows on one line.
inline constexpr qsizetype kDialogNameChars = 80;
inline constexpr qsizetype kDialogVersionChars = 40;
inline constexpr qsizetype kDialogDescriptionChars = 160;

inline constexpr char kStagePrefix[] = ".plugin-stage-";
inline constexpr char kCheckPrefix[] = ".bundle-check-";
// A replaced copy waits in the staging folder under this name followed by its id. No plugin
// id can begin with it (ids begin with a letter or a digit), so a staged plugin whose id
// begins with "backup-" is never taken for a backup.
inline constexpr char kBackupPrefix[] = ".backup-";
// The backups of earlier versions, taken for one only when the folder's manifest is the
// plugin's whose id follows the prefix.
inline constexpr char kLegacyBackupPrefix[] = "backup-";
// The packages shipped with the app, in the order they are brought up to date.
inline constexpr const auto& kBundledPluginIds = padwire::plugin::kShippedPluginIds;

struct PluginInstallPlan {
  struct Item {
    QByteArray bytes;
    PluginManifest manifest;
    // The installed copy's files differ from what its approval covered: approving this
    // plan approves files that nobody approved before.
    bool changedSinceApproval = false;
    // What unpacking it writes: the uncompressed sizes of the files it installs.
    int64_t writtenBytes = 0;
  };

  std::vector<Item> items;                     // dependencies first, the package asked for last
  ContractMap contracts;                       // the host's, then those the packages declare
  std::map<QString, QStringList> permissions;  // plugin id -> granted names, sorted

  // One block per item: "<name> (<version>)" and a "• <description>" line per permission.
  // Package texts come out as single cut lines (DisplayLine).
  QString Summary() const;
  // "<name> (<version>)", each part one cut line.
  static QString PackageLine(const PluginManifest& manifest);
  // "• <description>", one cut line.
  static QString PermissionLine(const QString& permission, const ContractMap& contracts);
  // What the whole plan writes to disk, in bytes.
  int64_t WrittenBytes() const;
  // Ids of the items whose installed copy changed since its approval, in plan order.
  QStringList ChangedSinceApproval() const;
};

// The steps of a commit, in their order, for tests that make one of them fail or end the
// process there.
enum class InstallStep {
  kUnpack,
  kCarryConfig,
  kCarryDisabled,
  kDigest,
  kWritePending,  // the approvals of both copies, before any folder moves
  kBackup,
  kInstall,
  kClearMarker,
  kWriteGrants,  // the new approvals alone, once every folder is in place
  kRemoveStage,
};

class PluginInstaller {
 public:
  // Given a plugin id, the bytes of its package, or a failure.
  using Downloader = std::function<padwire::Result<QByteArray>(const QString& id)>;
  using FaultHook = std::function<padwire::Error(InstallStep step, const QString& id)>;

  PluginInstaller(const PluginRepository& repository, AssetLoader assets = ResourceAssets());

  // Works out the whole install without touching the disk. Synchronous: run it off the UI
  // thread; `download` is called there too, one dependency after another.
  padwire::Result<PluginInstallPlan> PrepareInstall(const QByteArray& bytes,
                                                    const Downloader& download) const;

  // Writes exactly what the plan holds, or leaves the plugins folder, the removal markers
  // and the approvals file as they were. The approvals go first, each entry approving the
  // new copy and (as "previous") the copy it replaces; each folder then swaps in one
  // rename; last the entries lose "previous". Wherever a crash ends it, each plugin is its
  // old copy with its old approval or its new copy with its new one.
  padwire::Error CommitInstall(const PluginInstallPlan& plan) const;

  // Installs or updates the packages shipped with the app, approving them without asking,
  // after RecoverInterruptedInstall (whose failure does not stop it, but is given when
  // nothing else failed). Stops at the first failing package. Leftovers that could not
  // be removed are added to `named`, each once.
  padwire::Error SyncBundledPackages(QStringList* named = nullptr) const;

  // Puts back what a commit that was cut short (a crash, a failed undo) left behind: a
  // backup whose plugin folder is missing returns to its place, stale staging and check
  // folders go, and each approval still holding a "previous" one becomes the approval of
  // the copy in place (a new copy also loses its removal marker). The store's own
  // leftovers go too (PluginRepository::RemoveLeftovers). A leftover that cannot be
  // removed is skipped and added to `named`; a staging folder whose backup cannot be put
  // back stays for the next start. Every step runs; the error is the first that failed.
  // Part of SyncBundledPackages.
  padwire::Error RecoverInterruptedInstall(QStringList* named = nullptr) const;
  // The part of it that settles approvals still holding a "previous" one.
  padwire::Error SettlePendingApprovals() const;

  // Unpacks a validated package into `parent`/<id>; gives the id.
  static padwire::Result<QString> InstallZipBytesSync(const QString& parent,
                                                      const QByteArray& bytes);

  // The bytes InstallZipBytesSync writes for a package: the declared uncompressed sizes of
  // the entries it unpacks (extraction never writes more than an entry declares).
  static padwire::Result<int64_t> WrittenBytes(const QByteArray& bytes);

  // A package of an installed plugin's folder: "manifest.json", the entrypoint, the
  // listed files and the configuration file, regular files only, never through a link.
  static padwire::Result<QByteArray> PackInstalledFolder(const QString& folder);

  // min <= version < max, each bound only when not empty.
  static bool VersionFits(const QString& version, const QString& min, const QString& max);

  // Tests only: called before each step of a commit; an error fails that step.
  void SetFaultHookForTesting(FaultHook hook) { fault_hook_ = std::move(hook); }

 private:
  class Walk;

  QString SupportDir() const;
  // A backup of plugin `id` still waits in a staging folder.
  bool BackupWaits(const QString& id) const;
  padwire::Error Fault(InstallStep step, const QString& id) const;

  const PluginRepository& repository_;
  AssetLoader assets_;
  FaultHook fault_hook_;
};

}  // namespace kavora
