/*
 * Checks the plugin at three levels: the choice of the combo alone, Invoke() with an injector that
 * records key events instead of posting them, and the whole request loop of the SDK fed from a
 * string. The last test swaps in the injector meant for portal sessions and expects its refusal.
 */
#include "deck-plugins/plugins/hotkey/hotkey_plugin.h"

#include <gtest/gtest.h>

#include <cstring>

#include "firmware/core/native/keyboard/keyboard_fake.h"

namespace hotkeyplugin {
namespace {

namespace kb = padwire::core::native::keyboard;

TEST(HotkeyPluginTest, ChoosesCombo) {
  struct Case {
    std::string name, action, body, payload, want;
  };
  const std::vector<Case> cases = {
      {"payload combo when body is empty", "combo", "", R"({"combo":"cmd+c"})", "cmd+c"},
      {"body combo wins", "combo", R"({"combo":"cmd+v"})", R"({"combo":"cmd+c"})", "cmd+v"},
      {"target when no combo", "combo", R"({"target":"ctrl+z"})", "", "ctrl+z"},
      {"payload target replaces body target", "combo", R"({"target":"a"})", R"({"target":"b"})",
       "b"},
      {"nothing set: the action", "combo", "", "", "combo"},
      {"broken JSON ignored", "combo", "[", "{", "combo"},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, as all cases share this one line.
    EXPECT_EQ(ChooseCombo(c.action, c.body, c.payload), c.want) << c.name;
  }
}

TEST(HotkeyPluginTest, PressesThroughTheInjector) {
  auto injector = std::make_shared<kb::RecordingInjector>();
  HotkeyPlugin p(injector);
  // An Error is true on failure, so ASSERT_FALSE means that the press succeeded.
  ASSERT_FALSE(p.Invoke("plugin.command", "combo", "", R"({"combo":"cmd+c"})"));
  auto expected = kb::HotkeyEvents(*kb::DarwinKeyCode("c"), kb::kModCmd);
  EXPECT_EQ(injector->events(), expected);

  // With neither combo nor target given, the action "combo" is itself taken as the shortcut, and
  // it is not a valid one.
  padwire::Error err = p.Invoke("plugin.command", "combo", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid hotkey combo");
  EXPECT_EQ(injector->events().size(), expected.size());  // nothing more posted
}

TEST(HotkeyPluginTest, ServedThroughTheSdk) {
  auto injector = std::make_shared<kb::RecordingInjector>();
  HotkeyPlugin p(injector);
  std::string input =
      "{\"op\":\"catalog\"}\n{\"op\":\"invoke\",\"action\":\"combo\",\"ack\":false}\n"
      "{\"op\":\"poll\"}\n";
  size_t pos = 0;
  std::string out;
  std::vector<std::string> log;
  decksdk::Io io;
  // Hands out the input in pieces of at most `n` bytes and returns 0 once it is used up, which is
  // the end of input for Serve().
  io.read = [&](char* buf, size_t n) -> long {
    size_t take = std::min(n, input.size() - pos);
    std::memcpy(buf, input.data() + pos, take);
    pos += take;
    return static_cast<long>(take);
  };
  io.write = [&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  };
  io.log = [&](std::string_view l) { log.emplace_back(l); };
  decksdk::form2::Serve(&p, io);
  // One answer line for each request, in order. The invoke carries no combo, so it fails, and the
  // poll after it is still served.
  EXPECT_EQ(out,
            R"({"op":"ok","buttons":[{"id":"hotkey.combo","title":"Keyboard Shortcut",)"
            R"("icon_key":"keyboard","action":"combo","plugin_id":"com.tellivo.hotkey",)"
            R"("editor":{"tap":true}}]})"
            "\n"
            R"({"op":"error","error":"invalid hotkey combo"})"
            "\n"
            R"({"op":"ok"})"
            "\n");
  EXPECT_EQ(log, std::vector<std::string>{"[decksdk] invalid hotkey combo"});
}

TEST(HotkeyPluginTest, RefusesToPressKeysInAWaylandSession) {
  // The combo is a valid one, so the error can come only from the injector, and Invoke() must pass
  // its message on unchanged.
  HotkeyPlugin p(InjectorForSession(padwire::core::native::portal::InputBackend::kPortal));
  EXPECT_EQ(p.Invoke("plugin.command", "combo", "", R"({"combo":"cmd+c"})").message(),
            kWaylandRefusal);
}

}  // namespace
}  // namespace hotkeyplugin
