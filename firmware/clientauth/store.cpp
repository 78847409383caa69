/*
 * Keeps public key texts by device ID in memory and mirrors them to one JSON file. Open fills the
 * map and skips damaged entries; Put, Prune and Remove build a changed copy and hand it to
 * CommitLocked, which writes the file before it swaps the copy in. The mutex guards the map. The
 * path and JSON helpers defined here also serve the grants file.
 */
#include <nlohmann/json.hpp>

#include "firmware/base/atomic_file.h"
#include "firmware/base/json.h"
#include "firmware/clientauth/clientauth.h"
#include "firmware/clientauth/files.h"
#include "firmware/logging/logging.h"

namespace padwire::clientauth {
namespace {

bool ValidDeviceID(const std::string& id) { return !id.empty() && id.size() <= kMaxDeviceID; }

}  // namespace

// "/a/b.json" gives "/a", "/b.json" gives "/" and "b.json" gives ".". The root case is separate
// because cutting at position 0 would leave an empty path.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Error WriteJsonFile(const std::string& path, const nlohmann::json& doc) {
  // The replace handler matters: with the default one, nlohmann's dump throws on invalid UTF-8. An
  // indent of -1 selects the compact form.
  const std::string data = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return WriteFileAtomic(path, data, AtomicWriteOptions{".tmp", 0600});
}

// A missing file and a `null` document both open as an empty store. A read error, broken JSON or
// another top-level type fails the whole open. No lock is needed, as nobody else holds the new
// store yet.
Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  std::shared_ptr<Store> store(new Store(path));
  Result<std::optional<std::string>> data = ReadFileIfExists(path);
  if (!data.ok()) return data.error();
  if (!data->has_value()) return store;
  nlohmann::json doc = ParseJsonOrDiscarded(**data);
  if (doc.is_discarded()) return Error::Format("parse %s: invalid JSON", path.c_str());
  if (doc.is_null()) return store;
  if (!doc.is_object()) {
    return Error::Format("parse %s: expected an object of key texts", path.c_str());
  }
  for (const auto& [id, value] : doc.items()) {
    // One damaged entry costs only that phone a new pairing, not every start.
    if (!ValidDeviceID(id)) {
      logging::Printf("[server] client identities: dropped entry with invalid stored device ID");
      continue;
    }
    if (!value.is_string()) {
      logging::Printf("[server] client identities: dropped entry %s: key is not a text",
                      id.c_str());
      continue;
    }
    const std::string& text = value.get_ref<const std::string&>();
    Result<PublicKey> key = ParseKey(text);
    if (!key.ok()) {
      logging::Printf("[server] client identities: dropped entry %s: %s", id.c_str(),
                      key.error().message().c_str());
      continue;
    }
    // Only the map is filtered here. A dropped entry stays in the file until the next commit
    // rewrites it from the map.
    store->keys_[id] = text;
  }
  return store;
}

std::optional<std::string> Store::Get(const std::string& device_id) const {
  std::string text;
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(device_id);
    if (it == keys_.end()) return std::nullopt;
    // Copies the text so that the parsing below runs without the lock.
    text = it->second;
  }
  if (!ParseKey(text).ok()) return std::nullopt;
  return text;
}

Error Store::Put(const std::string& device_id, const std::string& key_text) {
  // The ID and the key are checked before the lock is taken, so nothing enters the map that Open
  // would later drop.
  if (!ValidDeviceID(device_id)) return Error("invalid device ID");
  if (Result<PublicKey> key = ParseKey(key_text); !key.ok()) return key.error();
  std::lock_guard lock(mu_);
  auto it = keys_.find(device_id);
  // Registering the same text again succeeds without touching the disk.
  if (it != keys_.end() && it->second == key_text) return Error();
  std::map<std::string, std::string> next = keys_;
  next[device_id] = key_text;
  return CommitLocked(std::move(next));
}

Error Store::Prune(const std::set<std::string>& keep) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> next;
  for (const auto& [id, key] : keys_) {
    if (keep.count(id) != 0) next.emplace(id, key);
  }
  // `next` can only be a subset of the stored keys, so equal sizes mean nothing was dropped and no
  // write is needed. IDs in `keep` without a stored key have no effect.
  if (next.size() == keys_.size()) return Error();
  return CommitLocked(std::move(next));
}

Error Store::Remove(const std::string& device_id) {
  std::lock_guard lock(mu_);
  // Removing an unknown device is success without a write.
  if (keys_.count(device_id) == 0) return Error();
  std::map<std::string, std::string> next = keys_;
  next.erase(device_id);
  return CommitLocked(std::move(next));
}

std::map<std::string, std::string> Store::Snapshot() const {
  std::lock_guard lock(mu_);
  return keys_;
}

// The caller holds the mutex. The map is replaced only after the write succeeded, so on an error
// memory keeps the old keys.
Error Store::CommitLocked(std::map<std::string, std::string> next) {
  if (Error err = MakeDirs(DirOf(path_), 0700)) return err;
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [id, key] : next) doc[id] = key;
  if (Error err = WriteJsonFile(path_, doc)) return err;
  keys_ = std::move(next);
  return Error();
}

}  // namespace padwire::clientauth
