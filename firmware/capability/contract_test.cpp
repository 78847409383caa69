/*
 * Exercises the contract parser, the contract and value validators, the built-in contracts and the
 * text and JSON forms of CapabilityError. The validator tests are mostly tables whose rows hold an
 * input and the exact message expected, or nullptr when the input must pass. Contract rows start
 * from a fresh Base() and change it through a callback, while value rows look up a type in the
 * built-in contracts and check a JSON text against it. Because messages are compared exactly,
 * rewording a message or reordering the validator's rules can break rows here.
 */
#include "firmware/capability/contract.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace padwire::capability {
namespace {

// A small valid contract that each case breaks in one place.
Contract Base() {
  // Item and List leave out additionalProperties and rely on a missing key being read as false;
  // were it true, the base would fail with "types must be closed objects".
  auto c = ParseContractText(R"({
    "id": "demo.cap", "version": "1.2.3",
    "permissions": {"demo.cap.read": "Read", "demo.cap.write": "Write"},
    "groups": {"demo.cap.all": ["demo.cap.read", "demo.cap.write"]},
    "types": {
      "Empty": {"type": "object", "properties": {}, "additionalProperties": false},
      "Item": {"type": "object", "properties": {"name": {"type": "string"}},
               "required": ["name"]},
      "List": {"type": "object",
               "properties": {"items": {"items": {"$ref": "Item"}, "maxItems": 3,
                                        "type": "array"}}}
    },
    "methods": {"get": {"request": "Empty", "result": "List",
                        "permissions": ["demo.cap.read"]}},
    "topics": {"state": {"type": "Item", "permissions": ["demo.cap.read"]}}
  })");
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return *c;
}

struct ContractCase {
  const char* name;
  std::function<void(Contract&)> mutate;
  const char* message;  // nullptr: valid
};

