/*
 * Speaks the plugin messages of the simulated phone: it parses catalogs and command results from
 * JSON, sends commands, and offers both as the text commands "catalog" and "press". PluginClient
 * does the exchange over the Phone's secure route and keeps state between calls: the last good
 * catalog, and results sorted by request id. A command is sent under a new id, then incoming
 * results are queued until one with that id turns up. Parsing is strict about kinds but lenient
 * about absence, and failures come back as Error values rather than JSON exceptions.
 */
#include "tools/phonesim/plugins.h"

#include <utility>

namespace padwire::phonesim {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Optional members: absent or null leaves the default; any other wrong kind fails.
Error Text(const Json& obj, const char* key, std::string* out) {
  // On an absent or null member *out is left untouched, so the caller's initial value acts as the
  // default. Flag and Integer work the same way.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return Error::Format("%s: expected a string", key);
  *out = it->get<std::string>();
  return Error();
}

Error Flag(const Json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_boolean()) return Error::Format("%s: expected a boolean", key);
  *out = it->get<bool>();
  return Error();
}

Error Integer(const Json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  // The JSON kind decides, not the value: 2 passes, while 2.0 is stored as a floating-point number
  // and fails.
  if (!it->is_number_integer()) return Error::Format("%s: expected an integer", key);
  *out = it->get<int64_t>();
  return Error();
}

Result<DeckButton> ParseButton(const Json& j) {
  if (!j.is_object()) return Error("button: expected an object");
  DeckButton b;
  // Only the first pair spells out its type; the plain braces after it take the same type, a key
  // with a pointer to the string it fills. A new string member needs just one more pair here.
  for (auto [key, out] : {std::pair{"id", &b.id}, {"title", &b.title}, {"icon_key", &b.icon_key},
                          {"action", &b.action}, {"plugin_id", &b.plugin_id},
                          {"component_id", &b.component_id}}) {
    if (Error err = Text(j, key, out)) return err;
  }
  if (Error err = Integer(j, "columns", &b.columns)) return err;
  if (Error err = Integer(j, "rows", &b.rows)) return err;
  if (auto it = j.find("editor"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Error("editor: expected an object");
    if (Error err = Flag(*it, "tap", &b.tap)) return Error::Wrap("editor", err);
    if (Error err = Flag(*it, "toggle", &b.toggle)) return Error::Wrap("editor", err);
  }
  return b;
}

Result<CatalogPlugin> ParseEntry(const Json& j) {
  if (!j.is_object()) return Error("expected an object");
  CatalogPlugin p;
  for (auto [key, out] : {std::pair{"plugin_id", &p.plugin_id}, {"name", &p.name},
                          {"version", &p.version}, {"mode", &p.mode}}) {
    if (Error err = Text(j, key, out)) return err;
  }
  if (Error err = Flag(j, "builtin", &p.builtin)) return err;
  auto buttons = j.find("buttons");
  // A plugin without buttons is valid and comes back with an empty list; only a member of another
  // kind is an error.
  if (buttons == j.end() || buttons->is_null()) return p;
  if (!buttons->is_array()) return Error("buttons: expected a list");
  for (const Json& b : *buttons) {
    Result<DeckButton> button = ParseButton(b);
    // One bad button fails the whole entry, and through ParseCatalog the whole catalog, so callers
    // never see a partly read one.
    if (!button.ok()) return button.error();
    p.buttons.push_back(std::move(*button));
  }
  return p;
}

Result<PluginCommandResult> ParseResult(const std::string& body) {
  // With exceptions off, malformed text yields a discarded value, which has to be tested before
  // any member is looked up.
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return Error("host sent a plugin.command.result that is not a JSON object");
  }
  PluginCommandResult r;
  for (auto [key, out] : {std::pair{"plugin_id", &r.plugin_id}, {"action", &r.action},
                          {"request_id", &r.request_id}, {"error", &r.error}}) {
    if (Error err = Text(j, key, out)) return Error::Wrap("plugin.command.result", err);
  }
  if (Error err = Flag(j, "ok", &r.ok)) return Error::Wrap("plugin.command.result", err);
  return r;
}

OrderedJson CommandBody(const std::string& plugin_id, const std::string& action,
                        const std::string& request_id,
                        const std::optional<OrderedJson>& payload) {
  // A braced list in which each element is a pair starting with a string becomes a JSON object,
  // not an array. The ordered type keeps the members in the order written here.
  OrderedJson body = {{"plugin_id", plugin_id}, {"action", action}, {"request_id", request_id}};
  // No payload leaves the member out, whereas a payload holding JSON null is sent as "payload":
  // null.
  if (payload) body["payload"] = *payload;
  return body;
}

}  // namespace

