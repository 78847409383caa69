/*
 * Turns plugin records into JSON and back, and reads the manifest text from a plugin folder.
 * ReadManifestText yields raw text, ParseManifest makes a Manifest of it, and ManifestToJson
 * writes one back. The helpers here leave a field at its default when its key is absent or null,
 * and report a value of the wrong kind as an error that names the key. Button specs go both ways
 * too, and their JSON form also decides whether two of them are equal; catalog entries are only
 * written.
 */
#include "firmware/plugin/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "firmware/base/atomic_file.h"
#include "firmware/base/json.h"
#include "firmware/plugin/json_fields.h"

namespace padwire::plugin {
namespace {

using nlohmann::json;

// An absent or null key leaves `out` untouched, so the caller's default stands. A number written
// as 1.0 is stored as a float and is refused as not an integer.
Error ReadInt(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (it->is_number_integer()) {
    // The JSON library keeps non-negative literals as unsigned 64-bit values. 9223372036854775808
    // is one above INT64_MAX and would turn negative in the conversion below, so it is refused
    // here.
    if (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX) {
      return Error::Format("%s: out of range", key);
    }
    out = it->get<int64_t>();
    return Error();
  }
  return Error::Format("%s: not an integer", key);
}

// `present` is set after the whole list has been read, so an absent, null or malformed list leaves
// it as it was. After an error `out` may hold the elements read before the bad one.
Error ReadStrings(const json& obj, const char* key, std::vector<std::string>& out,
                  bool* present = nullptr) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_array()) return Error::Format("%s: not a list", key);
  out.clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return Error::Format("%s: element is not a string", key);
    out.push_back(v.get<std::string>());
  }
  if (present) *present = true;
  return Error();
}

// Appends to `out` without clearing it, unlike ReadStrings, so callers pass an empty vector. An
// item is added once `parse_one` has accepted it, and a failure is wrapped with the list's key to
// show where it arose.
template <typename T, typename Fn>
Error ReadObjects(const json& obj, const char* key, std::vector<T>& out, Fn parse_one) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_array()) return Error::Format("%s: not a list", key);
  for (const auto& v : *it) {
    if (!v.is_object()) return Error::Format("%s: element is not an object", key);
    T item;
    if (Error e = parse_one(v, item)) return Error::Wrap(key, e);
    out.push_back(std::move(item));
  }
  return Error();
}

}  // namespace

bool IsShippedPluginId(const std::string& id) {
  for (const char* shipped : kShippedPluginIds) {
    if (id == shipped) return true;
  }
  return false;
}

// Checks the whole id by explicit ASCII ranges, so the result does not depend on the locale. "a.b"
// passes; "a..b", ".a" and "core" do not. The empty test comes first because id[0] is inspected
// further down.
bool IsValidPluginId(const std::string& id) {
  if (id.empty() || id == "core") return false;
  if (id.find("..") != std::string::npos) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id[0])) return false;
  for (char c : id) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

Result<Manifest> ParseManifest(const std::string& text) {
  Result<json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const json doc = std::move(parsed).value();
  if (!doc.is_object()) return Error("manifest is not a JSON object");
  Manifest m;
  Error err;
  // Keeps the first error and drops later ones. The reads below still all run, so their order
  // decides which problem is reported when a manifest has several.
  auto check = [&](Error e) {
    if (e && !err) err = std::move(e);
  };
  check(ReadInt(doc, "api_version", m.api_version));
  check(ReadStrings(doc, "permissions", m.permissions, &m.permissions_present));
  check(ReadObjects(doc, "dependencies", m.dependencies,
                    [](const json& v, PluginDependency& d) {
                      if (Error e = ReadString(v, "id", d.id)) return e;
                      if (Error e = ReadString(v, "min_version", d.min_version)) return e;
                      return ReadString(v, "max_version", d.max_version);
                    }));
  check(ReadObjects(doc, "capabilities", m.capabilities,
                    [](const json& v, capability::Contract& c) {
                      // A contract has its own parser with its own error type, so the failure is
                      // carried over as text before ReadObjects adds the "capabilities" prefix.
                      auto parsed = capability::ParseContract(v);
                      if (!parsed.ok()) return Error(parsed.error().Text());
                      c = std::move(parsed).value();
                      return Error();
                    }));
  check(ReadObjects(doc, "uses", m.uses, [](const json& v, CapabilityRequirement& r) {
    if (Error e = ReadString(v, "id", r.id)) return e;
    if (Error e = ReadString(v, "provider", r.provider)) return e;
    if (Error e = ReadString(v, "min_version", r.min_version)) return e;
    return ReadString(v, "max_version", r.max_version);
  }));
  check(ReadString(doc, "id", m.id));
  check(ReadString(doc, "name", m.name));
  check(ReadString(doc, "mode", m.mode));
  check(ReadStrings(doc, "types", m.types));
  check(ReadString(doc, "entrypoint", m.entrypoint));
  check(ReadString(doc, "version", m.version));
  check(ReadBool(doc, "builtin", m.builtin));
  check(ReadOptionalBool(doc, "ack", m.ack));
  check(ReadStrings(doc, "files", m.files));
  check(ReadString(doc, "config", m.config));
  check(ReadString(doc, "poll_tier", m.poll_tier));
  if (err) return err;
  return m;
}

