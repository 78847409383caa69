// The install plan: the dependency walk, the capability checks and the permissions.
#include <QDir>
#include <QJsonObject>
#include <set>

#include "app/plugininstall/plugin_installer.h"
#include "app/plugins/contract_rules.h"
#include "app/plugins/installed_plugin.h"
#include "app/plugins/plugin_validation.h"
#include "firmware/compat/compat.h"

namespace kavora {
namespace {

using nlohmann::json;
using padwire::Error;
using padwire::Result;

// A text member of a manifest entry; absent or null gives "". Another kind is an error.
Result<QString> TextMember(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return QString();
  if (!it->is_string()) {
    return Error(std::string("Invalid manifest entry: \"") + key + "\" must be a text, not " +
                 it->type_name());
  }
  return QString::fromStdString(it->get<std::string>());
}

// An entry's "id" with its "min_version" and "max_version".
struct IdAndRange {
  // An absent member leaves its field as "", and VersionFits reads an empty bound as no bound at
  // all.
  QString id;
  QString min;
  QString max;
};

// Stops at the first member of the wrong kind. A missing id is no error here and comes back as "",
// so each caller needs a check of its own that turns an empty id down.
Result<IdAndRange> ReadIdAndRange(const json& entry) {
  IdAndRange out;
  // Each pair ties a JSON key to the address of the field it fills, so one loop body serves all
  // three.
  for (auto [key, field] : {std::pair{"id", &out.id}, std::pair{"min_version", &out.min},
                            std::pair{"max_version", &out.max}}) {
    Result<QString> text = TextMember(entry, key);
    if (!text.ok()) return text.error();
    *field = std::move(*text);
  }
  return out;
}

// An entry whose id is not a text is passed over, not reported: here it simply matches nothing.
bool HasEntryWithId(const std::vector<json>& entries, const QString& id) {
  for (const json& entry : entries) {
    Result<QString> entry_id = TextMember(entry, "id");
    if (entry_id.ok() && *entry_id == id) return true;
  }
  return false;
}

// Checks each "uses" entry of one package against the contracts of the whole plan, so
// PrepareInstall must have put in those of every walked package first. An empty Error means
// success.
Error CheckUses(const PluginManifest& manifest, const ContractMap& contracts) {
  for (const json& use : manifest.uses) {
    Result<IdAndRange> read = ReadIdAndRange(use);
    if (!read.ok()) return read.error();
    const QString* id = &read->id;
    const QString* min = &read->min;
    const QString* max = &read->max;
    const Error unavailable("Capability unavailable or incompatible: " + id->toStdString());
    const json* contract = contracts.Find(id->toStdString());
    if (!contract) return unavailable;
    Result<QString> version = TextMember(*contract, "version");
    if (!version.ok()) return version.error();
    // The range comes from the package that uses the capability, the version from the contract
    // that offers it.
    if (!PluginInstaller::VersionFits(*version, *min, *max)) return unavailable;
    // PrepareInstall refuses "core." ids declared by packages, so these can only be the host's and
    // have no provider to depend on.
    if (id->startsWith("core.")) continue;
    Result<QString> provider = TextMember(use, "provider");
    if (!provider.ok()) return provider.error();
    // The added dot keeps the match to whole id parts: provider "com.a" fits "com.a.read" but not
    // "com.ab.read". The provider must also be among the package's own dependencies; getting it
    // through another package is not enough.
    if (provider->isEmpty() || !id->startsWith(*provider + ".") ||
        !HasEntryWithId(manifest.dependencies, *provider)) {
      return Error("Capability " + id->toStdString() + " requires an explicit provider dependency");
    }
  }
  return Error();
}

// The kind is tested before the key, so a contract whose member is not an object counts as not
// having it. ExpandPermissions relies on this before it calls at().
bool HasKey(const json& contract, const char* member, const std::string& key) {
  auto it = contract.find(member);
  return it != contract.end() && it->is_object() && it->contains(key);
}

// Turns the names a manifest asks for into the names an approval grants. A group name is replaced
// by its members, a plain permission stays as it is, and a name no contract knows fails the plan.
Result<QStringList> ExpandPermissions(const PluginManifest& manifest,
                                      const ContractMap& contracts) {
  // The set drops names reached twice, say directly and through a group, and gives the sorted
  // order the plan promises.
  std::set<QString> granted;
  for (const QString& name : manifest.permissions) {
    const std::string n = name.toStdString();
    const json* group = nullptr;
    bool declared = false;
    for (const auto& [id, contract] : contracts.entries()) {
      bool in_permissions = HasKey(contract, "permissions", n);
      bool in_groups = HasKey(contract, "groups", n);
      if (!in_permissions && !in_groups) continue;
      QString contract_id = QString::fromStdString(id);
      // Every contract that knows the name must be declared by the package, as its own capability
      // or in "uses". Declaring one of two such contracts still ends in an error.
      if (!HasEntryWithId(manifest.capabilities, contract_id) &&
          !HasEntryWithId(manifest.uses, contract_id)) {
        return Error("Declare a compatible uses entry for " + id);
      }
      declared = declared || in_permissions;
      if (in_groups) group = &contract.at("groups").at(n);
    }
    // A group wins over a permission of the same name: the name itself is then granted only if the
    // group lists it. Members go in as written and are not expanded again.
    if (group) {
      if (!group->is_array()) return Error("Invalid capability permission group");
      for (const json& member : *group) {
        if (!member.is_string()) return Error("Invalid capability permission group");
        granted.insert(QString::fromStdString(member.get<std::string>()));
      }
    } else if (declared) {
      granted.insert(name);
    } else {
      return Error("Unknown permission: " + n);
    }
  }
  return QStringList(granted.begin(), granted.end());
}

}  // namespace

// The state of one dependency walk.
class PluginInstaller::Walk {
 public:
  // The installer and the downloader are kept by reference and must outlive the walk; the
  // installed list is owned.
  Walk(const PluginInstaller& installer, const Downloader& download,
       std::vector<InstalledPlugin> installed)
      : installer_(installer), download_(download), installed_(std::move(installed)) {}

