// The phone's deck through libpadwire.so without a desktop: the catalog after the
// channel proof, a launch button starting a desktop entry through "core.apps", the
// failures a phone sees, approvals, and the catalog pushed again by ReloadPlugins.
#include <fstream>
#include <optional>

#include <gmock/gmock.h>

#include "tests/integration/plugins_e2e_fixture.h"

namespace padwire::e2e {
namespace {

using ::testing::HasSubstr;
using OrderedJson = nlohmann::ordered_json;

class DeckNoDisplayTest : public DeckTest {
 protected:
  static void SetUpTestSuite() {
    // Pointer and keyboard must fail the way they do on a machine without a desktop.
    ::unsetenv("DISPLAY");
    DeckTest::SetUpTestSuite();
  }

  // A desktop entry whose program leaves a file behind; returns the entry's path.
  std::string WriteDesktopEntry(const std::string& name, const fs::path& marker) {
    fs::path entry = SuiteDir() / "xdg" / "applications" / (name + ".desktop");
    std::ofstream out(entry);
    out << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=touch " << marker.string()
        << "\n";
    out.close();
    return entry.string();
  }
};

TEST_F(DeckNoDisplayTest, CatalogAfterTheChannelProofOffersBothButtons) {
  StartAndPair();
  auto catalog = deck().NextCatalog(Deadline::After(kWait));
  ASSERT_TRUE(catalog.ok()) << catalog.error().message();

  struct Want {
    const char* plugin_id;
    const char* name;
    const char* button_id;
    const char* title;
    const char* icon_key;
    const char* action;
  };
  for (const Want& w : {Want{kLaunchId, "Launch", "launch.app", "Launch Application", "apps",
                             "launch"},
                        Want{kHotkeyId, "Hotkey", "hotkey.combo", "Keyboard Shortcut",
                             "keyboard", "combo"}}) {
    const phonesim::CatalogPlugin* p = catalog->Find(w.plugin_id);
    ASSERT_NE(p, nullptr) << w.plugin_id;
    EXPECT_EQ(p->name, w.name);
    EXPECT_EQ(p->mode, "targeted");
    EXPECT_EQ(p->version, "2.0.0");
    EXPECT_TRUE(p->builtin);
    ASSERT_EQ(p->buttons.size(), 1u) << w.plugin_id;
    const phonesim::DeckButton& b = p->buttons[0];
    EXPECT_EQ(b.id, w.button_id);
    EXPECT_EQ(b.title, w.title);
    EXPECT_EQ(b.icon_key, w.icon_key);
    EXPECT_EQ(b.action, w.action);
    EXPECT_EQ(b.plugin_id, w.plugin_id);
    EXPECT_TRUE(b.tap);
    EXPECT_FALSE(b.toggle);
    EXPECT_EQ(b.columns, 0);
    EXPECT_EQ(b.rows, 0);
  }
  EXPECT_EQ(catalog->plugins.size(), 2u);
  EXPECT_EQ(phone_->CountReceived("plugin.catalog"), 1u);
}

TEST_F(DeckNoDisplayTest, LaunchButtonStartsADesktopEntryThroughCoreApps) {
  StartAndPair();
  const fs::path marker = dir_ / "launched";
  const std::string entry = WriteDesktopEntry("kavora-e2e-launch", marker);

  auto by_path = Press(kLaunchId, "launch", OrderedJson{{"path", entry}});
  EXPECT_TRUE(by_path.ok) << by_path.error;
  EXPECT_EQ(by_path.plugin_id, kLaunchId);
  EXPECT_EQ(by_path.action, "launch");
  EXPECT_THAT(by_path.request_id, HasSubstr("phonesim-press-"));
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(marker); })) << "the entry did not run";

  // The desktop id names the same entry.
  fs::remove(marker);
  auto by_id = Press(kLaunchId, "launch", OrderedJson{{"target", "kavora-e2e-launch.desktop"}});
  EXPECT_TRUE(by_id.ok) << by_id.error;
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(marker); })) << "the entry did not run";
}

