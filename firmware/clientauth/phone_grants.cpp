/*
 * Keeps a permission list for each device ID in memory, mirrors the map to a JSON file and passes
 * changes to optional hooks under the PhoneCaller name. Load replaces the map from the file, while
 * GrantPhone and RevokePhone change one entry and save the whole map. The order depends on the
 * direction: granting saves first and calls the hook last, revoking calls the hook first. The
 * mutex guards the map.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "firmware/base/atomic_file.h"
#include "firmware/base/json.h"
#include "firmware/clientauth/clientauth.h"
#include "firmware/clientauth/files.h"

namespace padwire::clientauth {

PhoneGrants::PhoneGrants(std::string path, GrantHooks hooks)
    : path_(std::move(path)), hooks_(std::move(hooks)) {}

Error PhoneGrants::Load() {
  Result<std::optional<std::string>> data = ReadFileIfExists(path_);
  if (!data.ok()) return data.error();
  // A missing file is success and leaves the current map alone. A file holding `null` goes on as
  // an empty map, so phones known until now are revoked below.
  if (!data->has_value()) return Error();
  nlohmann::json doc = ParseJsonOrDiscarded(**data);
  if (doc.is_discarded()) return Error::Format("parse %s: invalid JSON", path_.c_str());
  std::map<std::string, std::vector<std::string>> loaded;
  if (!doc.is_null()) {
    if (!doc.is_object()) {
      return Error::Format("parse %s: expected an object of permission lists", path_.c_str());
    }
    for (const auto& [id, list] : doc.items()) {
      if (list.is_null()) {
        // Indexing creates an empty list, so the phone stays known and is not revoked as absent.
        loaded[id];
        continue;
      }
      if (!list.is_array()) {
        return Error::Format("parse %s: grants of %s are not a list", path_.c_str(), id.c_str());
      }
      std::vector<std::string>& perms = loaded[id];
      for (const auto& p : list) {
        if (!p.is_string()) {
          return Error::Format("parse %s: grants of %s are not texts", path_.c_str(),
                               id.c_str());
        }
        perms.push_back(p.get<std::string>());
      }
    }
  }
  // Every list is checked before a hook grants or revokes anything, so a refused file changes
  // nothing.
  if (hooks_.check) {
    for (const auto& [id, perms] : loaded) {
      if (Error err = hooks_.check(perms)) return err;
    }
  }
  // The revoke and grant hooks run with the lock held here, so they should not call back into
  // methods that take it.
  std::lock_guard lock(mu_);
  if (hooks_.revoke) {
    for (const auto& [id, perms] : grants_) {
      if (loaded.count(id) == 0) hooks_.revoke(PhoneCaller(id));
    }
  }
  if (hooks_.grant) {
    for (const auto& [id, perms] : loaded) {
      if (Error err = hooks_.grant(PhoneCaller(id), perms)) return err;
    }
  }
  grants_ = std::move(loaded);
  return Error();
}

Error PhoneGrants::GrantPhone(const std::string& device_id) {
  std::vector<std::string> perms = DedicatedPermissions();
  {
    std::lock_guard lock(mu_);
    // The change is made on a copy and saved first; if the write fails, memory still matches the
    // old file and no hook is called.
    std::map<std::string, std::vector<std::string>> next = grants_;
    next[device_id] = perms;
    if (Error err = SaveLocked(next, /*create_folder=*/true)) return err;
    grants_ = std::move(next);
  }
  return hooks_.grant ? hooks_.grant(PhoneCaller(device_id), perms) : Error();
}

Error PhoneGrants::RevokePhone(const std::string& device_id) {
  // Runs before the save, so a failed write cannot keep the caller's access alive.
  if (hooks_.revoke) hooks_.revoke(PhoneCaller(device_id));
  std::lock_guard lock(mu_);
  // A blocked phone loses its grants in memory even when the file cannot be written:
  // otherwise it would still count as approved for a trusted reconnection.
  grants_.erase(device_id);
  return SaveLocked(grants_, /*create_folder=*/false);
}

bool PhoneGrants::PhoneApproved(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  auto it = grants_.find(device_id);
  if (it == grants_.end()) return false;
  // Every dedicated permission must be present. Extra ones do no harm, and a partial list is not
  // approval.
  for (const char* perm : kDedicatedPermissions) {
    if (std::find(it->second.begin(), it->second.end(), perm) == it->second.end()) return false;
  }
  return true;
}

std::map<std::string, std::vector<std::string>> PhoneGrants::Snapshot() const {
  std::lock_guard lock(mu_);
  return grants_;
}

// The caller holds the mutex. The map is a parameter so that GrantPhone can save a candidate
// before adopting it.
Error PhoneGrants::SaveLocked(const std::map<std::string, std::vector<std::string>>& grants,
                              bool create_folder) const {
  if (create_folder) {
    if (Error err = MakeDirs(DirOf(path_), 0700)) return err;
  }
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [id, perms] : grants) doc[id] = perms;
  return WriteJsonFile(path_, doc);
}

}  // namespace padwire::clientauth
