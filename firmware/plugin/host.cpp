/*
 * Keeps the plugin registry and routes messages through it. Register and Unregister change the
 * tables under an exclusive lock; Route looks up one target under a shared lock, releases it, and
 * calls the target on the caller's thread. Messages other than commands are then copied to the
 * omni plugins by a background task, whose errors never reach the caller. The destructor joins
 * those tasks.
 */
#include "firmware/plugin/host.h"

#include <mutex>

#include "firmware/logging/logging.h"

namespace padwire::plugin {

std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8 text
  // passes unchanged; byte 0x01 becomes \x01.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += Sprintf("\\x%02x", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

Host::Host(bool debug) : debug_(debug) {}

Host::~Host() { WaitFanouts(); }

void Host::SetDebug(bool debug) {
  std::unique_lock lock(mu_);
  debug_ = debug;
}

Error Host::Register(std::shared_ptr<Plugin> plugin) {
  if (!plugin) return Error("invalid plugin");
  const std::string id = plugin->ID();
  if (id.empty()) return Error("invalid plugin");
  const std::string mode = plugin->Mode();
  const std::vector<std::string> types = plugin->Types();

  std::unique_lock lock(mu_);
  if (plugins_.count(id)) return Error::Format("plugin already registered: %s", id.c_str());
  // Route finds the target of these two types by plugin_id, so a plugin listing them is accepted
  // but gets no ownership entry for them.
  auto claimable = [](const std::string& t) {
    return !t.empty() && t != kTypePluginInvoke && t != kTypePluginCommand;
  };
  const bool targeted = mode == kModeTargeted;
  if (targeted) {
    // Check every type before claiming one: a conflict on the second type must not leave the first
    // owned by a plugin that was refused.
    for (const auto& t : types) {
      if (!claimable(t)) continue;
      if (auto it = type_owner_.find(t); it != type_owner_.end()) {
        return Error::Format("type %s already owned by %s", Quote(t).c_str(),
                             it->second.c_str());
      }
    }
    for (const auto& t : types) {
      if (claimable(t)) type_owner_[t] = id;
    }
  } else {
    // A mode other than kModeTargeted lands here, and its types are never claimed.
    omni_.push_back(plugin);
  }
  plugins_[id] = plugin;
  order_.push_back(plugin);
  if (debug_) {
    std::string list;
    for (const auto& t : types) list += (list.empty() ? "" : " ") + t;
    logging::Printf("[plugin] registered %s mode=%s types=[%s]", id.c_str(), mode.c_str(),
                    list.c_str());
  }
  return Error();
}

// An unknown id is ignored. A Route or fan-out already under way holds its own shared_ptr, so it
// can still call the plugin after this returns.
void Host::Unregister(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = plugins_.find(id);
  if (it == plugins_.end()) return;
  auto plugin = it->second;
  plugins_.erase(it);
  for (auto t = type_owner_.begin(); t != type_owner_.end();) {
    t = t->second == id ? type_owner_.erase(t) : std::next(t);
  }
  std::erase(omni_, plugin);
  std::erase(order_, plugin);
}

Error Host::Route(const Deadline& ctx, const Invoke& message) {
  std::shared_ptr<Plugin> target;
  std::vector<std::shared_ptr<Plugin>> omni;
  const bool by_id = message.type == kTypePluginInvoke || message.type == kTypePluginCommand;
  {
    // The lock covers only the lookup. Handle may block until its deadline, and holding mu_ that
    // long would stall Register and Unregister.
    std::shared_lock lock(mu_);
    if (by_id && !message.plugin_id.empty()) {
      if (auto it = plugins_.find(message.plugin_id); it != plugins_.end()) target = it->second;
    } else if (!by_id && !message.type.empty()) {
      if (auto it = type_owner_.find(message.type); it != type_owner_.end()) {
        if (auto p = plugins_.find(it->second); p != plugins_.end()) target = p->second;
      }
    }
    omni = omni_;
  }

  Error result;
  if (target) {
    if (message.type == kTypePluginCommand && target->Mode() != kModeTargeted) {
      result = Error::Format("plugin command target is not targeted: %s",
                             message.plugin_id.c_str());
    } else {
      result = target->Handle(ctx, message);
    }
  } else if (by_id) {
    result = Error::Format("unknown plugin: %s", message.plugin_id.c_str());
  } else {
    result = Error::Format("no plugin for type: %s", message.type.c_str());
  }

  // Runs even when routing failed, and after the target has answered, so omni plugins see the
  // message later than the target does.
  if (message.type != kTypePluginCommand && !omni.empty()) {
    StartFanout(std::move(omni), message);
  }
  return result;
}

// Takes both arguments by value because the task outlives the Route call that started it.
void Host::StartFanout(std::vector<std::shared_ptr<Plugin>> omni, Invoke message) {
  bool debug;
  {
    std::shared_lock lock(mu_);
    debug = debug_;
  }
  tasks_.Start([omni = std::move(omni), message = std::move(message), debug](std::stop_token) {
    // One deadline covers the whole list: if the first plugin takes 400 ms, the others share the
    // remaining 100 ms.
    const Deadline budget = Deadline::After(kOmniBudget);
    for (const auto& p : omni) {
      Error e = p->Handle(budget, message);
      if (e && debug) {
        logging::Printf("[plugin] omni %s: %s", p->ID().c_str(), e.message().c_str());
      }
    }
  });
}

void Host::WaitFanouts() { tasks_.JoinAll(); }

std::vector<CatalogEntry> Host::Catalog() const {
  // Held while the plugins' own methods run, so these must not call Register, Unregister or
  // SetDebug on this host: mu_ is not recursive.
  std::shared_lock lock(mu_);
  std::vector<CatalogEntry> out;
  out.reserve(order_.size());
  for (const auto& p : order_) {
    CatalogEntry e;
    e.plugin_id = p->ID();
    e.name = p->Name();
    e.mode = p->Mode();
    e.buttons = p->Catalog();
    for (auto& b : e.buttons) {
      if (b.plugin_id.empty()) b.plugin_id = e.plugin_id;
    }
    // PluginInfo is unrelated to Plugin, so this is a cross-cast that yields null for plugins
    // without it; their entry keeps its defaults.
    if (auto* info = dynamic_cast<const PluginInfo*>(p.get())) {
      e.builtin = info->Builtin();
      e.version = info->Version();
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace padwire::plugin