// The message shows which check fires first. The id "d_" is long enough to pass the id check, but
// then "demo.cap.read" no longer lies under the contract's id, so the permission check reports.
// The megabyte "demoxxx..." id behaves the same way, which proves that the id itself was accepted;
// with "!" at its end the id check reports instead.
TEST(ValidateContractTest, Messages) {
  const ContractCase cases[] = {
      {"valid", [](Contract&) {}, nullptr},
      {"single letter id", [](Contract& c) { c.id = "d"; }, "incomplete capability contract"},
      {"upper-case id", [](Contract& c) { c.id = "Demo.cap"; }, "incomplete capability contract"},
      {"two-number version", [](Contract& c) { c.version = "1.2"; },
       "incomplete capability contract"},
      {"lettered version", [](Contract& c) { c.version = "v1.2.3"; },
       "incomplete capability contract"},
      {"no permissions", [](Contract& c) { c.permissions.clear(); },
       "incomplete capability contract"},
      // Ids and versions of any length are checked without exhausting the stack.
      {"megabyte id", [](Contract& c) { c.id = "demo" + std::string(1 << 20, 'x'); },
       "invalid permission declaration"},
      {"megabyte id, bad last letter",
       [](Contract& c) { c.id = "demo" + std::string(1 << 20, 'x') + "!"; },
       "incomplete capability contract"},
      {"megabyte version", [](Contract& c) { c.version = std::string(1 << 20, '7') + ".0.1"; },
       nullptr},
      {"two-letter id", [](Contract& c) { c.id = "d_"; }, "invalid permission declaration"},
      {"four-number version", [](Contract& c) { c.version = "1.2.3.4"; },
       "incomplete capability contract"},
      {"version with empty run", [](Contract& c) { c.version = "1..3"; },
       "incomplete capability contract"},
      {"version with trailing dot", [](Contract& c) { c.version = "1.2.3."; },
       "incomplete capability contract"},
      {"version with trailing newline", [](Contract& c) { c.version = "1.2.3\n"; },
       "incomplete capability contract"},
      {"id with trailing newline", [](Contract& c) { c.id = "demo.cap\n"; },
       "incomplete capability contract"},
      {"permission equal to id", [](Contract& c) { c.permissions["demo.cap"] = "x"; },
       "invalid permission declaration"},
      {"permission of other id", [](Contract& c) { c.permissions["other.read"] = "x"; },
       "invalid permission declaration"},
      {"empty description", [](Contract& c) { c.permissions["demo.cap.read"] = ""; },
       "invalid permission declaration"},
      {"method without permission", [](Contract& c) { c.methods["get"].permissions.clear(); },
       "operation lacks permissions"},
      {"method unknown request", [](Contract& c) { c.methods["get"].request = "Nope"; },
       "unknown type: Nope"},
      {"method unknown permission",
       [](Contract& c) { c.methods["get"].permissions = {"demo.cap.nope"}; },
       "unknown permission: demo.cap.nope"},
      {"method unknown result", [](Contract& c) { c.methods["get"].result = "Nope"; },
       "unknown result type"},
      {"topic without permission", [](Contract& c) { c.topics["state"].permissions.clear(); },
       "operation lacks permissions"},
      {"topic unknown type", [](Contract& c) { c.topics["state"].type = "Gone"; },
       "unknown type: Gone"},
      {"topic unknown permission",
       [](Contract& c) { c.topics["state"].permissions = {"demo.cap.x"}; },
       "unknown permission: demo.cap.x"},
      {"group without members", [](Contract& c) { c.groups["demo.cap.all"].clear(); },
       "invalid permission group"},
      {"group outside namespace", [](Contract& c) { c.groups["other.all"] = {"demo.cap.read"}; },
       "invalid permission group"},
      {"group named like permission",
       [](Contract& c) { c.groups["demo.cap.read"] = {"demo.cap.write"}; },
       "group conflicts with permission"},
      {"group unknown member", [](Contract& c) { c.groups["demo.cap.all"] = {"demo.cap.x"}; },
       "unknown group permission"},
      {"unknown required", [](Contract& c) { c.types["Item"].required = {"nope"}; },
       "unknown required property"},
      {"open type", [](Contract& c) { c.types["Item"].additional_properties = true; },
       "types must be closed objects"},
      {"string type", [](Contract& c) { c.types["Item"].type = "string"; },
       "types must be closed objects"},
      {"object property", [](Contract& c) { c.types["Item"].properties["name"].type = "object"; },
       "unsupported field type"},
      {"array without maxItems",
       [](Contract& c) { c.types["List"].properties["items"].max_items = 0; },
       "invalid array field"},
      {"array without items",
       [](Contract& c) { c.types["List"].properties["items"].items.reset(); },
       "invalid array field"},
      {"array of unknown type",
       [](Contract& c) { c.types["List"].properties["items"].items->ref = "Nope"; },
       "unknown array item type"},
      {"nested array",
       [](Contract& c) {
         // The inner array is well formed by itself, with an item type that exists and a maxItems
         // of 1. It is refused because List.items already holds Item values, so an array inside
         // Item puts an array within an array.
         Field inner;
         inner.type = "array";
         inner.items = ItemsRef{"Item"};
         inner.max_items = 1;
         c.types["Item"].properties["more"] = inner;
       },
       "nested arrays unsupported"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new contract per row keeps one row's damage from reaching the next.
    Contract c = Base();
    tc.mutate(c);
    Status err = ValidateContract(c);
    if (tc.message == nullptr) {
      EXPECT_FALSE(err) << err->Text();
      continue;
    }
    // Stops the test here when no error came back, because the next lines read through err.
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, "invalid_arguments");
    EXPECT_EQ(err->message, tc.message);
  }
}

TEST(ValidateContractTest, StepsRunInOrder) {
  // A bad permission and a bad type together: the permission step reports first.
  Contract c = Base();
  // The table above shows that each of these two edits fails alone; together they reveal the
  // order, since validation reports its first failing rule.
  c.permissions["demo.cap"] = "x";
  c.types["Item"].type = "string";
  EXPECT_EQ(ValidateContract(c)->message, "invalid permission declaration");
}

