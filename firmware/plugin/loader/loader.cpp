/*
 * Finds plugin folders, decides which may run and starts them in dependency order.
 * ScanAndLoadAuthorized lists the folders, turns those with a valid manifest and a matching
 * approval into Candidates, and lets ClaimNamespaces drop the ones that reach into another's
 * namespace. What remains registers its contracts with the shared gateway first; then repeated
 * passes grant permissions, start the process and attach its capabilities once a plugin's
 * requirements are met. CheckInstalled shares the listing step but starts nothing and writes no
 * files.
 */
#include "firmware/plugin/loader/loader.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "firmware/base/atomic_file.h"
#include "firmware/compat/compat.h"

namespace padwire::plugin::loader {
namespace {

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

struct ListResult {
  std::vector<DirEntry> entries;
  int err = 0;
  std::string text;
};

ListResult ListDir(const std::string& dir) {
  ListResult out;
  // c_str() would end at the NUL, and another folder than the one named would be opened.
  if (dir.find('\0') != std::string::npos) {
    out.err = EINVAL;
    out.text = "path contains a NUL byte";
    return out;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    out.err = errno;
    out.text = Sprintf("open %s: %s", dir.c_str(), ErrnoText(errno).c_str());
    return out;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are not followed: a linked folder is not a plugin folder.
    bool is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.entries.push_back({std::move(name), is_dir});
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the start order and the rows of CheckInstalled
  // repeatable.
  std::sort(out.entries.begin(), out.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// lstat sees a link itself, so a ".disabled" link counts even when its target is missing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Written through a temporary file and a rename, so a link planted under the name is
// replaced rather than followed. Failures are ignored: the text is only a hint.
void WriteRuntimeError(const std::string& folder, const std::string& text) {
  (void)WriteFileAtomic(folder + "/" + kRuntimeErrorFile, text);
}

void ClearRuntimeError(const std::string& folder) {
  ::unlink((folder + "/" + kRuntimeErrorFile).c_str());
}

struct Candidate {
  Manifest manifest;
  std::string folder;
  std::vector<std::string> approved;  // the permissions approved for the package on disk
};

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// A capability id belongs to the candidate with the longest id it extends, so
// "com.kavora" cannot take "com.kavora.launch.run" from "com.kavora.launch" by loading
// first. A candidate declaring a capability that a longer id claims is refused as a whole.
// Ids outside the declaring plugin's own namespace are left to the gateway, which refuses
// them.
std::vector<Candidate> ClaimNamespaces(std::vector<Candidate> candidates) {
  // Runs parallel to candidates; an empty text means no conflict. The first pass just compares and
  // the second moves, so a refused candidate still counts as owner for the others and the result
  // does not depend on their order.
  std::vector<std::string> conflicts(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& id = candidates[i].manifest.id;
    for (const auto& contract : candidates[i].manifest.capabilities) {
      if (!StartsWith(contract.id, id + ".")) continue;
      const std::string* owner = &id;
      for (const auto& other : candidates) {
        const std::string& other_id = other.manifest.id;
        // For "com.kavora.launch.run" declared by "com.kavora", the id "com.kavora.launch" has 17
        // characters against 10 and fits with its dot, so it becomes the owner. The dot keeps
        // "com.kav" from matching "com.kavora.x".
        if (other_id.size() > owner->size() && StartsWith(contract.id, other_id + ".")) {
          owner = &other_id;
        }
      }
      if (owner != &id) {
        conflicts[i] = Sprintf(kCapabilityOwnedBy, contract.id.c_str(), owner->c_str());
        break;
      }
    }
  }
  std::vector<Candidate> kept;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (conflicts[i].empty()) {
      kept.push_back(std::move(candidates[i]));
    } else {
      WriteRuntimeError(candidates[i].folder, conflicts[i]);
    }
  }
  return kept;
}

}  // namespace

nlohmann::ordered_json PluginCheck::ToJson() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["entrypoint"] = entrypoint;
  if (!resolved.empty()) j["resolved"] = resolved;
  j["ok"] = ok;
  if (!error.empty()) j["error"] = error;
  return j;
}

Result<std::vector<std::shared_ptr<Sidecar>>> ScanAndLoadAuthorized(
    const std::string& plugins_dir, bool debug, std::shared_ptr<capability::Gateway> gateway,
    const LoaderOptions& options) {
  std::vector<std::shared_ptr<Sidecar>> started;
  ListResult listing = ListDir(plugins_dir);
  if (listing.err == ENOENT) return started;
  if (listing.err != 0) return Error(listing.text);
  auto approvals = ReadApprovals(plugins_dir);
  if (!approvals.ok()) return approvals.error();

  std::vector<Candidate> candidates;
  for (const auto& entry : listing.entries) {
    if (!entry.is_dir) continue;
    const std::string folder = plugins_dir + "/" + entry.name;
    // A disabled folder is passed over before its manifest is read, and an earlier error file in
    // it stays.
    if (Exists(folder + "/" + kDisabledFile)) continue;
    auto text = options.read_manifest ? options.read_manifest(folder) : ReadManifestText(folder);
    if (!text.ok()) continue;
    auto manifest = ParseManifest(*text);
    // The id must equal the folder name, so two folders cannot bring in the same id. The test for
    // a parsed manifest comes first because the others dereference it.
    if (!manifest.ok() || manifest->id != entry.name || !IsValidPluginId(manifest->id) ||
        manifest->api_version != 2 || !manifest->permissions_present) {
      WriteRuntimeError(folder, kUpdateRequired);
      continue;
    }
    // The very bytes that were parsed: a second read could see another manifest.
    auto digest =
        PackageDigest(folder, manifest->entrypoint, manifest->config, manifest->files, *text);
    auto approval = approvals->find(manifest->id);
    // Null when the digest fails, no approval entry exists or none fits this digest. An approved
    // but empty permission list is not null and lets the plugin go on.
    const std::vector<std::string>* approved = digest.ok() && approval != approvals->end()
                                                   ? approval->second.PermissionsFor(*digest)
                                                   : nullptr;
    if (!approved) {
      WriteRuntimeError(folder, kApprovalRequired);
      continue;
    }
    // Removes a message left by an earlier run; a failure further on can write a new one.
    ClearRuntimeError(folder);
    candidates.push_back({std::move(manifest).value(), folder, *approved});
  }

  // Plugin contracts go in before anything starts, so dependants can see them.
  std::vector<Candidate> registered;
  for (auto& c : ClaimNamespaces(std::move(candidates))) {
    bool ok = true;
    for (const auto& contract : c.manifest.capabilities) {
      // Register returns an error value, so true means refusal. The provider stays null until
      // Attach supplies one for the running process.
      if (gateway->Register(c.manifest.id, nullptr, contract)) {
        ok = false;
        break;
      }
    }
    if (!ok) {
      gateway->Unregister(c.manifest.id);
      continue;
    }
    registered.push_back(std::move(c));
  }

  std::map<std::string, capability::Contract> contracts;
  std::map<std::string, std::string> declared_by;
  for (auto& contract : gateway->Contracts()) {
    // declared_by leads from a permission to the contract that declares it, and is filled before
    // the contract is moved from.
    for (const auto& [perm, _] : contract.permissions) declared_by[perm] = contract.id;
    contracts[contract.id] = std::move(contract);
  }

  std::map<std::string, std::shared_ptr<Sidecar>> running;
  // False may mean not yet: running grows between passes, while contracts is a fixed snapshot.
  // That snapshot keeps the contract of a plugin that failed, so a use of a plugin capability also
  // needs its provider in running.
  auto ready = [&](const Manifest& m) {
    for (const auto& dep : m.dependencies) {
      auto it = running.find(dep.id);
      if (it == running.end()) return false;
      if (!compat::InRange(it->second->manifest().version, dep.min_version, dep.max_version)) {
        return false;
      }
    }
    for (const auto& use : m.uses) {
      auto it = contracts.find(use.id);
      if (it == contracts.end()) return false;
      if (!compat::InRange(it->second.version, use.min_version, use.max_version)) return false;
      if (StartsWith(use.id, "core.")) continue;
      if (use.provider.empty() || !StartsWith(use.id, use.provider + ".")) return false;
      bool listed = std::any_of(m.dependencies.begin(), m.dependencies.end(),
                                [&](const PluginDependency& d) { return d.id == use.provider; });
      if (!listed || !running.count(use.provider)) return false;
    }
    return true;
  };

  auto permissions_of = [&](const Candidate& c) -> Result<std::vector<std::string>> {
    const Manifest& m = c.manifest;
    // Turns group names into the permissions they stand for, so the approval must list the
    // members. A missing version requirement is reported before a missing grant.
    auto expanded = gateway->Expand(m.permissions);
    if (!expanded.ok()) return Error(expanded.error().Text());
    for (const auto& perm : *expanded) {
      const std::string& owner_contract = declared_by[perm];
      bool own = StartsWith(owner_contract, m.id + ".");
      bool used = std::any_of(m.uses.begin(), m.uses.end(),
                              [&](const CapabilityRequirement& r) { return r.id == owner_contract; });
      if (!own && !used) {
        return Error::Format("capability version requirement missing: %s", owner_contract.c_str());
      }
      if (std::find(c.approved.begin(), c.approved.end(), perm) == c.approved.end()) {
        return Error::Format("missing grant %s", perm.c_str());
      }
    }
    return std::move(expanded).value();
  };

  // Used for plugins that failed at a step and for those never tried, so the grant it revokes may
  // not exist.
  auto fail = [&](const Candidate& c, const std::string& text) {
    WriteRuntimeError(c.folder, text);
    gateway->Revoke("plugin:" + c.manifest.id);
    gateway->Unregister(c.manifest.id);
  };

  bool progress = true;
  // A pass that takes nothing out of registered ends the loop. With alpha needing beta and beta
  // needing zeta, the first pass starts zeta, the second beta and the third alpha, since alpha is
  // looked at before beta.
  while (!registered.empty() && progress) {
    progress = false;
    for (auto it = registered.begin(); it != registered.end();) {
      const Candidate& c = *it;
      if (!ready(c.manifest)) {
        ++it;
        continue;
      }
      // A failed start counts as well, because the plugin leaves the list either way.
      progress = true;
      Error err;
      std::shared_ptr<Sidecar> sidecar;
      auto perms = permissions_of(c);
      if (!perms.ok()) {
        err = perms.error();
      } else if (auto s = gateway->Grant("plugin:" + c.manifest.id, *perms)) {
        err = s->ToError();
      } else {
        sidecar = Sidecar::Create(c.manifest, c.folder, debug, gateway, options.sidecar);
        err = sidecar->Start();
        for (size_t i = 0; !err && i < c.manifest.capabilities.size(); ++i) {
          const std::string& cap = c.manifest.capabilities[i].id;
          if (auto s = gateway->Attach(c.manifest.id, cap, sidecar->CapabilityProvider(cap))) {
            err = s->ToError();
            sidecar->Stop();
          }
        }
      }
      if (err) {
        fail(c, err.message());
      } else {
        // Entered after the capabilities are attached, so dependants find them served.
        running[c.manifest.id] = sidecar;
        started.push_back(sidecar);
      }
      // c refers into registered and is invalid from here on.
      it = registered.erase(it);
    }
  }
  // Left over are plugins with a missing, incompatible or failed requirement and those in a cycle.
  for (const auto& c : registered) fail(c, kUnavailable);
  return started;
}

std::vector<PluginCheck> CheckInstalled(const std::string& plugins_dir) {
  std::vector<PluginCheck> rows;
  ListResult listing = ListDir(plugins_dir);
  if (listing.err != 0) {
    // A listing error, a missing folder included, becomes a single row without an id.
    PluginCheck row;
    row.error = listing.text;
    rows.push_back(std::move(row));
    return rows;
  }
  for (const auto& entry : listing.entries) {
    if (!entry.is_dir) continue;
    const std::string folder = plugins_dir + "/" + entry.name;
    PluginCheck row;
    row.id = entry.name;
    auto text = ReadManifestText(folder);
    if (!text.ok()) {
      row.error = "manifest.json: " + text.error().message();
      rows.push_back(std::move(row));
      continue;
    }
    auto manifest = ParseManifest(*text);
    if (!manifest.ok()) {
      row.error = "invalid manifest: " + manifest.error().message();
      rows.push_back(std::move(row));
      continue;
    }
    row.id = manifest->id;
    row.entrypoint = manifest->entrypoint;
    auto resolved = ResolveEntrypoint(folder, manifest->entrypoint);
    if (resolved.ok()) {
      row.resolved = *resolved;
      row.ok = true;
    } else {
      row.error = resolved.error().message();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace padwire::plugin::loader
