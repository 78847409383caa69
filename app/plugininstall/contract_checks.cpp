/*
 * Turns the bytes of a JSON asset into a list of id and contract pairs and looks up permission
 * texts in that list. The loader is a parameter, so LoadHostContracts parses whatever bytes its
 * caller's loader yields, and a failed load, parse or shape check comes back as the Result's error
 * with no partial map.
 */
#include "app/plugininstall/contract_checks.h"

#include <QFile>

#include "firmware/base/json.h"

namespace kavora {
namespace {

using nlohmann::json;
using padwire::Error;
}  // namespace

// The pointer leads into the vector: a later Put of a new id may reallocate it and leave the
// pointer dangling.
const nlohmann::json* ContractMap::Find(const std::string& id) const {
  for (const auto& [key, contract] : entries_) {
    if (key == id) return &contract;
  }
  return nullptr;
}

void ContractMap::Put(const std::string& id, nlohmann::json contract) {
  for (auto& [key, existing] : entries_) {
    if (key == id) {
      existing = std::move(contract);
      return;
    }
  }
  entries_.emplace_back(id, std::move(contract));
}

AssetLoader ResourceAssets() {
  return [](const QString& asset) -> padwire::Result<QByteArray> {
    QFile file(":/" + asset);
    if (!file.open(QIODevice::ReadOnly)) {
      return Error("Unable to load asset: " + asset.toStdString());
    }
    return file.readAll();
  };
}

padwire::Result<ContractMap> LoadHostContracts(const AssetLoader& assets) {
  padwire::Result<QByteArray> bytes = assets(kCapabilitiesAsset);
  if (!bytes.ok()) return bytes.error();
  padwire::Result<json> list =
      padwire::ParseJson(std::string_view(bytes->constData(), bytes->size()));
  if (!list.ok()) return list.error();
  if (!list->is_array()) return Error("capabilities asset is not a list");
  ContractMap contracts;
  for (json& contract : *list) {
    // The object test comes first because value() throws on other kinds. A missing id becomes null
    // and so fails is_string().
    if (!contract.is_object() || !contract.value("id", json()).is_string()) {
      return Error("capabilities asset holds a contract without an id");
    }
    // Copied out first, since the move on the next line empties the contract that holds it.
    std::string id = contract.at("id").get<std::string>();
    contracts.Put(id, std::move(contract));
  }
  return contracts;
}

QString PermissionDescription(const QString& permission, const ContractMap& contracts) {
  const std::string name = permission.toStdString();
  for (const auto& [id, contract] : contracts.entries()) {
    auto permissions = contract.find("permissions");
    if (permissions == contract.end() || !permissions->is_object()) continue;
    auto description = permissions->find(name);
    if (description == permissions->end()) continue;
    // A description of another kind is shown as its JSON text: the number 5 gives "5".
    return QString::fromStdString(description->is_string() ? description->get<std::string>()
                                                           : description->dump());
  }
  return permission;
}

}  // namespace kavora
