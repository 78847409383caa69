// The registry of running plugins: which plugin owns which message type, which plugins
// are omni (they see copies of routed messages), and the catalog of deck buttons.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "firmware/base/deadline.h"
#include "firmware/base/error.h"
#include "firmware/plugin/manifest.h"
#include "firmware/base/task_list.h"

namespace padwire::plugin {

class Plugin {
 public:
  virtual ~Plugin() = default;
  // A copy of the plugin's current buttons.
  virtual std::vector<ButtonSpec> Catalog() const = 0;
  // Runs on the caller's thread until the plugin has answered or `ctx` ran out.
  virtual Error Handle(const Deadline& ctx, const Invoke& message) = 0;
  virtual std::string ID() const = 0;
  virtual std::string Mode() const = 0;  // "targeted" or "omni"
  virtual std::string Name() const = 0;
  virtual std::vector<std::string> Types() const = 0;
};

// Offered by plugins that know their version and built-in flag; the catalog shows them.
class PluginInfo {
 public:
  virtual ~PluginInfo() = default;
  virtual bool Builtin() const = 0;
  virtual std::string Version() const = 0;
};

inline constexpr char kTypePluginInvoke[] = "plugin.invoke";
inline constexpr char kTypePluginCommand[] = "plugin.command";

class Host {
 public:
  explicit Host(bool debug = false);
  // Waits for omni fan-outs still running.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Error Register(std::shared_ptr<Plugin> plugin);
  void Unregister(const std::string& id);
  Error Route(const Deadline& ctx, const Invoke& message);
  std::vector<CatalogEntry> Catalog() const;

  void SetDebug(bool debug);
  // Waits until every omni fan-out started so far has finished.
  void WaitFanouts();

  static constexpr std::chrono::milliseconds kOmniBudget{500};

 private:
  void StartFanout(std::vector<std::shared_ptr<Plugin>> omni, Invoke message);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;
  std::map<std::string, std::string> type_owner_;
  std::vector<std::shared_ptr<Plugin>> omni_;
  std::vector<std::shared_ptr<Plugin>> order_;
  bool debug_ = false;

  TaskList tasks_;
};

// A text in double quotes for log lines: quote, backslash and control characters
// escaped with a backslash (\n, \t, ... and \xNN for the rest).
std::string Quote(const std::string& s);

}  // namespace padwire::plugin
