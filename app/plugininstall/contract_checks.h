// The capability contracts an install plan works with: the host's own (an app asset made
// at build time from the library's built-in contracts) and those that plugins declare,
// with the app's check of a declared contract and the texts shown for permissions.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "firmware/base/error.h"

namespace kavora {

inline constexpr char kCapabilitiesAsset[] = "assets/capabilities.json";

// Reads one of the app's read-only assets by its path ("assets/...").
using AssetLoader = std::function<padwire::Result<QByteArray>(const QString& asset)>;
// The assets compiled into the app as Qt resources (":/assets/...").
AssetLoader ResourceAssets();

// Capability id to contract, in the order the ids were first entered ("map order").
class ContractMap {
 public:
  const nlohmann::json* Find(const std::string& id) const;
  bool Contains(const std::string& id) const { return Find(id) != nullptr; }
  // A later contract of the same id replaces the earlier one in its place.
  void Put(const std::string& id, nlohmann::json contract);
  const std::vector<std::pair<std::string, nlohmann::json>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, nlohmann::json>> entries_;
};

// The host's contracts from "assets/capabilities.json" (a JSON list of contracts).
padwire::Result<ContractMap> LoadHostContracts(const AssetLoader& assets);

// The first contract's description of `permission`, or the name itself.
QString PermissionDescription(const QString& permission, const ContractMap& contracts);

}  // namespace kavora
