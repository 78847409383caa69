/*
 * Checks a plugin's capability contract, given as JSON, before it is accepted. Checks run in
 * dependency order: identity gives the name prefix, permissions are checked against it, groups and
 * operations against the permissions, and operations and array fields against the declared types.
 * The first broken rule ends the run. Broken rules come back as an Error, while JSON of the wrong
 * shape throws inside and is turned into an Error at the single public entry point.
 */
#include "app/plugins/contract_rules.h"

#include <regex>
#include <string>

#include "firmware/base/json.h"

namespace kavora {
namespace {

using nlohmann::json;
using padwire::Error;

// A value that is absent or not a string counts as no match, so a numeric id gives the identity
// error instead of throwing. The whole string must match.
bool Matches(const json& value, const std::regex& pattern) {
  return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), pattern);
}

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// Searching backwards from position 0 tests only the start of the text, without scanning the rest.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// An absent member counts as `fallback`; a present one of another kind is an error.
const json& Member(const json& object, const char* key, json::value_t kind, const json& fallback) {
  // A null `fallback` marks the member as required. The result refers into `object` or to
  // `fallback` itself, so both must outlive its use.
  auto it = object.find(key);
  if (it == object.end()) {
    if (fallback.is_null())
      throw json::type_error::create(302, std::string(key) + " is missing", &object);
    return fallback;
  }
  if (it->type() != kind) {
    throw json::type_error::create(
        302, std::string(key) + " must be " + json(kind).type_name() + ", not " + it->type_name(),
        &object);
  }
  return *it;
}

const json kEmptyObject = json::object();
const json kEmptyArray = json::array();
const json kRequired;  // null: the member must be present

Error CheckContract(const json& c) {
  static const std::regex kId("^[a-z][a-z0-9_.]+$");
  static const std::regex kVersion("^[0-9]+\\.[0-9]+\\.[0-9]+$");
  if (!c.is_object()) throw json::type_error::create(302, "contract must be an object", &c);
  // An id needs at least two characters: "a" fails, "a1" passes. A version needs three numeric
  // parts, so "1.2" and "1.2.0-rc" both fail.
  if (!Matches(c.value("id", json()), kId) || !Matches(c.value("version", json()), kVersion)) {
    return Error("Invalid capability identity or version");
  }
  const std::string id = c.at("id").get<std::string>();
  // The trailing dot keeps similar ids apart: for "a.b", "a.b.read" passes but "a.bc.read" does
  // not.
  const std::string prefix = id + ".";

  const json& permissions = Member(c, "permissions", json::value_t::object, kRequired);
  if (permissions.empty()) return Error("Invalid capability permissions");
  for (const auto& [name, description] : permissions.items()) {
    if (!StartsWith(name, prefix) || !description.is_string() ||
        IsBlank(description.get_ref<const std::string&>())) {
      return Error("Invalid capability permissions");
    }
  }
  for (const auto& [name, members] :
       Member(c, "groups", json::value_t::object, kEmptyObject).items()) {
    // A group may not share a name with a permission, so a name means one or the other. Its
    // members must be declared permissions, which also rules out groups inside groups.
    if (!StartsWith(name, prefix) || permissions.contains(name) || !members.is_array() ||
        members.empty()) {
      return Error("Invalid capability permission group");
    }
    for (const json& member : members) {
      if (!member.is_string() || !permissions.contains(member.get<std::string>())) {
        return Error("Invalid capability permission group");
      }
    }
  }
  const json& types = Member(c, "types", json::value_t::object, kRequired);
  auto names_type = [&types](const json& operation, const char* key) {
    const json& name = Member(operation, key, json::value_t::string, kRequired);
    return types.contains(name.get<std::string>());
  };
  for (const char* kind : {"methods", "topics"}) {
    // A contract may offer no topics; it must offer methods.
    const json& fallback = std::string(kind) == "topics" ? kEmptyObject : kRequired;
    for (const auto& [name, operation] : Member(c, kind, json::value_t::object, fallback).items()) {
      const json& needs = Member(operation, "permissions", json::value_t::array, kRequired);
      if (needs.empty()) return Error("Operation requires declared permissions");
      for (const json& p : needs) {
        if (!p.is_string() || !permissions.contains(p.get<std::string>())) {
          return Error("Operation requires declared permissions");
        }
      }
      // Methods name two types, topics one. The member must be a string, or the lookup throws; a
      // string not declared under `types` yields the error below.
      bool known = std::string(kind) == "methods"
                       ? names_type(operation, "request") && names_type(operation, "result")
                       : names_type(operation, "type");
      if (!known) return Error("Unknown contract type");
    }
  }
  for (const auto& [name, type] : types.items()) {
    // Leaving out `additionalProperties` is not enough: the default null differs from false, so
    // the type is rejected.
    if (type.value("type", json()) != "object" ||
        type.value("additionalProperties", json()) != false) {
      return Error("Capability types must be closed objects");
    }
    const json& properties = Member(type, "properties", json::value_t::object, kRequired);
    for (const json& required : Member(type, "required", json::value_t::array, kEmptyArray)) {
      if (!required.is_string() || !properties.contains(required.get<std::string>())) {
        return Error("Unknown required field");
      }
    }
    for (const auto& [field_name, field] : properties.items()) {
      const json field_type = field.value("type", json());
      // Scalar fields need no further checks; the rest of the loop handles arrays only.
      if (field_type != "array") {
        if (field_type != "string" && field_type != "number" && field_type != "integer" &&
            field_type != "boolean") {
          return Error("Unsupported capability field type");
        }
        continue;
      }
      const json items = field.value("items", json());
      const json ref = items.is_object() ? items.value("$ref", json()) : json();
      int64_t max_items = 0;
      // Read without `Member`, which accepts one exact kind, because the JSON library stores
      // integers as either signed or unsigned. An absent limit stays 0 and is refused below, so
      // arrays must be bounded.
      if (auto limit = field.find("maxItems"); limit != field.end()) {
        if (!limit->is_number_integer()) {
          throw json::type_error::create(302, "maxItems must be an integer", &field);
        }
        max_items = limit->get<int64_t>();
      }
      // Array elements must refer to a declared type by its bare key in `types`, so inline element
      // schemas and arrays of scalars are refused.
      if (!ref.is_string() || !types.contains(ref.get<std::string>()) || max_items <= 0) {
        return Error("Invalid array field");
      }
      const json inner_properties =
          types.at(ref.get<std::string>()).value("properties", json::object());
      // Looks one level down, at the element type's own fields. That type may not have been
      // checked yet, hence the `is_object` guard.
      for (const auto& [inner_name, inner] : inner_properties.items()) {
        if (inner.is_object() && inner.value("type", json()) == "array") {
          return Error("Nested arrays unsupported");
        }
      }
    }
  }
  return Error();
}

}  // namespace

Error ValidateContract(const json& contract) {
  try {
    // Only JSON exceptions are converted; others, such as a failed allocation, still reach the
    // caller.
    return CheckContract(contract);
  } catch (const json::exception& e) {
    return Error("Invalid capability contract: " + padwire::JsonErrorText(e));
  }
}

}  // namespace kavora
