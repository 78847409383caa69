// The launch deck plugin: one button that asks the host's "core.apps" to start an
// application. It never starts anything itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugin-sdk/capabilities/generated/apps/apps.h"
#include "plugin-sdk/deck-plugins/sdk/decksdk/decksdk.h"

namespace decksdk::launch {

inline constexpr char kPluginId[] = "com.kavora.launch";

class LaunchPlugin : public Plugin, public Initializer {
 public:
  void Init(Host& host) override;
  std::vector<Button> Catalog() override;
  Status Invoke(const std::string& type, const std::string& action, const std::string& body,
                const std::string& payload) override;

 private:
  std::optional<padwire::capabilities::apps::Client> client_;
};

}  // namespace decksdk::launch