  // Walks depth first: checks one package, visits its dependencies, then records it, so
  // dependencies come out before what needs them. With skip_install the package is an installed
  // copy, which is checked and recorded but never becomes an item.
  Error Visit(const QByteArray& bytes, const std::optional<QString>& expected, const QString& min,
              const QString& max, bool skip_install, int depth) {
    // A chain of packages could otherwise make the walk fetch without end.
    total_bytes_ += bytes.size();
    // Counted before the package is known to be new, so one reached by two paths counts twice, as
    // do the bytes of repacked installed copies. The 64th package passes and the 65th fails; the
    // root has depth 0, so a chain may hold 17 packages.
    if (++packages_ > kMaxPlanPackages || depth > kMaxPlanDepth || total_bytes_ > kMaxPlanBytes) {
      return Error(kPlanTooLarge);
    }
    PluginValidationResult validation = ValidatePackageBytes(bytes);
    if (!validation.ok || !validation.manifest) {
      return Error(validation.errors.join(' ').toStdString());
    }
    const PluginManifest& manifest = *validation.manifest;
    const std::string id = manifest.id.toStdString();
    // Only the root package comes without an expected id. A dependency must carry the id it was
    // asked for, whatever its source returned.
    if (expected && manifest.id != *expected) return Error("Dependency package identity mismatch");
    // A shipped plugin's id is the app's own: only the app's package of it installs.
    if (std::optional<QString> asset = BundledAssetFor(manifest.id); asset && !skip_install) {
      Result<QByteArray> shipped = installer_.assets_(*asset);
      if (!shipped.ok() || *shipped != bytes) {
        return Error("Plugin id \"" + id + "\" is reserved for the plugin that ships with " +
                     "Kavora PC.");
      }
    }
    if (!VersionFits(manifest.version, min, max)) return Error("Incompatible version for " + id);
    // An id stays in visiting_ while its dependencies are walked, so meeting it again means it
    // needs itself: A needs B, B needs A. It is not in known_ yet, so the lookup below would miss
    // this.
    if (visiting_.contains(manifest.id)) return Error("Plugin dependency cycle at " + id);
    // Two packages may share a dependency. The version recorded first stays and must fit the later
    // range too: with 1.5.0 recorded, a later minimum of 2.0.0 is a conflict, and no other version
    // is tried.
    if (auto known = known_.find(manifest.id); known != known_.end()) {
      if (!VersionFits(known->second.version, min, max)) {
        return Error("Conflicting dependency versions");
      }
      return Error();
    }
    visiting_.insert(manifest.id);
    for (const json& dependency : manifest.dependencies) {
      Result<IdAndRange> read = ReadIdAndRange(dependency);
      if (!read.ok()) return read.error();
      const QString* dep_id = &read->id;
      const QString* dep_min = &read->min;
      const QString* dep_max = &read->max;
      // Checked before the id names an asset or goes into a download request.
      if (!IsSafePluginId(*dep_id)) {
        return Error("Plugin id \"" + dep_id->toStdString() +
                     "\" is invalid (use reverse-DNS without path separators).");
      }
      // An installed copy serves only if it is enabled, approved, of API version 2 and in range.
      // Otherwise the dependency is taken from the app's assets or downloaded, and becomes an item
      // to install.
      const InstalledPlugin* fitting = nullptr;
      for (const InstalledPlugin& plugin : installed_) {
        if (plugin.id == *dep_id && plugin.enabled && plugin.approved && plugin.api_version == 2 &&
            VersionFits(plugin.version, *dep_min, *dep_max)) {
          fitting = &plugin;
          break;
        }
      }
      Result<QByteArray> dep_bytes = QByteArray();
      if (fitting) {
        // Repacking the folder lets an installed copy go through the same validation and
        // dependency walk as a fetched package.
        dep_bytes = PackInstalledFolder(fitting->path);
      } else if (std::optional<QString> asset = BundledAssetFor(*dep_id)) {
        dep_bytes = installer_.assets_(*asset);
      } else {
        dep_bytes = download_(*dep_id);
      }
      if (!dep_bytes.ok()) return dep_bytes.error();
      // The dependency's own range goes along, so Visit tests the version really received, not the
      // one hoped for.
      if (Error e = Visit(*dep_bytes, *dep_id, *dep_min, *dep_max, fitting != nullptr, depth + 1)) {
        return e;
      }
    }
    // Reached only once all dependencies succeeded. An error returns earlier and leaves the id in
    // visiting_, so a walk that failed must not be used again.
    visiting_.erase(manifest.id);
    known_.emplace(manifest.id, manifest);
    finished_.push_back(manifest);
    if (!skip_install) {
      // The limit is on what lands on disk: a few small downloads can expand to gigabytes.
      Result<int64_t> written = WrittenBytes(bytes);
      if (!written.ok()) return written.error();
      written_bytes_ += *written;
      // The sum runs over all items so far, not one package. The shift turns bytes into MiB:
      // 536,870,912 >> 20 is 512.
      if (written_bytes_ > kMaxPlanBytes) {
        return Error(std::string(kPlanTooLarge) + ": it would write more than " +
                     std::to_string(kMaxPlanBytes >> 20) + " MiB");
      }
      items_.push_back(PluginInstallPlan::Item{bytes, manifest, false, *written});
    }
    return Error();
  }

