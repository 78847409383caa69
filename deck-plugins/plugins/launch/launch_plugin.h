// Earlier build of the launch plugin: one deck button that starts an application
// itself through the desktop's launcher (earlier SDK, form 2).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "deck-plugins/sdk/decksdk/decksdk.h"

namespace launchplugin {

inline constexpr const char* kPluginID = "com.tellivo.launch";

// The target of a request: "path", else "app", else "target" (payload read only when
// the body sets neither "path" nor "app"), else the action text.
std::string ChooseTarget(const std::string& action, const decksdk::RawJSON& body,
                         const decksdk::RawJSON& payload);

class LaunchPlugin : public decksdk::form2::Plugin {
 public:
  using Opener = std::function<padwire::Error(std::string_view target)>;
  // Empty: the native launcher (argument list, no shell, no time limit of its own).
  explicit LaunchPlugin(Opener open = {});

  std::vector<decksdk::Button> Catalog() override;
  padwire::Error Invoke(const std::string& type, const std::string& action,
                        const decksdk::RawJSON& body, const decksdk::RawJSON& payload) override;

 private:
  Opener open_;
};

}  // namespace launchplugin
