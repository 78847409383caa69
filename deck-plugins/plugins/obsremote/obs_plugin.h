// The OBS deck plugin: fixed buttons for streaming, recording, the replay buffer, the
// virtual camera, studio mode and screenshots, plus buttons per scene and input, all
// carried out over one OBS websocket connection that is kept open between requests.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deck-plugins/plugins/obsremote/obs_client.h"
#include "deck-plugins/sdk/decksdk/decksdk.h"

namespace obsremote {

inline constexpr const char* kPluginID = "com.tellivo.obs";

struct Config {
  std::string host = "localhost";
  int port = 4455;
  std::string password;
  bool include_dynamic_scenes = true;
  bool include_dynamic_inputs = true;
  std::vector<std::string> scenes;
  std::vector<std::string> inputs;
};

using Dialer = std::function<padwire::Result<std::unique_ptr<ObsConnection>>(
    const std::string& host, int port, const std::string& password)>;

struct PluginOptions {
  std::string config_path = "config.json";
  // The folder whose "Desktop" receives screenshots; empty: the user's home folder.
  std::string home;
  ObsClientOptions client;
  // Empty: DialObs with `client`.
  Dialer dial;
  // Wall clock for screenshot names; empty: std::time.
  std::function<std::time_t()> now;
  // One line to standard error (without line feed); empty: stderr.
  std::function<void(std::string_view)> log;
};

// Trims blanks, then splits at the first "|": (verb, suffix).
std::pair<std::string, std::string> SplitAction(std::string_view action);
// The first of "name" and "source" in a JSON object whose trimmed text is not empty.
std::string NameFromJSON(const decksdk::RawJSON& raw);

std::vector<decksdk::Button> StaticButtons();
std::vector<decksdk::Button> SceneButtons(const std::string& name);
std::vector<decksdk::Button> InputButtons(const std::string& name);

// Decodes a configuration file over the defaults. Errors name the position or the key
// only, never the content, since the file holds the OBS password.
padwire::Result<Config> ParseConfig(const std::string& text);

class ObsPlugin : public decksdk::form1::Plugin {
 public:
  explicit ObsPlugin(PluginOptions options = {});
  ~ObsPlugin() override;

  std::vector<decksdk::Button> Catalog() override;
  padwire::Error Invoke(const std::string& type, const std::string& action,
                        const decksdk::RawJSON& body, const decksdk::RawJSON& payload) override;

  Config LoadConfig();
  Config ReloadConfig();

 private:
  using Operation = std::function<padwire::Error(ObsConnection&)>;

  padwire::Result<ObsConnection*> ConnectLocked();
  void CloseLocked();
  padwire::Error WithClient(const Operation& op);
  padwire::Error Dispatch(ObsConnection& c, const std::string& verb, const std::string& name,
                          const std::string& source, const std::string& path);
  padwire::Error Screenshot(ObsConnection& c, const std::string& name, const std::string& source,
                            const std::string& path);
  padwire::Result<std::string> ScreenshotPath(const std::string& requested);
  std::string ScreenshotFolder() const;
  void Log(std::string_view line) const;

  PluginOptions options_;

  std::mutex cfg_mu_;
  std::optional<Config> cfg_cache_;
  bool warned_permissions_ = false;

  // The connection holder: one per process, reused while address and password stay.
  struct Holder {
    std::mutex mu;
    std::unique_ptr<ObsConnection> client;
    std::string addr;
    std::string pass;
  } holder_;

  std::string last_screenshot_;
};

}  // namespace obsremote
