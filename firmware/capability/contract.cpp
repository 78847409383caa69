/*
 * Turns capability contract JSON into Contract values, checks that a contract is consistent in
 * itself, and checks request, result or event data against its types. Parsing comes first and
 * looks only at the JSON kinds; ValidateContract then judges names, references and limits, and the
 * value checks rely on what it has established. Parse failures come back as plain errors without a
 * code, while validation failures carry "invalid_arguments". Internally the parser throws, and
 * ParseContract turns the exception into a returned error. The built-in contracts are embedded
 * JSON text read through the same parser.
 */
#include "firmware/capability/contract.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "firmware/base/json.h"

namespace padwire::capability {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Gives validation failures in this file one code, which tells them apart from the code-less
// errors that ParseContract returns.
CapabilityError Invalid(std::string message) {
  return CapabilityError::Make(kInvalidArguments, std::move(message));
}

// Contract parsing mirrors a lenient JSON decoder: absent or null keys keep their zero
// value, unknown keys are ignored, a key of the wrong kind fails the whole parse.
struct ParseError {
  // Holds the finished message, including the path to the bad key, so ParseContract can return it
  // without adding context.
  std::string text;
};

// Being noreturn lets the getters end on a call to it with no return value after it. A bad
// minLength reads "capability contract: types.Launch.properties.target.minLength must be an
// integer", the path having been extended by each parser level on the way down.
[[noreturn]] void Fail(const std::string& where, const char* want) {
  throw ParseError{"capability contract: " + where + " must be " + want};
}

// An absent key, a null and an explicit "" all give the same empty string, so a caller cannot tell
// them apart; ValidateContract decides later whether empty is acceptable.
std::string GetString(const json& j, const char* key, const std::string& where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) Fail(where + "." + key, "a string");
  return it->get<std::string>();
}

// Null yields an empty list, but a null inside the list fails like any other non-string element.
// Order and duplicates are kept as written.
std::vector<std::string> StringList(const json& j, const std::string& where) {
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) Fail(where, "a list of strings");
  for (const auto& e : j) {
    if (!e.is_string()) Fail(where, "a list of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Needs no null test of its own, because StringList already reads null as an empty list.
std::vector<std::string> GetStringList(const json& j, const char* key, const std::string& where) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  return StringList(*it, where + "." + key);
}

// The returned pointer refers into `j`, so it is good only while `j` lives and stays unmodified.
// Null means absent or JSON null; an empty object gives a non-null pointer.
const json* GetObject(const json& j, const char* key, const std::string& where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_object()) Fail(where + "." + key, "an object");
  return &*it;
}

// Absent gives 0, which the value checks treat as no limit for maxItems and minLength. A number
// written with a fraction part, such as 512.0, is a float to the JSON library and fails here.
int64_t GetInt(const json& j, const char* key, const std::string& where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  Fail(where + "." + key, "an integer");
}

// Returns an optional rather than 0 for an absent key, since 0 is a meaningful bound: "minimum": 0
// on a volume level must differ from having no minimum.
std::optional<double> GetNumber(const json& j, const char* key, const std::string& where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) Fail(where + "." + key, "a number");
  return it->get<double>();
}

// Requires a real JSON boolean; 0, 1 or "true" fail the parse. For additionalProperties an absent
// key therefore means a closed object.
bool GetBool(const json& j, const char* key, const std::string& where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) Fail(where + "." + key, "a boolean");
  return it->get<bool>();
}

// The kind is tested before the getters run because find on a non-object simply reports no match,
// so a number or list here would otherwise read as a field with nothing set.
Field ParseField(const json& j, const std::string& where) {
  if (!j.is_object()) Fail(where, "an object");
  Field f;
  // An "items" object without "$ref" still sets f.items, with an empty ref, so the optional
  // records that the key was present and not that its reference is usable.
  if (const json* items = GetObject(j, "items", where)) {
    f.items = ItemsRef{GetString(*items, "$ref", where + ".items")};
  }
  f.ref = GetString(j, "$ref", where);
  f.max_items = GetInt(j, "maxItems", where);
  f.type = GetString(j, "type", where);
  f.enum_values = GetStringList(j, "enum", where);
  f.minimum = GetNumber(j, "minimum", where);
  f.maximum = GetNumber(j, "maximum", where);
  f.min_length = GetInt(j, "minLength", where);
  return f;
}