  // Not const, because PrepareInstall sets a flag on the items and then moves them out.
  std::vector<PluginInstallPlan::Item>& items() { return items_; }
  const std::vector<PluginManifest>& finished() const { return finished_; }
  const std::vector<InstalledPlugin>& installed() const { return installed_; }

 private:
  const PluginInstaller& installer_;
  const Downloader& download_;
  // Never changed during the walk, so the pointer Visit holds to a fitting entry stays valid
  // through the recursion.
  const std::vector<InstalledPlugin> installed_;
  std::vector<PluginInstallPlan::Item> items_;
  std::vector<PluginManifest> finished_;
  std::set<QString> visiting_;
  std::map<QString, PluginManifest> known_;
  int packages_ = 0;
  int64_t total_bytes_ = 0;
  int64_t written_bytes_ = 0;
};

PluginInstaller::PluginInstaller(const PluginRepository& repository, AssetLoader assets)
    : repository_(repository), assets_(std::move(assets)) {}

bool PluginInstaller::VersionFits(const QString& version, const QString& min, const QString& max) {
  return padwire::compat::InRange(version.toStdString(), min.toStdString(), max.toStdString());
}

// Runs in fixed stages: walk the packages, gather the contracts, then check uses and permissions
// for each item. Any error drops the whole plan, so a caller never gets part of one.
Result<PluginInstallPlan> PluginInstaller::PrepareInstall(const QByteArray& bytes,
                                                          const Downloader& download) const {
  // An unusable folder lists as empty: a plan built on that would reinstall everything.
  if (Error e = repository_.CheckFolder()) return e;
  Walk walk(*this, download, repository_.ListInstalledSync());
  if (Error e = walk.Visit(bytes, std::nullopt, QString(), QString(), false, 0)) return e;

  PluginInstallPlan plan;
  Result<ContractMap> host = LoadHostContracts(assets_);
  if (!host.ok()) return host.error();
  plan.contracts = std::move(*host);
  // Goes over finished(), not items(), since a new package may use a capability of a dependency
  // that is already installed.
  for (const PluginManifest& manifest : walk.finished()) {
    for (const json& capability : manifest.capabilities) {
      Result<QString> id = TextMember(capability, "id");
      if (!id.ok()) return id.error();
      // A package may only declare ids below its own: "com.a" can own "com.a.read" but not
      // "com.b.read". The Contains test also catches an id declared twice within one package.
      if (id->startsWith("core.") || !id->startsWith(manifest.id + ".") ||
          plan.contracts.Contains(id->toStdString())) {
        return Error("Invalid or duplicate capability owner: " + id->toStdString());
      }
      if (Error e = ValidateContract(capability)) return e;
      plan.contracts.Put(id->toStdString(), capability);
    }
  }
  // A failed read does not stop the plan; it only means that no item gets marked as changed.
  Result<QJsonObject> grants = repository_.ReadGrants();
  for (PluginInstallPlan::Item& item : walk.items()) {
    if (Error e = CheckUses(item.manifest, plan.contracts)) return e;
    Result<QStringList> granted = ExpandPermissions(item.manifest, plan.contracts);
    if (!granted.ok()) return granted.error();
    plan.permissions[item.manifest.id] = std::move(*granted);
    // An approval on record that no longer matches the installed files.
    const QString folder = QDir(repository_.plugins_dir()).filePath(item.manifest.id);
    for (const InstalledPlugin& plugin : walk.installed()) {
      // Compares cleaned paths, so that only the copy in the folder named after the id counts, not
      // one with the same id in another folder. Without a recorded grant, an unapproved copy is
      // not marked as changed.
      if (QDir::cleanPath(plugin.path) == QDir::cleanPath(folder) && grants.ok() &&
          grants->value(item.manifest.id).isObject() && !plugin.approved) {
        item.changedSinceApproval = true;
      }
    }
  }
  // Must follow the loop above, which still writes to the walk's items; the move leaves nothing
  // there to rely on.
  plan.items = std::move(walk.items());
  return plan;
}

QString PluginInstallPlan::PackageLine(const PluginManifest& manifest) {
  return DisplayLine(manifest.name, kDialogNameChars) + " (" +
         DisplayLine(manifest.version, kDialogVersionChars) + ")";
}

QString PluginInstallPlan::PermissionLine(const QString& permission, const ContractMap& contracts) {
  // A plugin's own contract words its descriptions: they are package text as well.
  return QStringLiteral("• ") +
         DisplayLine(PermissionDescription(permission, contracts), kDialogDescriptionChars);
}

QString PluginInstallPlan::Summary() const {
  QStringList blocks;
  for (const Item& item : items) {
    QStringList lines;
    auto granted = permissions.find(item.manifest.id);
    if (granted != permissions.end()) {
      for (const QString& name : granted->second) lines << PermissionLine(name, contracts);
    }
    // An item without permissions still gets its block: the package line followed by an empty
    // line.
    blocks << PackageLine(item.manifest) + "\n" + lines.join('\n');
  }
  return blocks.join(QStringLiteral("\n\n"));
}

int64_t PluginInstallPlan::WrittenBytes() const {
  int64_t total = 0;
  for (const Item& item : items) total += item.writtenBytes;
  return total;
}

QStringList PluginInstallPlan::ChangedSinceApproval() const {
  QStringList ids;
  for (const Item& item : items) {
    if (item.changedSinceApproval) ids << item.manifest.id;
  }
  return ids;
}

}  // namespace kavora