// An edit to the built-in contracts must keep them valid and keep the ids in this order, as the
// later checks pick media and pointer by index 2 and 3.
TEST(CoreContractsTest, FourValidContractsInOrder) {
  auto contracts = CoreContracts();
  ASSERT_EQ(contracts.size(), 4u);
  const char* ids[] = {"core.apps", "core.keyboard", "core.media", "core.pointer"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(contracts[i].id, ids[i]);
    Status err = ValidateContract(contracts[i]);
    EXPECT_FALSE(err) << ids[i] << ": " << err->Text();
    // The JSON form parses back to the same record.
    auto again = ParseContract(nlohmann::json::parse(ContractToJson(contracts[i]).dump()));
    ASSERT_TRUE(again.ok());
    // Compares all fields through the defaulted operator==, so a value in the built-in data that
    // is lost on writing or on reading back shows up here.
    EXPECT_EQ(*again, contracts[i]);
  }
  EXPECT_EQ(contracts[0].version, "1.1.0");
  const auto& media = contracts[2];
  EXPECT_EQ(media.groups.at("core.media.all"),
            (std::vector<std::string>{"core.media.playback.read", "core.media.playback.control",
                                      "core.media.track.read", "core.media.volume.read",
                                      "core.media.volume.control"}));
  EXPECT_EQ(media.methods.size(), 11u);
  EXPECT_EQ(media.topics.size(), 3u);
  // minimum is an optional, so this fails both when the bound is absent and when it differs from
  // 0.01.
  EXPECT_EQ(contracts[3].types.at("Motion").properties.at("sensitivity").minimum, 0.01);
}

// Parsing minds the kind of each value: a number as id, an array where the permissions object
// belongs and a fractional maxItems all fail. Missing keys are no parse error, so "{}" gives an
// empty contract and it is left to ValidateContract to refuse it.
TEST(ParseContractTest, WrongKindsAreErrors) {
  EXPECT_FALSE(ParseContractText(R"({"id": 5})").ok());
  EXPECT_FALSE(ParseContractText(R"({"permissions": []})").ok());
  EXPECT_FALSE(ParseContractText(R"({"types": {"T": {"properties": {"a": {"maxItems": 1.5}}}}})").ok());
  EXPECT_FALSE(ParseContractText("not json").ok());
  auto empty = ParseContractText("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(ValidateContract(*empty)->message, "incomplete capability contract");
}

struct ValueCase {
  const char* contract;
  const char* type;
  std::string value;
  const char* message;  // nullptr: valid
};

// Builds an Applications document with n identical entries, so Apps(2) holds two apps with id "a".
// With drop_name each entry lacks its name, which makes the item itself invalid while the array
// stays within its size limit.
std::string Apps(int n, bool drop_name = false) {
  std::string out = R"({"apps": [)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += drop_name ? R"({"id": "a", "target": "t"})" : R"({"id": "a", "name": "n", "target": "t"})";
  }
  return out + "]}";
}

