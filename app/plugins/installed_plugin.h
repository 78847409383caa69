// One installed plugin as found in the plugins folder.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace kavora {

struct InstalledPlugin {
  QString id;
  QString name;
  QString version;
  QString mode;
  bool builtin = false;  // honoured only for the packages shipped with the app
  QStringList permissions;
  int64_t api_version = 0;
  std::vector<nlohmann::json> dependencies;
  std::vector<nlohmann::json> capabilities;
  QString path;          // the plugin's folder
  bool enabled = false;  // no ".disabled" in the folder
  bool entrypoint_exists = false;
  QStringList approved_permissions;  // of the approvals entry keyed by the folder's name
  bool approved = false;
  std::optional<QString> runtime_error;  // ".runtime-error", as the library wrote it
  std::optional<QString> config_path;

  bool HasConfig() const { return config_path && !config_path->isEmpty(); }
};

}  // namespace kavora
