// The phone's deck: the plugin catalog the host pushes over the channel (the buttons a
// phone shows) and the "plugin.command" a button press sends, with its result.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/base/deadline.h"
#include "firmware/base/error.h"
#include "tools/phonesim/phone.h"

namespace padwire::phonesim {

// One deck button as the phone reads it from the catalog.
struct DeckButton {
  std::string id;
  std::string title;
  std::string icon_key;
  int64_t columns = 0;
  int64_t rows = 0;
  std::string action;
  std::string plugin_id;
  bool tap = false;
  bool toggle = false;
  std::string component_id;
};

struct CatalogPlugin {
  std::string plugin_id;
  std::string name;
  std::string version;
  std::string mode;
  bool builtin = false;
  std::vector<DeckButton> buttons;
};

struct PluginCatalog {
  std::vector<CatalogPlugin> plugins;

  const CatalogPlugin* Find(const std::string& plugin_id) const;
  // Every button of every plugin, in catalog order.
  std::vector<DeckButton> Buttons() const;
};

// Reads a "plugin.catalog" body. Fails on a body that is not a JSON object with a
// "plugins" list; a member of the wrong kind inside an entry fails too, so a host
// sending a malformed catalog is noticed rather than shown half.
Result<PluginCatalog> ParseCatalog(const std::string& body);

// Lines describing the catalog for a person: one per plugin, one per button under it.
std::vector<std::string> DescribeCatalog(const PluginCatalog& catalog);

// A "plugin.command.result" body.
struct PluginCommandResult {
  std::string plugin_id;
  std::string action;
  std::string request_id;
  bool ok = false;
  std::string error;
};

// Not thread-safe: one task drives a client. Results for other request ids than the
// one awaited are kept for later.
class PluginClient {
 public:
  explicit PluginClient(Phone& phone) : phone_(phone) {}

  // The oldest catalog received and not taken yet, waiting for one when none is queued.
  Result<PluginCatalog> NextCatalog(const Deadline& deadline);
  // The newest catalog: every queued one is taken and the last kept; waits only when
  // none is queued and none was seen before.
  Result<PluginCatalog> LatestCatalog(const Deadline& deadline);

  // Sends "plugin.command" (the payload is left out when nullopt) and waits for its
  // result. A result with "ok": false is not a failure here: the Result fails only
  // when nothing usable came back in time.
  Result<PluginCommandResult> Command(const std::string& plugin_id, const std::string& action,
                                      const std::optional<nlohmann::ordered_json>& payload,
                                      const Deadline& deadline);
  // The same with "ack": false; nothing is awaited.
  Error CommandWithoutAck(const std::string& plugin_id, const std::string& action,
                          const std::optional<nlohmann::ordered_json>& payload);
  // Sends a raw command body (for probing the host's checks) and waits for the result
  // carrying `request_id`.
  Result<PluginCommandResult> SendBody(const nlohmann::ordered_json& body,
                                       const std::string& request_id, const Deadline& deadline);

  // "phonesim-press-<n>", unique per client.
  std::string NewRequestId();

 private:
  Error DrainResult(const Deadline& deadline);

  Phone& phone_;
  int next_id_ = 0;
  std::optional<PluginCatalog> last_catalog_;
  std::map<std::string, std::deque<PluginCommandResult>> results_;
};

// The tool's deck commands over a paired phone, returning the lines to print:
// "catalog" and "press PLUGIN_ID ACTION [PAYLOAD_JSON]". A press the host answered
// with "ok": false fails with the host's error text.
bool IsPluginCommand(const std::string& command);
Result<std::vector<std::string>> RunPluginCommand(Phone& phone, const std::string& command,
                                                  const std::vector<std::string>& args,
                                                  const Deadline& deadline);

}  // namespace padwire::phonesim
