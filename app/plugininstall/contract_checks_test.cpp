/*
 * Runs ValidateContract on one good contract and on copies that each carry a single change, then
 * on the contracts compiled into the app. The broken copies are told apart by error text, so
 * rewording a message fails these tests. The last test takes the whole path from the resource
 * asset through LoadHostContracts to ValidateContract and PermissionDescription, and so needs the
 * generated asset linked in.
 */
#include "app/plugininstall/contract_checks.h"

#include <gtest/gtest.h>

#include "app/plugins/contract_rules.h"

namespace kavora {
namespace {

using nlohmann::json;

// The baseline has to stay valid, and its parts refer to each other by name: the group, method and
// topic name declared permissions, the method and topic name types, and Lines.lines points at
// Line. The cases reach in by key, and operator[] adds a missing key instead of failing, so after
// a rename here a case could quietly test something else.
json GoodContract() {
  return json::parse(R"({
    "id": "com.example.echo.cap", "version": "1.0.0",
    "permissions": {"com.example.echo.cap.say": "Say things", "com.example.echo.cap.hear": "Hear"},
    "groups": {"com.example.echo.cap.all": ["com.example.echo.cap.say", "com.example.echo.cap.hear"]},
    "types": {
      "Line": {"type": "object", "properties": {"text": {"type": "string"}},
               "required": ["text"], "additionalProperties": false},
      "Lines": {"type": "object", "properties": {"lines": {"type": "array",
                "items": {"$ref": "Line"}, "maxItems": 8}}, "additionalProperties": false}
    },
    "methods": {"say": {"request": "Line", "result": "Lines",
                        "permissions": ["com.example.echo.cap.say"]}},
    "topics": {"heard": {"type": "Line", "permissions": ["com.example.echo.cap.hear"]}}
  })");
}

// Several cases share a message, so `what` identifies the one that failed. Each change leaves the
// rest valid: the group named like a permission still has a declared member, and the topic case
// names a declared group where a permission is required. For nested arrays, the items of Lines
// point at Lines, whose own field is an array.
TEST(ValidateContract, EachRuleWithItsMessage) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* message;
  } cases[] = {
      {"upper-case id", [](json& c) { c["id"] = "Com.x"; },
       "Invalid capability identity or version"},
      {"two-part version", [](json& c) { c["version"] = "1.0"; },
       "Invalid capability identity or version"},
      {"no permissions", [](json& c) { c["permissions"] = json::object(); },
       "Invalid capability permissions"},
      {"foreign permission", [](json& c) { c["permissions"]["other.x"] = "x"; },
       "Invalid capability permissions"},
      {"blank description", [](json& c) { c["permissions"]["com.example.echo.cap.say"] = "  "; },
       "Invalid capability permissions"},
      {"group named like a permission",
       [](json& c) { c["groups"]["com.example.echo.cap.say"] = {"com.example.echo.cap.hear"}; },
       "Invalid capability permission group"},
      {"empty group", [](json& c) { c["groups"]["com.example.echo.cap.all"] = json::array(); },
       "Invalid capability permission group"},
      {"group of unknown", [](json& c) { c["groups"]["com.example.echo.cap.all"] = {"x"}; },
       "Invalid capability permission group"},
      {"method without permissions",
       [](json& c) { c["methods"]["say"]["permissions"] = json::array(); },
       "Operation requires declared permissions"},
      {"topic needs a group",
       [](json& c) { c["topics"]["heard"]["permissions"] = {"com.example.echo.cap.all"}; },
       "Operation requires declared permissions"},
      {"unknown result", [](json& c) { c["methods"]["say"]["result"] = "Nope"; },
       "Unknown contract type"},
      {"unknown topic type", [](json& c) { c["topics"]["heard"]["type"] = "Nope"; },
       "Unknown contract type"},
      {"open type", [](json& c) { c["types"]["Line"]["additionalProperties"] = true; },
       "Capability types must be closed objects"},
      {"unknown required", [](json& c) { c["types"]["Line"]["required"] = {"nope"}; },
       "Unknown required field"},
      {"object field", [](json& c) { c["types"]["Line"]["properties"]["text"]["type"] = "object"; },
       "Unsupported capability field type"},
      {"array without bound",
       [](json& c) { c["types"]["Lines"]["properties"]["lines"].erase("maxItems"); },
       "Invalid array field"},
      {"array of unknown",
       [](json& c) { c["types"]["Lines"]["properties"]["lines"]["items"]["$ref"] = "Nope"; },
       "Invalid array field"},
      {"nested arrays",
       [](json& c) { c["types"]["Lines"]["properties"]["lines"]["items"]["$ref"] = "Lines"; },
       "Nested arrays unsupported"},
  };
  // An Error is true when it holds a failure. A baseline that already failed would make the cases
  // below meaningless.
  EXPECT_FALSE(ValidateContract(GoodContract())) << ValidateContract(GoodContract()).message();
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one change cannot affect the next.
    json contract = GoodContract();
    c.change(contract);
    EXPECT_EQ(ValidateContract(contract).message(), c.message) << c.what;
  }
}

// Here a member is missing or has the wrong JSON kind, as with maxItems "8" instead of 8.
// Permissions set to an empty object break a rule in the test above; set to an array, they give
// the conversion error.
TEST(ValidateContract, MembersOfTheWrongKindFailWithAConversionError) {
  for (auto change : std::vector<std::function<void(json&)>>{
           [](json& c) { c["permissions"] = json::array(); }, [](json& c) { c.erase("methods"); },
           [](json& c) { c["types"] = "x"; },
           [](json& c) { c["types"]["Lines"]["properties"]["lines"]["maxItems"] = "8"; }}) {
    json contract = GoodContract();
    change(contract);
    padwire::Error error = ValidateContract(contract);
    ASSERT_TRUE(error);
    // Searching backwards from position 0 can match only at the start, so this pins the prefix and
    // leaves the detail after it free.
    EXPECT_EQ(error.message().rfind("Invalid capability contract: ", 0), 0u) << error.message();
  }
}

TEST(HostContracts, TheGeneratedAssetHoldsTheLibrarysBuiltInContracts) {
  padwire::Result<ContractMap> contracts = LoadHostContracts(ResourceAssets());
  ASSERT_TRUE(contracts.ok()) << contracts.error().message();
  std::vector<std::string> ids;
  for (const auto& [id, contract] : contracts->entries()) {
    ids.push_back(id);
    EXPECT_FALSE(ValidateContract(contract)) << id << ": " << ValidateContract(contract).message();
  }
  // Order counts too: entries() keeps the order of the asset's list, so adding, removing or moving
  // a built-in contract means changing this list.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"core.apps", "core.keyboard", "core.media", "core.pointer"}));
  EXPECT_EQ(PermissionDescription("core.apps.launch", *contracts), "Launch applications");
  // No contract declares this name, so it comes back unchanged.
  EXPECT_EQ(PermissionDescription("com.example.unknown", *contracts), "com.example.unknown");
}

}  // namespace
}  // namespace kavora