// The pointer refers into this catalog's own list, so it must not outlive the catalog or a change
// to that list. If two plugins share an id, the first one is returned.
const CatalogPlugin* PluginCatalog::Find(const std::string& plugin_id) const {
  for (const CatalogPlugin& p : plugins) {
    if (p.plugin_id == plugin_id) return &p;
  }
  return nullptr;
}

std::vector<DeckButton> PluginCatalog::Buttons() const {
  std::vector<DeckButton> out;
  for (const CatalogPlugin& p : plugins) out.insert(out.end(), p.buttons.begin(), p.buttons.end());
  return out;
}

Result<PluginCatalog> ParseCatalog(const std::string& body) {
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return Error("plugin.catalog: body is not a JSON object");
  }
  auto list = j.find("plugins");
  // Unlike the optional members, the list itself is required: absent or null is an error, while an
  // empty list gives an empty catalog.
  if (list == j.end() || !list->is_array()) return Error("plugin.catalog: no plugins list");
  PluginCatalog catalog;
  for (size_t i = 0; i < list->size(); ++i) {
    Result<CatalogPlugin> entry = ParseEntry((*list)[i]);
    if (!entry.ok()) {
      // The index counts from 0, so "plugin 1" in the message is the second element of the list.
      return Error::Wrap("plugin.catalog: plugin " + std::to_string(i), entry.error());
    }
    catalog.plugins.push_back(std::move(*entry));
  }
  return catalog;
}

// Gives one line per plugin, its buttons indented below, and a closing line with the totals. A
// built-in plugin with id "a", name "A", mode "m" and no version prints as: plugin a "A" (m, built
// in).
std::vector<std::string> DescribeCatalog(const PluginCatalog& catalog) {
  std::vector<std::string> lines;
  size_t buttons = 0;
  for (const CatalogPlugin& p : catalog.plugins) {
    std::string line = "plugin " + p.plugin_id + " \"" + p.name + "\"";
    if (!p.version.empty()) line += " " + p.version;
    line += " (" + p.mode + (p.builtin ? ", built in" : "") + ")";
    lines.push_back(line);
    for (const DeckButton& b : p.buttons) {
      std::string button = "  button " + b.id + " \"" + b.title + "\": press " + b.plugin_id +
                           " " + b.action;
      if (!b.icon_key.empty()) button += " [icon " + b.icon_key + "]";
      if (b.tap) button += " [tap]";
      if (b.toggle) button += " [toggle]";
      lines.push_back(button);
      ++buttons;
    }
    if (p.buttons.empty()) lines.push_back("  (no buttons)");
  }
  lines.push_back(std::to_string(catalog.plugins.size()) + " plugins, " +
                  std::to_string(buttons) + " buttons");
  return lines;
}

// The counter goes up before it is used, so each call on one client gives a new id. SendBody
// relies on that to tell the answers to different presses apart.
std::string PluginClient::NewRequestId() { return "phonesim-press-" + std::to_string(++next_id_); }

Result<PluginCatalog> PluginClient::NextCatalog(const Deadline& deadline) {
  Result<Message> m = phone_.Await({"plugin.catalog"}, Via::kSecure, deadline);
  if (!m.ok()) return m.error();
  Result<PluginCatalog> catalog = ParseCatalog(m->env.body);
  // Copied, not moved, because the same catalog is also returned. A catalog that fails to parse
  // leaves the remembered one unchanged.
  if (catalog.ok()) last_catalog_ = *catalog;
  return catalog;
}

// Takes catalogs under a deadline of zero milliseconds until Await fails, and each one replaces
// last_catalog_, so the last one taken wins. Only when none has ever been stored does it wait for
// one under the caller's deadline.
Result<PluginCatalog> PluginClient::LatestCatalog(const Deadline& deadline) {
  const Deadline now = Deadline::After(std::chrono::milliseconds(0));
  for (;;) {
    Result<Message> m = phone_.Await({"plugin.catalog"}, Via::kSecure, now);
    // Any Await error ends the loop without being reported, since having no further catalog is the
    // normal way out.
    if (!m.ok()) break;
    Result<PluginCatalog> catalog = ParseCatalog(m->env.body);
    if (!catalog.ok()) return catalog.error();
    last_catalog_ = std::move(*catalog);
  }
  if (last_catalog_) return *last_catalog_;
  return NextCatalog(deadline);
}