// Reads names without resolving them: a required name that has no property, or an item reference
// to an undeclared type, passes here and is caught by ValidateContract once the whole type table
// exists.
ObjectType ParseObject(const json& j, const std::string& where) {
  if (!j.is_object()) Fail(where, "an object");
  ObjectType t;
  t.type = GetString(j, "type", where);
  if (const json* props = GetObject(j, "properties", where)) {
    for (const auto& [name, f] : props->items()) {
      t.properties[name] = ParseField(f, where + ".properties." + name);
    }
  }
  t.required = GetStringList(j, "required", where);
  t.additional_properties = GetBool(j, "additionalProperties", where);
  return t;
}

// Fills a Contract section by section, and any ParseError leaves through the caller, so a
// half-filled contract is never returned. A missing section just leaves its table empty; whether
// that is allowed is for ValidateContract to say.
Contract ParseContractOrThrow(const json& j) {
  if (!j.is_object()) Fail("contract", "an object");
  Contract c;
  c.id = GetString(j, "id", "contract");
  c.version = GetString(j, "version", "contract");
  if (const json* perms = GetObject(j, "permissions", "contract")) {
    for (const auto& [name, desc] : perms->items()) {
      // A null description is kept as an empty one rather than dropping the permission, so
      // ValidateContract sees the entry and refuses it as an invalid declaration.
      if (!desc.is_string() && !desc.is_null()) Fail("permissions." + name, "a string");
      c.permissions[name] = desc.is_string() ? desc.get<std::string>() : "";
    }
  }
  if (const json* groups = GetObject(j, "groups", "contract")) {
    for (const auto& [name, members] : groups->items()) {
      c.groups[name] = StringList(members, "groups." + name);
    }
  }
  if (const json* types = GetObject(j, "types", "contract")) {
    for (const auto& [name, t] : types->items()) {
      c.types[name] = ParseObject(t, "types." + name);
    }
  }
  if (const json* methods = GetObject(j, "methods", "contract")) {
    for (const auto& [name, m] : methods->items()) {
      std::string where = "methods." + name;
      if (!m.is_object()) Fail(where, "an object");
      // The getters run before the assignment stores anything useful, and request, result and
      // permissions follow the member order of Method, so reordering that struct would swap the
      // values here.
      c.methods[name] = Method{GetString(m, "request", where), GetString(m, "result", where),
                               GetStringList(m, "permissions", where)};
    }
  }
  if (const json* topics = GetObject(j, "topics", "contract")) {
    for (const auto& [name, t] : topics->items()) {
      std::string where = "topics." + name;
      if (!t.is_object()) Fail(where, "an object");
      c.topics[name] = Topic{GetString(t, "type", where), GetStringList(t, "permissions", where)};
    }
  }
  return c;
}

// Leaves out members at their zero value, which ParseField restores when the key is absent. The
// bounds are tested for presence instead, so a minimum of 0 is still written.
ojson FieldToJson(const Field& f) {
  ojson j = ojson::object();
  if (f.items) {
    ojson items = ojson::object();
    if (!f.items->ref.empty()) items["$ref"] = f.items->ref;
    // Written with a fixed empty value whatever the reference is; ParseField reads only "$ref"
    // from "items", so it has no effect when the output is parsed again.
    items["type"] = "";
    j["items"] = items;
  }
  if (!f.ref.empty()) j["$ref"] = f.ref;
  if (f.max_items != 0) j["maxItems"] = f.max_items;
  j["type"] = f.type;
  if (!f.enum_values.empty()) j["enum"] = f.enum_values;
  if (f.minimum) j["minimum"] = *f.minimum;
  if (f.maximum) j["maximum"] = *f.maximum;
  if (f.min_length != 0) j["minLength"] = f.min_length;
  return j;
}

// The id and version patterns are checked by hand: std::regex matches recursively, one
// stack frame per character, so a long id in a plugin manifest would overflow the stack.

