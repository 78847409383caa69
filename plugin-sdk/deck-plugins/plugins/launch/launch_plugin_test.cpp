/*
 * Drives the launch plugin as the host would, through JSON lines in both directions. The table
 * test checks which field ends up as the launch target, and the last test checks how a refusal
 * travels back. In both, the plugin's capability call has to be read and answered before the reply
 * to the invoke can arrive.
 */
#include "plugin-sdk/deck-plugins/plugins/launch/launch_plugin.h"

#include <gtest/gtest.h>

#include "plugin-sdk/deck-plugins/sdk/decksdk/pipe_harness.h"

namespace decksdk::launch {
namespace {

using nlohmann::json;

TEST(LaunchPluginTest, CatalogListsTheLaunchButton) {
  LaunchPlugin plugin;
  testing::PipeHarness h(&plugin);
  h.WriteLine(R"({"op":"catalog","ipc_id":"host-1"})");
  // An exact text match, so a change in key order or a newly written default field fails here.
  EXPECT_EQ(h.ReadLine().value_or(""),
            R"({"ipc_id":"host-1","op":"ok","buttons":[{"id":"launch.app",)"
            R"("title":"Launch Application","icon_key":"apps","action":"launch",)"
            R"("plugin_id":"com.kavora.launch","editor":{"tap":true}}]})");
}

TEST(LaunchPluginTest, InvokeAsksCoreAppsForTheChosenTarget) {
  struct Case {
    const char* name;
    json body;     // null: left out
    json payload;  // null: left out
    std::string action;
    std::string target;
  };
  // Each row isolates one rule of the choice. In "not text is ignored" the number 5 is skipped as
  // a path, the payload is a string and adds nothing, and "t" remains. The "untrimmed" row pins
  // that spaces around a name reach the host.
  const Case cases[] = {
      {"path first", {{"path", "/p"}, {"app", "A"}, {"target", "t"}}, nullptr, "launch", "/p"},
      {"body app keeps payload unread", {{"app", "Body"}}, {{"path", "/payload"}}, "launch",
       "Body"},
      {"payload target replaces body target", {{"target", "body"}}, {{"target", "payload"}},
       "launch", "payload"},
      {"payload path", nullptr, {{"path", "/x"}}, "launch", "/x"},
      {"nothing: the action", nullptr, nullptr, "launch", "launch"},
      {"not text is ignored", {{"path", 5}, {"target", "t"}}, "not an object", "launch", "t"},
      {"untrimmed", {{"app", " Files "}}, nullptr, "launch", " Files "},
  };
  // One plugin serves all rows, so the table would also show a field that leaked from one invoke
  // into the next.
  LaunchPlugin plugin;
  testing::PipeHarness h(&plugin);
  int n = 0;
  for (const auto& c : cases) {
    json req = {{"op", "invoke"}, {"ipc_id", "host-" + std::to_string(++n)},
                {"type", "plugin.command"}, {"action", c.action}};
    if (!c.body.is_null()) req["body"] = c.body;
    if (!c.payload.is_null()) req["payload"] = c.payload;
    h.WriteJSON(req);
    json call = h.ReadJSON();
    EXPECT_EQ(call.value("op", ""), "capability.call") << c.name;
    EXPECT_EQ(call.value("capability", ""), "core.apps") << c.name;
    EXPECT_EQ(call.value("action", ""), "launch") << c.name;
    // Compares the whole payload, so an extra key beside the target would fail.
    EXPECT_EQ(call["payload"], json({{"target", c.target}})) << c.name;
    // Echoes the id of the plugin's call, which is how this result is matched to it.
    h.WriteJSON({{"op", "capability.result"}, {"ipc_id", call.value("ipc_id", "")},
                 {"value", json::object()}});
    // The final reply carries the invoke's own id and no value, although the host returned an
    // object.
    EXPECT_EQ(h.ReadJSON(), json({{"ipc_id", req["ipc_id"]}, {"op", "ok"}})) << c.name;
  }
}

TEST(LaunchPluginTest, RefusedLaunchIsReportedWithTheHostCode) {
  LaunchPlugin plugin;
  testing::PipeHarness h(&plugin);
  h.WriteLine(R"({"op":"invoke","ipc_id":"host-1","action":"launch","body":{"app":"Nope"}})");
  json call = h.ReadJSON();
  // Answers with a code and an error in place of a value, which makes the launch fail.
  h.WriteJSON({{"op", "capability.result"}, {"ipc_id", call.value("ipc_id", "")},
               {"code", "permission_denied"}, {"error", "permission_denied: missing grant"}});
  EXPECT_EQ(h.ReadLine().value_or(""),
            R"({"ipc_id":"host-1","code":"permission_denied","op":"error",)"
            R"("error":"permission_denied: missing grant"})");
}

}  // namespace
}  // namespace decksdk::launch