// Pins the edges of the built-in types: bounds are inclusive (sensitivity 20 and level 0 pass,
// 20.001 and -0.01 fail) and 512 apps fit where 513 do not. A fault inside an array item is
// reported under the array's own name, so an app without a name gives "invalid apps", not "missing
// name". A text that fails to parse and one that parses to something other than an object both
// give "expected object".
TEST(ValidateValueTest, Cases) {
  const ValueCase cases[] = {
      {"core.pointer", "Motion", R"({"dx": 1, "dy": 2})", "missing sensitivity"},
      {"core.pointer", "Motion", R"({"dx": 1, "dy": 2, "sensitivity": 0})", "invalid sensitivity"},
      {"core.pointer", "Motion", R"({"dx": 1, "dy": 2, "sensitivity": 20})", nullptr},
      {"core.pointer", "Motion", R"({"dx": 1, "dy": 2, "sensitivity": 20.001})",
       "invalid sensitivity"},
      // Out-of-range numbers do not parse at all.
      {"core.pointer", "Motion", R"({"dx": 1e400, "dy": 2, "sensitivity": 1})", "expected object"},
      {"core.pointer", "Motion", R"({"dx": null, "dy": 2, "sensitivity": 1})", "invalid dx"},
      {"core.pointer", "Motion", "{}", "missing dx"},
      {"core.pointer", "Click", R"({"button": "middle", "double_click": false})",
       "invalid button"},
      {"core.pointer", "Click", R"({"button": "right", "double_click": 1})",
       "invalid double_click"},
      {"core.pointer", "Click", R"({"button": "right", "double_click": true})", nullptr},
      {"core.media", "SetVolume", R"({"level": 1.0})", nullptr},
      {"core.media", "SetVolume", R"({"level": 0})", nullptr},
      {"core.media", "SetVolume", R"({"level": 1.01})", "invalid level"},
      {"core.media", "SetVolume", R"({"level": -0.01})", "invalid level"},
      {"core.media", "SetVolume", R"({"level": "1"})", "invalid level"},
      {"core.media", "Playback", R"({"status": "buffering", "available": true})",
       "invalid status"},
      {"core.apps", "Launch", R"({"target": ""})", "invalid target"},
      {"core.apps", "Launch", R"({"target": "x", "extra": 1})", "unknown field extra"},
      {"core.apps", "Launch", "null", "expected object"},
      {"core.apps", "Launch", "[]", "expected object"},
      {"core.apps", "Launch", "42", "expected object"},
      {"core.apps", "Launch", "{not json", "expected object"},
      {"core.apps", "Empty", "{}", nullptr},
      {"core.apps", "Empty", R"({"a": 1})", "unknown field a"},
      {"core.apps", "Applications", Apps(512), nullptr},
      {"core.apps", "Applications", Apps(513), "invalid apps"},
      {"core.apps", "Applications", Apps(1, true), "invalid apps"},
      {"core.apps", "Applications", R"({"apps": [1]})", "invalid apps"},
      {"core.apps", "Applications", R"({"apps": []})", nullptr},
  };
  auto contracts = CoreContracts();
  for (const auto& tc : cases) {
    // Cuts the value to 60 characters, as Apps(512) alone runs to about 20 KB.
    SCOPED_TRACE(std::string(tc.type) + " " + tc.value.substr(0, 60));
    const Contract* c = nullptr;
    // Keeps c as it is unless the id matches, so an unknown contract name leaves it null and the
    // next check stops the test.
    for (const auto& k : contracts) c = k.id == tc.contract ? &k : c;
    ASSERT_NE(c, nullptr);
    Status err = ValidateValue(c->types.at(tc.type), tc.value, c->types);
    if (tc.message == nullptr) {
      EXPECT_FALSE(err) << err->Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, "invalid_arguments");
    EXPECT_EQ(err->message, tc.message);
  }
}

// Uses a hand-made type whose required list stays empty, so each document may carry just the
// property under test. An integer field goes by the numeric value: 2.0 passes, 2.5 does not, and
// true is no number. The single letter U+00E9 takes two bytes in UTF-8 and meets the min_length of
// 2 that "a" misses.
TEST(ValidateValueTest, IntegersAndBounds) {
  ObjectType t;
  Field n;
  n.type = "integer";
  n.minimum = 0;  // a bound of 0 is a real bound
  t.properties["n"] = n;
  Field s;
  s.type = "string";
  s.min_length = 2;  // in bytes
  t.properties["s"] = s;
  Field odd;
  // ValidateContract would refuse this field type, but ValidateValue is called here without it and
  // has to reject the value by itself.
  odd.type = "object";
  t.properties["odd"] = odd;
  const std::pair<const char*, const char*> cases[] = {
      {R"({"n": 2})", nullptr},
      {R"({"n": 2.0})", nullptr},
      {R"({"n": 2.5})", "invalid n"},
      {R"({"n": -1})", "invalid n"},
      {R"({"n": true})", "invalid n"},
      {R"({"s": "\u00e9"})", nullptr},
      {R"({"s": "a"})", "invalid s"},
      {R"({"odd": {}})", "invalid odd"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(value);
    // An empty type table is enough because none of the fields is an array, the kind that looks
    // its items up there.
    Status err = ValidateValue(t, value, {});
    if (message == nullptr) {
      EXPECT_FALSE(err) << err->Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message, message);
    }
  }
}

// Make puts its code before the message in Text(). Plain has no prefix there, yet its JSON still
// carries a code, provider_failed. Comparing the dumps also fixes the key order, code before
// message.
TEST(CapabilityErrorTest, TextAndJson) {
  auto e = CapabilityError::Make(kPermissionDenied, "core.apps.launch");
  EXPECT_EQ(e.Text(), "permission_denied: core.apps.launch");
  auto plain = CapabilityError::Plain("boom");
  EXPECT_EQ(plain.Text(), "boom");
  EXPECT_EQ(plain.ToJson().dump(), R"({"code":"provider_failed","message":"boom"})");
  EXPECT_EQ(e.ToJson().dump(), R"({"code":"permission_denied","message":"core.apps.launch"})");
}

}  // namespace
}  // namespace padwire::capability