// ^[a-z][a-z0-9_.]+$
bool IsCapabilityId(std::string_view s) {
  // The pattern needs a first letter plus at least one more character, so "a" fails and "a1"
  // passes. The length test also has to come first, as s[0] and substr(1) rely on it.
  if (s.size() < 2 || s[0] < 'a' || s[0] > 'z') return false;
  for (char ch : s.substr(1)) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

// ^\d+\.\d+\.\d+$ with ASCII digits.
bool IsContractVersion(std::string_view s) {
  // `runs` counts finished digit runs, each closed by a dot, and `digits` is the length of the
  // current one. For "1.1.0" the two dots bring runs to 2 and the last 0 leaves digits at 1, so it
  // passes.
  int runs = 0;
  size_t digits = 0;
  for (char ch : s) {
    if (ch >= '0' && ch <= '9') {
      // Only whether the count is above zero matters; the digits are never converted to a number,
      // so a very long run cannot overflow a version component.
      ++digits;
    } else if (ch == '.' && digits > 0 && runs < 2) {
      ++runs;
      digits = 0;
    } else {
      return false;
    }
  }
  // Catches text that ends too early: "1.2" has one run closed, and "1.2." has two but no digits
  // after the last dot.
  return runs == 2 && digits > 0;
}

// `name` begins with "<id>." and carries more after it.
bool Namespaced(const std::string& name, const std::string& id) {
  // The dot is part of the prefix so that "core.appstore.x" does not count as belonging to
  // "core.apps". The size test refuses the bare "core.apps.", where 10 is not greater than 9 + 1.
  return name.starts_with(id + ".") && name.size() > id.size() + 1;
}

// A method's request type or a topic's type, and the permissions the operation needs.
Status CheckOperation(const Contract& c, const std::string& type,
                      const std::vector<std::string>& permissions) {
  // An operation must name at least one permission, so none can be declared as open to everyone by
  // leaving the list out.
  if (permissions.empty()) return Invalid("operation lacks permissions");
  if (!c.types.contains(type)) return Invalid("unknown type: " + type);
  for (const auto& p : permissions) {
    // Looks only among single permissions, not groups: a method that lists "core.media.read",
    // which is a group, is refused as unknown.
    if (!c.permissions.contains(p)) return Invalid("unknown permission: " + p);
  }
  return std::nullopt;
}

// These are the type names FieldAccepts has a branch for. A new one must be added in both places,
// or contracts using it would validate while their values were all refused.
bool IsSupportedFieldType(const std::string& t) {
  return t == "number" || t == "integer" || t == "string" || t == "boolean" || t == "array";
}

// Both ends are inclusive, so a level of 0 or 1 fits the range 0 to 1. NaN would pass, since its
// comparisons are false; the caller has to rule it out first.
bool InBounds(double v, const Field& f) {
  if (f.minimum && v < *f.minimum) return false;
  if (f.maximum && v > *f.maximum) return false;
  return true;
}

// Declared ahead because the two checks call each other: an object checks its fields, and an array
// field checks its elements as objects. ValidateContract forbids array fields in item types, which
// keeps the recursion to one nested level for a contract that passed it.
Status CheckObject(const ObjectType& type, const json& value, const TypeTable& types);

// Answers only yes or no, so CheckObject can name the outer field but not which array element or
// inner member was wrong. Null fits no type, so an optional field must be left out rather than
// sent as null.
bool FieldAccepts(const Field& f, const json& v, const TypeTable& types) {
  if (f.type == "number" || f.type == "integer") {
    if (!v.is_number()) return false;
    double d = v.get<double>();
    // Must stay ahead of InBounds, which would let NaN through, and also keeps infinities out of
    // fields that declare no bounds.
    if (!std::isfinite(d)) return false;
    // A float with no fraction counts as an integer: 3.0 passes and 3.5 does not. Values the JSON
    // library already stores as integers skip the test.
    if (f.type == "integer" && v.is_number_float() && std::trunc(d) != d) return false;
    return InBounds(d, f);
  }
  if (f.type == "string") {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    // Measures bytes, not characters, so a single "é" in UTF-8 counts as 2 toward the minimum.
    // With min_length 0 every string passes this test.
    if (static_cast<int64_t>(s.size()) < f.min_length) return false;
    // An empty list means any string is allowed. Otherwise the match is exact and case-sensitive:
    // "Playing" is not "playing".
    if (!f.enum_values.empty()) {
      bool found = false;
      for (const auto& e : f.enum_values) found = found || e == s;
      if (!found) return false;
    }
    return true;
  }
  if (f.type == "boolean") return v.is_boolean();
  if (f.type == "array") {
    if (!v.is_array()) return false;
    // The limit itself is allowed: with 512, an array of 512 passes and one of 513 fails. Testing
    // the size first avoids walking an oversized array. Zero means no limit here, though
    // ValidateContract demands a positive one.
    if (f.max_items > 0 && static_cast<int64_t>(v.size()) > f.max_items) return false;
    // An empty array has no elements to check, so it is accepted before the item type is looked
    // up.
    if (v.empty()) return true;
    if (!f.items) return false;
    auto it = types.find(f.items->ref);
    // Keeps a non-empty array from being accepted, or the end iterator from being dereferenced,
    // when the type table passed in lacks the item type.
    if (it == types.end()) return false;
    for (const auto& e : v) {
      if (!e.is_object() || CheckObject(it->second, e, types)) return false;
    }
    return true;
  }
  return false;
}

// Returns the first problem found, with required names checked before the members present, so
// {"x": 1} against "Launch" reports "missing target" rather than the unknown "x".
Status CheckObject(const ObjectType& type, const json& value, const TypeTable& types) {
  if (!value.is_object()) return Invalid("expected object");
  for (const auto& name : type.required) {
    // Tests presence only; a required member set to null gets past this line and is refused by
    // FieldAccepts below.
    if (!value.contains(name)) return Invalid("missing " + name);
  }
  for (const auto& [name, v] : value.items()) {
    auto it = type.properties.find(name);
    // Unlisted members are refused without consulting additional_properties. That agrees with
    // ValidateContract, which accepts only closed types; supporting open ones would need a change
    // in both.
    if (it == type.properties.end()) return Invalid("unknown field " + name);
    if (!FieldAccepts(it->second, v, types)) return Invalid("invalid " + name);
  }
  return std::nullopt;
}

// The built-in contracts, in their fixed order.
constexpr const char kCoreContractsJson[] = R"JSON([
{
  "id": "core.apps",
  "version": "1.1.0",
  "permissions": {
    "core.apps.launch": "Launch applications",
    "core.apps.read": "Read installed application names and launch targets"
  },
  "types": {
    "Empty": {"type": "object", "properties": {}, "additionalProperties": false},
    "Launch": {"type": "object",
      "properties": {"target": {"type": "string", "minLength": 1}},
      "required": ["target"], "additionalProperties": false},
    "Application": {"type": "object",
      "properties": {"id": {"type": "string"}, "name": {"type": "string"},
                     "target": {"type": "string"}},
      "required": ["id", "name", "target"], "additionalProperties": false},
    "Applications": {"type": "object",
      "properties": {"apps": {"items": {"$ref": "Application"}, "maxItems": 512,
                              "type": "array"}},
      "required": ["apps"], "additionalProperties": false}
  },
  "methods": {
    "launch": {"request": "Launch", "result": "Empty", "permissions": ["core.apps.launch"]},
    "list": {"request": "Empty", "result": "Applications", "permissions": ["core.apps.read"]}
  }
},
{
  "id": "core.keyboard",
  "version": "1.0.0",
  "permissions": {
    "core.keyboard.press": "Send keyboard keys",
    "core.keyboard.hotkey": "Execute keyboard shortcuts"
  },
  "types": {
    "Empty": {"type": "object", "properties": {}, "additionalProperties": false},
    "Key": {"type": "object", "properties": {"key": {"type": "string"}},
      "required": ["key"], "additionalProperties": false},
    "Combo": {"type": "object", "properties": {"combo": {"type": "string"}},
      "required": ["combo"], "additionalProperties": false}
  },
  "methods": {
    "press": {"request": "Key", "result": "Empty", "permissions": ["core.keyboard.press"]},
    "hotkey": {"request": "Combo", "result": "Empty", "permissions": ["core.keyboard.hotkey"]}
  }
},
{
  "id": "core.media",
  "version": "1.0.0",
  "permissions": {
    "core.media.playback.read": "Read playback status",
    "core.media.playback.control": "Control media playback",
    "core.media.track.read": "Read track title, artist and album",
    "core.media.volume.read": "Read system volume and mute status",
    "core.media.volume.control": "Change system volume and mute"
  },
  "groups": {
    "core.media.read": ["core.media.playback.read", "core.media.track.read",
                        "core.media.volume.read"],
    "core.media.volume": ["core.media.volume.read", "core.media.volume.control"],
    "core.media.all": ["core.media.playback.read", "core.media.playback.control",
                       "core.media.track.read", "core.media.volume.read",
                       "core.media.volume.control"]
  },
  "types": {
    "Empty": {"type": "object", "properties": {}, "additionalProperties": false},
    "Playback": {"type": "object",
      "properties": {"status": {"type": "string",
                                "enum": ["playing", "paused", "stopped", "unknown"]},
                     "available": {"type": "boolean"}},
      "required": ["status", "available"], "additionalProperties": false},
    "Track": {"type": "object",
      "properties": {"title": {"type": "string"}, "artist": {"type": "string"},
                     "album": {"type": "string"}, "app": {"type": "string"},
                     "available": {"type": "boolean"}},
      "required": ["title", "artist", "album", "app", "available"],
      "additionalProperties": false},
    "Volume": {"type": "object",
      "properties": {"level": {"type": "number", "minimum": 0, "maximum": 1},
                     "muted": {"type": "boolean"}, "available": {"type": "boolean"}},
      "required": ["level", "muted", "available"], "additionalProperties": false},
    "SetVolume": {"type": "object",
      "properties": {"level": {"type": "number", "minimum": 0, "maximum": 1}},
      "required": ["level"], "additionalProperties": false},
    "AdjustVolume": {"type": "object",
      "properties": {"delta": {"type": "number", "minimum": -1, "maximum": 1}},
      "required": ["delta"], "additionalProperties": false},
    "Mute": {"type": "object", "properties": {"muted": {"type": "boolean"}},
      "required": ["muted"], "additionalProperties": false}
  },
  "methods": {
    "getPlayback": {"request": "Empty", "result": "Playback",
                    "permissions": ["core.media.playback.read"]},
    "getTrack": {"request": "Empty", "result": "Track", "permissions": ["core.media.track.read"]},
    "getVolume": {"request": "Empty", "result": "Volume",
                  "permissions": ["core.media.volume.read"]},
    "togglePlayback": {"request": "Empty", "result": "Empty",
                       "permissions": ["core.media.playback.control"]},
    "play": {"request": "Empty", "result": "Empty", "permissions": ["core.media.playback.control"]},
    "pause": {"request": "Empty", "result": "Empty",
              "permissions": ["core.media.playback.control"]},
    "next": {"request": "Empty", "result": "Empty", "permissions": ["core.media.playback.control"]},
    "previous": {"request": "Empty", "result": "Empty",
                 "permissions": ["core.media.playback.control"]},
    "setVolume": {"request": "SetVolume", "result": "Empty",
                  "permissions": ["core.media.volume.control"]},
    "adjustVolume": {"request": "AdjustVolume", "result": "Empty",
                     "permissions": ["core.media.volume.control"]},
    "setMute": {"request": "Mute", "result": "Empty", "permissions": ["core.media.volume.control"]}
  },
  "topics": {
    "playback": {"type": "Playback", "permissions": ["core.media.playback.read"]},
    "track": {"type": "Track", "permissions": ["core.media.track.read"]},
    "volume": {"type": "Volume", "permissions": ["core.media.volume.read"]}
  }
},
{
  "id": "core.pointer",
  "version": "1.0.0",
  "permissions": {"core.pointer.control": "Move the pointer, click and scroll"},
  "types": {
    "Empty": {"type": "object", "properties": {}, "additionalProperties": false},
    "Motion": {"type": "object",
      "properties": {"dx": {"type": "number"}, "dy": {"type": "number"},
                     "sensitivity": {"type": "number", "minimum": 0.01, "maximum": 20}},
      "required": ["dx", "dy", "sensitivity"], "additionalProperties": false},
    "Click": {"type": "object",
      "properties": {"button": {"type": "string", "enum": ["left", "right"]},
                     "double_click": {"type": "boolean"}},
      "required": ["button", "double_click"], "additionalProperties": false}
  },
  "methods": {
    "move": {"request": "Motion", "result": "Empty", "permissions": ["core.pointer.control"]},
    "scroll": {"request": "Motion", "result": "Empty", "permissions": ["core.pointer.control"]},
    "click": {"request": "Click", "result": "Empty", "permissions": ["core.pointer.control"]}
  }
}
])JSON";

}  // namespace