TEST_F(DeckNoDisplayTest, FailedPressesReachThePhoneAsErrors) {
  StartAndPair();
  struct Case {
    const char* plugin_id;
    const char* action;
    std::optional<OrderedJson> payload;
    const char* error;
  };
  // A plugin's error reaches the phone with its code once, however many hops it passed
  // (gateway, plugin, bridge), each taking the code off the text it was given.
  const std::vector<Case> cases = {
      // The bare catalog button asks to launch "launch", which no entry is.
      {kLaunchId, "launch", std::nullopt, "provider_failed: unknown application: launch"},
      // An option-like target never reaches the launch command.
      {kLaunchId, "launch", OrderedJson{{"target", "-e"}},
       "provider_failed: invalid application target"},
      // The bare shortcut button asks for the combination "combo".
      {kHotkeyId, "combo", std::nullopt, "provider_failed: invalid hotkey combo"},
      {kHotkeyId, "combo", OrderedJson{{"combo", "Cmd+Shift+K"}},
       "capability_unavailable: no X display: DISPLAY is not set"},
      {"com.kavora.missing", "launch", std::nullopt, "unknown plugin: com.kavora.missing"},
      {kHotkeyId, "", std::nullopt, "plugin_id and action are required"},
  };

  for (const Case& c : cases) {
    auto r = Press(c.plugin_id, c.action, c.payload);
    EXPECT_FALSE(r.ok) << c.plugin_id << " " << c.action;
    EXPECT_EQ(r.error, c.error) << c.plugin_id << " " << c.action;
    EXPECT_EQ(r.plugin_id, c.plugin_id);
  }

  // Without an acknowledgement only the missing action is still answered.
  ASSERT_FALSE(deck().CommandWithoutAck(kHotkeyId, "combo", std::nullopt));
  std::string id = deck().NewRequestId();
  auto missing = deck().SendBody({{"plugin_id", kHotkeyId}, {"request_id", id}, {"ack", false}},
                                 id, Deadline::After(kWait));
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->error, "plugin_id and action are required");
  EXPECT_EQ(phone_->CountReceived("plugin.command.result"), cases.size() + 1);
}

TEST_F(DeckNoDisplayTest, OnlyApprovedUnchangedPluginsAct) {
  StartAndPair(/*approve_launch=*/true, /*approve_hotkey=*/false);
  auto catalog = deck().NextCatalog(Deadline::After(kWait));
  ASSERT_TRUE(catalog.ok()) << catalog.error().message();
  EXPECT_NE(catalog->Find(kLaunchId), nullptr);
  EXPECT_EQ(catalog->Find(kHotkeyId), nullptr);
  auto hotkey = Press(kHotkeyId, "combo", OrderedJson{{"combo", "Cmd+K"}});
  EXPECT_FALSE(hotkey.ok);
  EXPECT_EQ(hotkey.error, "unknown plugin: com.kavora.hotkey");

  // A package changed after its approval no longer acts, though its process still runs.
  const fs::path marker = dir_ / "launched";
  const std::string entry = WriteDesktopEntry("kavora-e2e-changed", marker);
  std::ofstream(fs::path(plugins_) / kLaunchId / "manifest.json", std::ios::app) << "\n";
  auto launch = Press(kLaunchId, "launch", OrderedJson{{"path", entry}});
  EXPECT_FALSE(launch.ok);
  EXPECT_THAT(launch.error, HasSubstr("package approval missing or changed"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(DeckNoDisplayTest, ReloadPluginsSendsTheConnectedPhoneAFreshCatalog) {
  StartAndPair();
  ASSERT_TRUE(deck().NextCatalog(Deadline::After(kWait)).ok());
  ASSERT_TRUE(api_.ReloadPlugins());
  auto again = deck().NextCatalog(Deadline::After(kWait));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_NE(again->Find(kLaunchId), nullptr);
  EXPECT_NE(again->Find(kHotkeyId), nullptr);
  EXPECT_EQ(phone_->CountReceived("plugin.catalog"), 2u);

  // The reloaded processes serve the buttons.
  const fs::path marker = dir_ / "launched";
  const std::string entry = WriteDesktopEntry("kavora-e2e-reload", marker);
  auto r = Press(kLaunchId, "launch", OrderedJson{{"app", entry}});
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(marker); }));
}

TEST_F(DeckNoDisplayTest, ToolCommandsShowTheDeckAndPressButtons) {
  StartAndPair();
  auto lines = phonesim::RunPluginCommand(*phone_, "catalog", {}, Deadline::After(kWait));
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  EXPECT_THAT(*lines, ::testing::Contains(HasSubstr("press com.kavora.launch launch")));
  EXPECT_THAT(*lines, ::testing::Contains(HasSubstr("press com.kavora.hotkey combo")));
  EXPECT_EQ(lines->back(), "2 plugins, 2 buttons");

  const fs::path marker = dir_ / "launched";
  const std::string entry = WriteDesktopEntry("kavora-e2e-tool", marker);
  auto pressed = phonesim::RunPluginCommand(
      *phone_, "press", {kLaunchId, "launch", OrderedJson{{"path", entry}}.dump()},
      Deadline::After(kWait));
  ASSERT_TRUE(pressed.ok()) << pressed.error().message();
  EXPECT_EQ(pressed->front(), "pressed com.kavora.launch launch: ok");
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(marker); }));

  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {{kHotkeyId}, "usage: press PLUGIN_ID ACTION [PAYLOAD_JSON]"},
           {{kHotkeyId, "combo", "{not json"}, "payload is not JSON: {not json"},
           {{kHotkeyId, "combo"}, "provider_failed: invalid hotkey combo"}}) {
    auto r = phonesim::RunPluginCommand(*phone_, "press", c.args, Deadline::After(kWait));
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace padwire::e2e
