/*
 * Checks how a launch target is chosen, what the plugin answers when driven through the SDK, and
 * how the native launcher treats unusual targets. Serve feeds the plugin a whole script of
 * requests from memory and collects its reply lines and log lines. The opener in the served test
 * only records what it was asked to open, so nothing is started there.
 */
#include "deck-plugins/plugins/launch/launch_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/base/deadline.h"
#include "firmware/core/native/apps/apps.h"

namespace launchplugin {
namespace {

TEST(LaunchPluginTest, ChoosesTarget) {
  struct Case {
    std::string name, action, body, payload, want;
  };
  // The name of a case is printed on failure, since the loop would otherwise not show which row
  // broke.
  const std::vector<Case> cases = {
      {"body app wins, payload unread", "launch", R"({"app":"Notes"})", R"({"path":"/p"})",
       "Notes"},
      {"payload target replaces body target", "launch", R"({"target":"a"})",
       R"({"target":"b"})", "b"},
      {"nothing set: the action", "launch", "", "", "launch"},
      {"path before app before target", "x", R"({"target":"t","app":"a","path":"p"})", "", "p"},
      {"broken body ignored", "x", "{not json", R"({"app":"A"})", "A"},
      {"not trimmed", "x", R"({"path":"  "})", "", "  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseTarget(c.action, c.body, c.payload), c.want) << c.name;
  }
}

// The plugin served through the SDK, as the host would drive it.
std::vector<std::string> Serve(decksdk::form2::Plugin* p, const std::string& input,
                               std::vector<std::string>* log) {
  size_t pos = 0;
  std::string out;
  decksdk::Io io;
  io.read = [&](char* buf, size_t n) -> long {
    // At most the rest of the input is handed over, and once it is used up the callback returns 0,
    // as read() does at end of file.
    size_t take = std::min(n, input.size() - pos);
    std::memcpy(buf, input.data() + pos, take);
    pos += take;
    return static_cast<long>(take);
  };
  io.write = [&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  };
  io.log = [&](std::string_view l) { log->emplace_back(l); };
  decksdk::form2::Serve(p, io);
  std::vector<std::string> lines;
  std::istringstream s(out);
  // Splitting on newlines drops the final one, so three replies give three entries and no empty
  // fourth.
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  return lines;
}

TEST(LaunchPluginTest, ServesCatalogAndLaunches) {
  std::vector<std::string> opened;
  LaunchPlugin p([&](std::string_view t) -> padwire::Error {
    opened.emplace_back(t);
    // One target fails on purpose, so that an opener's error can be followed into both the reply
    // and the log.
    if (t == "Missing") return padwire::Error("exit status 1");
    return {};
  });
  std::vector<std::string> log;
  auto lines = Serve(&p,
                     "{\"op\":\"catalog\"}\n"
                     "{\"op\":\"invoke\",\"type\":\"plugin.command\",\"action\":\"launch\","
                     "\"body\":{\"app\":\"Notes\"}}\n"
                     "{\"op\":\"invoke\",\"action\":\"launch\",\"ack\":false,"
                     "\"payload\":{\"app\":\"Missing\"}}\n",
                     &log);
  // The third request sets "ack" to false, yet its failure is still expected as a reply line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"op":"ok","buttons":[{"id":"launch.app","title":"Launch Application",)"
            R"("icon_key":"apps","action":"launch","plugin_id":"com.tellivo.launch",)"
            R"("editor":{"tap":true}}]})");
  EXPECT_EQ(lines[1], R"({"op":"ok"})");
  EXPECT_EQ(lines[2], R"({"op":"error","error":"exit status 1"})");
  EXPECT_EQ(opened, (std::vector<std::string>{"Notes", "Missing"}));
  EXPECT_EQ(log, std::vector<std::string>{"[decksdk] exit status 1"});
}

TEST(LaunchPluginTest, NativeLauncherRefusesOptionLikeTargets) {
  padwire::core::native::apps::Options options;
  options.roots = {};
  options.launch_command = {"/bin/false"};
  LaunchPlugin p([&](std::string_view t) {
    // The launcher gets its own options here, so a target that passed its check would run only
    // /bin/false.
    return padwire::core::native::apps::Open(options, t, padwire::Deadline::Never());
  });
  padwire::Error err = p.Invoke("", "launch", R"({"target":"--help"})", "");
  ASSERT_TRUE(err);
  // Refused before anything runs: /bin/false would have given "exit status 1".
  EXPECT_THAT(err.message(), ::testing::Not(::testing::HasSubstr("exit status")));
  EXPECT_FALSE(p.Invoke("", "", "", ""));  // empty target: nothing to start
}

}  // namespace
}  // namespace launchplugin