// A plain error with the text "boom" becomes {"code": "provider_failed", "message": "boom"}, so
// the code member is not empty in the output.
nlohmann::ordered_json CapabilityError::ToJson() const {
  CapabilityError e = AsCapability();
  return ojson{{"code", e.code}, {"message", e.message}};
}

// The ordered JSON type keeps keys in the order they are added, so the order of statements here
// fixes the order of the output. All five tables appear even when empty, as {}, and the result has
// the shape ParseContract reads.
nlohmann::ordered_json ContractToJson(const Contract& c) {
  ojson j = ojson::object();
  j["id"] = c.id;
  j["version"] = c.version;
  j["permissions"] = ojson::object();
  for (const auto& [k, v] : c.permissions) j["permissions"][k] = v;
  j["groups"] = ojson::object();
  for (const auto& [k, v] : c.groups) j["groups"][k] = v;
  j["types"] = ojson::object();
  for (const auto& [name, t] : c.types) {
    ojson tj = ojson::object();
    tj["type"] = t.type;
    tj["properties"] = ojson::object();
    for (const auto& [pname, f] : t.properties) tj["properties"][pname] = FieldToJson(f);
    // Omitted when empty, as ParseObject reads an absent list as empty; "additionalProperties" is
    // written either way.
    if (!t.required.empty()) tj["required"] = t.required;
    tj["additionalProperties"] = t.additional_properties;
    j["types"][name] = tj;
  }
  j["methods"] = ojson::object();
  for (const auto& [name, m] : c.methods) {
    j["methods"][name] =
        ojson{{"request", m.request}, {"result", m.result}, {"permissions", m.permissions}};
  }
  j["topics"] = ojson::object();
  for (const auto& [name, t] : c.topics) {
    j["topics"][name] = ojson{{"type", t.type}, {"permissions", t.permissions}};
  }
  return j;
}