// Takes one result, whichever request it answers, and files it under its request id. Success
// therefore does not mean that the caller's own result has come; SendBody looks again after each
// call.
Error PluginClient::DrainResult(const Deadline& deadline) {
  Result<Message> m = phone_.Await({"plugin.command.result"}, Via::kSecure, deadline);
  if (!m.ok()) return m.error();
  Result<PluginCommandResult> r = ParseResult(m->env.body);
  if (!r.ok()) return r.error();
  // The key is looked up before push_back moves the result, so request_id is still intact when it
  // is read.
  results_[r->request_id].push_back(std::move(*r));
  return Error();
}

Result<PluginCommandResult> PluginClient::SendBody(const OrderedJson& body,
                                                   const std::string& request_id,
                                                   const Deadline& deadline) {
  if (Error err = phone_.SendSecure("plugin.command", body)) return err;
  // Results may arrive in another order than the commands. While waiting for "phonesim-press-2", a
  // result for "phonesim-press-1" is queued under its own id and the loop goes round again, still
  // under the same deadline.
  for (;;) {
    auto it = results_.find(request_id);
    if (it != results_.end() && !it->second.empty()) {
      PluginCommandResult r = std::move(it->second.front());
      it->second.pop_front();
      // Long press loops would otherwise keep an empty queue for every request id.
      if (it->second.empty()) results_.erase(it);
      return r;
    }
    if (Error err = DrainResult(deadline)) {
      results_.erase(request_id);
      return Error::Wrap("plugin.command " + request_id, err);
    }
  }
}

Result<PluginCommandResult> PluginClient::Command(const std::string& plugin_id,
                                                  const std::string& action,
                                                  const std::optional<OrderedJson>& payload,
                                                  const Deadline& deadline) {
  // The same id goes into the body and to SendBody, which waits for exactly that id; if the two
  // differed, the answer would be queued but never picked up.
  std::string id = NewRequestId();
  return SendBody(CommandBody(plugin_id, action, id, payload), id, deadline);
}

Error PluginClient::CommandWithoutAck(const std::string& plugin_id, const std::string& action,
                                      const std::optional<OrderedJson>& payload) {
  OrderedJson body = CommandBody(plugin_id, action, NewRequestId(), payload);
  // Tells the host that no result is wanted. Success here means only that sending worked, not that
  // the action was carried out.
  body["ack"] = false;
  return phone_.SendSecure("plugin.command", body);
}

// These names must match the branches in RunPluginCommand, which answers other names with "unknown
// command".
bool IsPluginCommand(const std::string& command) {
  return command == "catalog" || command == "press";
}

Result<std::vector<std::string>> RunPluginCommand(Phone& phone, const std::string& command,
                                                  const std::vector<std::string>& args,
                                                  const Deadline& deadline) {
  PluginClient client(phone);
  if (command == "catalog") {
    if (!args.empty()) return Error("usage: catalog");
    Result<PluginCatalog> catalog = client.LatestCatalog(deadline);
    if (!catalog.ok()) return Error::Wrap("plugin catalog", catalog.error());
    return DescribeCatalog(*catalog);
  }
  if (command == "press") {
    constexpr const char* kUsage = "usage: press PLUGIN_ID ACTION [PAYLOAD_JSON]";
    if (args.size() < 2 || args.size() > 3) return Error(kUsage);
    std::optional<OrderedJson> payload;
    if (args.size() == 3) {
      // Any JSON value is accepted, not just an object. Plain text has to carry its own quotes:
      // "on" with the quotes is a string, while a bare on is rejected.
      OrderedJson parsed = OrderedJson::parse(args[2], nullptr, /*allow_exceptions=*/false);
      if (parsed.is_discarded()) return Error("payload is not JSON: " + args[2]);
      payload = std::move(parsed);
    }
    Result<PluginCommandResult> r = client.Command(args[0], args[1], payload, deadline);
    if (!r.ok()) return r.error();
    // r.ok() above covers sending, waiting and parsing; r->ok is the host's own verdict. A refusal
    // without a text gets a general message so that the error is not blank.
    if (!r->ok) return Error(r->error.empty() ? "the host refused the command" : r->error);
    return std::vector<std::string>{"pressed " + args[0] + " " + args[1] + ": ok"};
  }
  return Error("unknown command: " + command);
}

}  // namespace padwire::phonesim
