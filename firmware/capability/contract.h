// Capability contracts: the record, its JSON form, the contract and value validators
// and the four built-in contracts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/capability/capability_error.h"

namespace padwire::capability {

// `items` of an array field: only its "$ref" is used.
struct ItemsRef {
  std::string ref;
  bool operator==(const ItemsRef&) const = default;
};

struct Field {
  std::optional<ItemsRef> items;
  std::string ref;        // "$ref"
  int64_t max_items = 0;  // "maxItems"; 0 = absent
  std::string type;
  std::vector<std::string> enum_values;  // "enum"
  std::optional<double> minimum;
  std::optional<double> maximum;
  int64_t min_length = 0;  // "minLength"; 0 = absent
  bool operator==(const Field&) const = default;
};

struct ObjectType {
  std::string type = "object";
  std::map<std::string, Field> properties;
  std::vector<std::string> required;
  bool additional_properties = false;  // "additionalProperties"
  bool operator==(const ObjectType&) const = default;
};

struct Method {
  std::string request;
  std::string result;
  std::vector<std::string> permissions;
  bool operator==(const Method&) const = default;
};

struct Topic {
  std::string type;
  std::vector<std::string> permissions;
  bool operator==(const Topic&) const = default;
};

using TypeTable = std::map<std::string, ObjectType>;

struct Contract {
  std::string id;
  std::string version;
  std::map<std::string, std::string> permissions;            // name -> description
  std::map<std::string, std::vector<std::string>> groups;    // name -> members
  TypeTable types;
  std::map<std::string, Method> methods;
  std::map<std::string, Topic> topics;
  bool operator==(const Contract&) const = default;
};

// JSON form (keys as in manifests and the built-in data). Parsing fails with a plain
// error when a key holds the wrong kind of JSON value.
nlohmann::ordered_json ContractToJson(const Contract& c);
CapResult<Contract> ParseContract(const nlohmann::json& j);
CapResult<Contract> ParseContractText(std::string_view json_text);

// No error when acceptable, else "invalid_arguments" with the first failing rule.
Status ValidateContract(const Contract& c);

// Checks one JSON document against one object type; array items are looked up in
// `types`. No error, or "invalid_arguments".
Status ValidateValue(const ObjectType& type, std::string_view data, const TypeTable& types);
// The same check for a document already parsed.
Status ValidateParsedValue(const ObjectType& type, const nlohmann::json& value,
                           const TypeTable& types);

// The four built-in contracts, "core.apps", "core.keyboard", "core.media",
// "core.pointer", parsed afresh on every call.
std::vector<Contract> CoreContracts();

}  // namespace padwire::capability