// Checks structure only, so a successful result may still be an unusable contract until
// ValidateContract has passed it. The two handlers cover the parser's own failures and those of
// the JSON library; other exceptions, such as running out of memory, go on to the caller.
CapResult<Contract> ParseContract(const nlohmann::json& j) {
  try {
    return ParseContractOrThrow(j);
  } catch (const ParseError& e) {
    return CapabilityError::Plain(e.text);
  } catch (const nlohmann::json::exception& e) {
    return CapabilityError::Plain(std::string("capability contract: ") + e.what());
  }
}

// The discarded state has to be tested first: handed on to ParseContract, it would be reported as
// a contract that is not an object instead of as invalid JSON.
CapResult<Contract> ParseContractText(std::string_view json_text) {
  json j = ParseJsonOrDiscarded(json_text);
  if (j.is_discarded()) return CapabilityError::Plain("capability contract: invalid JSON");
  return ParseContract(j);
}

// Returns the first fault, going from the header through permissions, methods, topics and groups
// to types. The value checks depend on its guarantees: references resolve, types are closed and
// arrays have a limit.
Status ValidateContract(const Contract& c) {
  if (!IsCapabilityId(c.id) || !IsContractVersion(c.version) || c.permissions.empty()) {
    return Invalid("incomplete capability contract");
  }
  for (const auto& [name, desc] : c.permissions) {
    // Every permission must sit under the contract's own id, so "core.apps" cannot declare
    // "core.media.volume.read", and each needs a description.
    if (!Namespaced(name, c.id) || desc.empty()) return Invalid("invalid permission declaration");
  }
  for (const auto& [name, m] : c.methods) {
    if (auto err = CheckOperation(c, m.request, m.permissions)) return err;
    // CheckOperation covers the request type only, so the result type is looked up separately
    // here. A topic has a single type and needs no such step.
    if (!c.types.contains(m.result)) return Invalid("unknown result type");
  }
  for (const auto& [name, t] : c.topics) {
    if (auto err = CheckOperation(c, t.type, t.permissions)) return err;
  }
  for (const auto& [name, members] : c.groups) {
    if (!Namespaced(name, c.id) || members.empty()) return Invalid("invalid permission group");
    // Groups and permissions share the same naming scheme, so a name used for both would be
    // ambiguous.
    if (c.permissions.contains(name)) return Invalid("group conflicts with permission");
    for (const auto& p : members) {
      // Members must be single permissions; a group cannot contain another group, so expanding one
      // takes a single step.
      if (!c.permissions.contains(p)) return Invalid("unknown group permission");
    }
  }
  for (const auto& [name, t] : c.types) {
    for (const auto& r : t.required) {
      // Without this, no value could ever fit the type: leaving the name out would be "missing",
      // and sending it would be an "unknown field".
      if (!t.properties.contains(r)) return Invalid("unknown required property");
    }
    if (t.type != "object" || t.additional_properties) {
      return Invalid("types must be closed objects");
    }
    for (const auto& [pname, f] : t.properties) {
      if (!IsSupportedFieldType(f.type)) return Invalid("unsupported field type");
      if (f.type != "array") continue;
      // An array needs both an item type and a positive maximum, so leaving maxItems out, which
      // parses as 0, is refused here.
      if (!f.items || f.max_items <= 0) return Invalid("invalid array field");
      auto item = c.types.find(f.items->ref);
      if (item == c.types.end()) return Invalid("unknown array item type");
      for (const auto& [iname, ifield] : item->second.properties) {
        // Also rules out recursive types: a type holding an array of itself has an array field in
        // its item type and fails here. Other faults of the item type are found when the outer
        // loop reaches it.
        if (ifield.type == "array") return Invalid("nested arrays unsupported");
      }
    }
  }
  return std::nullopt;
}

