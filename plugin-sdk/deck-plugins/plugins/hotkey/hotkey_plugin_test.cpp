/*
 * Plays the host's side of the line protocol against the shortcut plugin. An invoke produces two
 * messages from the plugin: first a capability call, then, once the test has answered that call,
 * the reply to the invoke. The tests must read and write in that order, or they would wait for a
 * message that is not coming.
 */
#include "plugin-sdk/deck-plugins/plugins/hotkey/hotkey_plugin.h"

#include <gtest/gtest.h>

#include "plugin-sdk/deck-plugins/sdk/decksdk/pipe_harness.h"

namespace decksdk::hotkey {
namespace {

using nlohmann::json;

TEST(HotkeyPluginTest, CatalogListsTheShortcutButton) {
  HotkeyPlugin plugin;
  testing::PipeHarness h(&plugin);
  h.WriteLine(R"({"op":"catalog","ipc_id":"host-1"})");
  // Compares the raw line, so key order counts as well. The toggle option is false and does not
  // appear in the editor object.
  EXPECT_EQ(h.ReadLine().value_or(""),
            R"({"ipc_id":"host-1","op":"ok","buttons":[{"id":"hotkey.combo",)"
            R"("title":"Keyboard Shortcut","icon_key":"keyboard","action":"combo",)"
            R"("plugin_id":"com.kavora.hotkey","editor":{"tap":true}}]})");
}

TEST(HotkeyPluginTest, InvokeAsksCoreKeyboardForTheCombination) {
  struct Case {
    const char* name;
    json body;
    json payload;
    std::string combo;
  };
  const Case cases[] = {
      {"body combo", {{"combo", "ctrl+c"}, {"target", "t"}}, {{"combo", "alt+x"}}, "ctrl+c"},
      {"payload combo", nullptr, {{"combo", "cmd+shift+4"}}, "cmd+shift+4"},
      {"body target when payload has none", {{"target", "ctrl+v"}}, json::object(), "ctrl+v"},
      {"payload target replaces body target", {{"target", "a"}}, {{"target", "b"}}, "b"},
      {"nothing: the action", nullptr, nullptr, "combo"},
  };
  HotkeyPlugin plugin;
  testing::PipeHarness h(&plugin);
  int n = 0;
  for (const auto& c : cases) {
    json req = {{"op", "invoke"}, {"ipc_id", "host-" + std::to_string(++n)}, {"action", "combo"}};
    // A null case leaves the key out of the request, which differs from json::object(), sent as an
    // empty object.
    if (!c.body.is_null()) req["body"] = c.body;
    if (!c.payload.is_null()) req["payload"] = c.payload;
    h.WriteJSON(req);
    json call = h.ReadJSON();
    EXPECT_EQ(call.value("op", ""), "capability.call") << c.name;
    EXPECT_EQ(call.value("capability", ""), "core.keyboard") << c.name;
    EXPECT_EQ(call.value("action", ""), "hotkey") << c.name;
    EXPECT_EQ(call["payload"], json({{"combo", c.combo}})) << c.name;
    // The answer must carry the ipc_id that the plugin chose for its own call, not the "host-N" id
    // of the invoke.
    h.WriteJSON({{"op", "capability.result"}, {"ipc_id", call.value("ipc_id", "")},
                 {"value", json::object()}});
    EXPECT_EQ(h.ReadJSON(), json({{"ipc_id", req["ipc_id"]}, {"op", "ok"}})) << c.name;
  }
}

TEST(HotkeyPluginTest, InvalidComboFromTheHostIsTheReply) {
  HotkeyPlugin plugin;
  testing::PipeHarness h(&plugin);
  h.WriteLine(R"({"op":"invoke","ipc_id":"host-1","action":"combo"})");
  json call = h.ReadJSON();
  // With neither body nor payload, the action name itself is sent as the combination.
  EXPECT_EQ(call["payload"], json({{"combo", "combo"}}));
  h.WriteJSON({{"op", "capability.result"}, {"ipc_id", call.value("ipc_id", "")},
               {"code", "provider_failed"}, {"error", "provider_failed: invalid hotkey combo"}});
  // The host's code and error text come back unchanged under the id of the original invoke.
  EXPECT_EQ(h.ReadLine().value_or(""),
            R"({"ipc_id":"host-1","code":"provider_failed","op":"error",)"
            R"("error":"provider_failed: invalid hotkey combo"})");
}

}  // namespace
}  // namespace decksdk::hotkey