// The ordered JSON type keeps keys in the order they are added, so equal manifests give identical
// text. Optional keys are left out when empty, which reads back as the same empty default.
nlohmann::ordered_json ManifestToJson(const Manifest& m) {
  nlohmann::ordered_json j;
  j["api_version"] = m.api_version;
  j["permissions"] = m.permissions;
  if (!m.dependencies.empty()) {
    // This reference points into storage that may move when another key is added to `j`, so it
    // must not be used past this block. The same holds for `caps` and `uses`.
    auto& deps = j["dependencies"] = nlohmann::ordered_json::array();
    for (const auto& d : m.dependencies) {
      nlohmann::ordered_json e;
      e["id"] = d.id;
      e["min_version"] = d.min_version;
      if (!d.max_version.empty()) e["max_version"] = d.max_version;
      deps.push_back(std::move(e));
    }
  }
  if (!m.capabilities.empty()) {
    auto& caps = j["capabilities"] = nlohmann::ordered_json::array();
    for (const auto& c : m.capabilities) caps.push_back(capability::ContractToJson(c));
  }
  if (!m.uses.empty()) {
    auto& uses = j["uses"] = nlohmann::ordered_json::array();
    for (const auto& r : m.uses) {
      nlohmann::ordered_json e;
      e["id"] = r.id;
      if (!r.provider.empty()) e["provider"] = r.provider;
      e["min_version"] = r.min_version;
      if (!r.max_version.empty()) e["max_version"] = r.max_version;
      uses.push_back(std::move(e));
    }
  }
  j["id"] = m.id;
  j["name"] = m.name;
  j["mode"] = m.mode;
  j["types"] = m.types;
  j["entrypoint"] = m.entrypoint;
  j["version"] = m.version;
  j["builtin"] = m.builtin;
  // Written only when the manifest stated it, so that "not given" and an explicit value stay
  // distinct after a round trip.
  if (m.ack.has_value()) j["ack"] = *m.ack;
  j["files"] = m.files;
  if (!m.config.empty()) j["config"] = m.config;
  if (!m.poll_tier.empty()) j["poll_tier"] = m.poll_tier;
  return j;
}

// Returns the text unparsed. Every failure names the path or the reason, and nothing is read until
// the type and size checks have passed.
Result<std::string> ReadManifestText(const std::string& plugin_dir) {
  const std::string path = plugin_dir + "/" + kManifestFileName;
  // c_str() would end at an embedded NUL, so lstat would look at a shorter path than the one the
  // string holds.
  if (path.find('\0') != std::string::npos) return Error("path contains a NUL byte");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Error::Format("lstat %s: %s", path.c_str(), ErrnoText(errno).c_str());
  }
  if (!S_ISREG(st.st_mode)) return Error::Format("%s: not a regular file", path.c_str());
  if (static_cast<uint64_t>(st.st_size) > kMaxManifestBytes) {
    return Error::Format("%s: file too large", path.c_str());
  }
  // The size limit and the refusal of links are passed on again, because the file can change
  // between the lstat above and this read.
  return ReadFile(path, kMaxManifestBytes, /*no_follow=*/true);
}

// operator== compares the output of this method, so a field left out here no longer counts in
// comparisons. Zero columns or rows are omitted and therefore equal to absent ones.
nlohmann::ordered_json ButtonSpec::ToJson() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["title"] = title;
  if (!icon_key.empty()) j["icon_key"] = icon_key;
  if (columns != 0) j["columns"] = columns;
  if (rows != 0) j["rows"] = rows;
  j["action"] = action;
  j["plugin_id"] = plugin_id;
  if (editor.has_value()) {
    // Starts as an empty object, not null: an editor with both flags off must be written as {},
    // since FromJson takes null to mean that there is no editor.
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    if (editor->tap) e["tap"] = true;
    if (editor->toggle) e["toggle"] = true;
    j["editor"] = std::move(e);
  }
  if (!component_id.empty()) j["component_id"] = component_id;
  return j;
}

Result<ButtonSpec> ButtonSpec::FromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Error("button is not an object");
  ButtonSpec b;
  // The braces evaluate every read from left to right before the loop starts, so the first failing
  // field in this order is the one reported.
  for (auto e : {ReadString(j, "id", b.id), ReadString(j, "title", b.title),
                 ReadString(j, "icon_key", b.icon_key), ReadInt(j, "columns", b.columns),
                 ReadInt(j, "rows", b.rows), ReadString(j, "action", b.action),
                 ReadString(j, "plugin_id", b.plugin_id),
                 ReadString(j, "component_id", b.component_id)}) {
    if (e) return Error::Wrap("button", e);
  }
  if (auto it = j.find("editor"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Error("button: editor: not an object");
    EditorOpts opts;
    if (Error e = ReadBool(*it, "tap", opts.tap)) return Error::Wrap("button: editor", e);
    if (Error e = ReadBool(*it, "toggle", opts.toggle)) return Error::Wrap("button: editor", e);
    b.editor = opts;
  }
  return b;
}

// Writes the button list even when it is empty, while an empty version and a false `builtin` are
// left out.
nlohmann::ordered_json CatalogEntry::ToJson() const {
  nlohmann::ordered_json j;
  j["plugin_id"] = plugin_id;
  j["name"] = name;
  if (!version.empty()) j["version"] = version;
  j["mode"] = mode;
  if (builtin) j["builtin"] = true;
  auto& list = j["buttons"] = nlohmann::ordered_json::array();
  for (const auto& b : buttons) list.push_back(b.ToJson());
  return j;
}

}  // namespace padwire::plugin