// Takes JSON text, and text that does not parse gives the same "expected object" as valid JSON of
// another kind. `types` should be the table of the contract that `type` comes from, as item
// references are looked up in it by name.
Status ValidateValue(const ObjectType& type, std::string_view data, const TypeTable& types) {
  json value = ParseJsonOrDiscarded(data);
  if (value.is_discarded()) return Invalid("expected object");
  return CheckObject(type, value, types);
}

// For callers that already hold parsed JSON; it applies the same rules as ValidateValue without
// the parsing step.
Status ValidateParsedValue(const ObjectType& type, const json& value, const TypeTable& types) {
  return CheckObject(type, value, types);
}

std::vector<Contract> CoreContracts() {
  json all = json::parse(kCoreContractsJson, nullptr, false);
  // With exceptions turned off, a syntax error yields a discarded value, which is not an array, so
  // this one test covers both bad syntax and a wrong outer shape. The text is compiled in, so a
  // failure is a build mistake and stops the process.
  if (!all.is_array()) {
    std::fprintf(stderr, "built-in capability contracts do not parse\n");
    std::abort();
  }
  std::vector<Contract> out;
  for (const auto& j : all) {
    auto c = ParseContract(j);
    if (!c.ok()) {
      std::fprintf(stderr, "built-in capability contract: %s\n", c.error().Text().c_str());
      std::abort();
    }
    // Moving `c` selects the rvalue overload of value(), so the contract's tables are moved into
    // the list instead of copied.
    out.push_back(std::move(c).value());
  }
  return out;
}

}  // namespace padwire::capability
