// The benchmark's deck plugin: one button whose command succeeds at once, so a plugin
// command's round trip measures the bridge and the plugin protocol, not the plugin.
#include <string>
#include <vector>

#include "plugin-sdk/deck-plugins/sdk/decksdk/decksdk.h"

namespace {

class EchoPlugin : public decksdk::Plugin {
 public:
  std::vector<decksdk::Button> Catalog() override {
    decksdk::Button b;
    b.id = "bench.echo";
    b.title = "Echo";
    b.icon_key = "bolt";
    b.action = "echo";
    b.editor = decksdk::EditorOpts{.tap = true, .toggle = false};
    return {b};
  }
  decksdk::Status Invoke(const std::string& /*type*/, const std::string& /*action*/,
                         const std::string& /*body*/, const std::string& /*payload*/) override {
    return std::nullopt;
  }
};

}  // namespace

int main() {
  EchoPlugin plugin;
  return decksdk::Run(&plugin);
}
