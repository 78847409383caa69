// The deck end to end: libpadwire.so opened with dlopen as the desktop app does, the
// launch and hotkey packages that the build packs installed and approved in a temporary
// plugins folder, and a simulated phone paired by its match code over DTLS.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "firmware/base/atomic_file.h"
#include "firmware/base/wait_until.h"
#include "tests/integration/padwire_library.h"
#include "firmware/transport/udp_socket.h"
#include "tools/phonesim/phonesim.h"
#include "tools/phonesim/plugin_install.h"
#include "tools/phonesim/plugins.h"

namespace padwire::e2e {

namespace fs = std::filesystem;
using testutil::WaitUntil;

inline constexpr auto kWait = std::chrono::seconds(20);
inline constexpr char kLaunchId[] = "com.kavora.launch";
inline constexpr char kHotkeyId[] = "com.kavora.hotkey";

struct Api {
  bool (*StartUDP)(int, double, bool);
  bool (*StopUDP)();
  void (*SetPluginsPath)(const char*);
  void (*SetDataPath)(const char*);
  bool (*ReloadPlugins)();
  char* (*PollConnectionEvent)();
  bool (*ApproveConnection)(const char*, const char*);
  void (*FreeCString)(char*);
};

class DeckTest : public ::testing::Test {
 protected:
  // One folder per test binary: XDG_DATA_HOME must name it before the library starts,
  // so the desktop entries a test writes are the ones "core.apps" finds.
  static fs::path SuiteDir() {
    return fs::temp_directory_path() / ("plugins_e2e_" + std::to_string(getpid()));
  }

  static void SetUpTestSuite() {
    fs::create_directories(SuiteDir() / "xdg" / "applications");
    ::setenv("XDG_DATA_HOME", (SuiteDir() / "xdg").c_str(), 1);
    testutil::BindExport(api_.StartUDP, "StartUDP");
    testutil::BindExport(api_.StopUDP, "StopUDP");
    testutil::BindExport(api_.SetPluginsPath, "SetPluginsPath");
    testutil::BindExport(api_.SetDataPath, "SetDataPath");
    testutil::BindExport(api_.ReloadPlugins, "ReloadPlugins");
    testutil::BindExport(api_.PollConnectionEvent, "PollConnectionEvent");
    testutil::BindExport(api_.ApproveConnection, "ApproveConnection");
    testutil::BindExport(api_.FreeCString, "FreeCString");
  }

  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(SuiteDir(), ignored);
  }

  void SetUp() override {
    dir_ = SuiteDir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    plugins_ = (dir_ / "plugins").string();
  }

  void TearDown() override {
    deck_.reset();
    phone_.reset();
    if (started_) api_.StopUDP();
    while (char* ev = api_.PollConnectionEvent()) api_.FreeCString(ev);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Installs a built plugin as the app would: from its package, or from the program
  // and manifest when the build had no zip to pack it.
  phonesim::InstalledPlugin Install(const std::string& id, const std::string& program,
                                    const std::string& program_path) {
    fs::path package = fs::path(PADWIRE_DECK_PLUGINS_DIR) / (id + ".deckPlugin");
    Result<phonesim::InstalledPlugin> done =
        fs::exists(package)
            ? phonesim::InstallPackage(package.string(), plugins_)
            : phonesim::InstallFiles(
                  std::string(PADWIRE_PLUGIN_SOURCES_DIR) + "/" + program + "/manifest.json",
                  program_path, plugins_);
    EXPECT_TRUE(done.ok()) << done.error().message();
    return done.ok() ? *done : phonesim::InstalledPlugin{};
  }

  // Installs both plugins, approves those asked for, starts the service and pairs a
  // new phone.
  void StartAndPair(bool approve_launch = true, bool approve_hotkey = true) {
    std::vector<phonesim::InstalledPlugin> approved;
    auto launch = Install(kLaunchId, "launch", PADWIRE_LAUNCH_PROGRAM);
    auto hotkey = Install(kHotkeyId, "hotkey", PADWIRE_HOTKEY_PROGRAM);
    ASSERT_FALSE(::testing::Test::HasFailure());
    if (approve_launch) approved.push_back(launch);
    if (approve_hotkey) approved.push_back(hotkey);
    ASSERT_FALSE(phonesim::ApprovePlugins(plugins_, approved));

    api_.SetPluginsPath(plugins_.c_str());
    api_.SetDataPath((dir_ / "data").c_str());
    auto probe = transport::UdpSocket::Listen(0);
    ASSERT_TRUE(probe.ok());
    int port = (*probe)->LocalPort();
    (*probe)->Close();
    ASSERT_TRUE(api_.StartUDP(port, 1.0, false));
    started_ = true;

    auto state = phonesim::NewPhoneState("", "Deck Test Phone");
    ASSERT_TRUE(state.ok()) << state.error().message();
    std::string device_id = state->device_id;
    phonesim::PhoneOptions opts;
    opts.host = *transport::UdpAddr::Parse("127.0.0.1:" + std::to_string(port));
    auto phone = phonesim::Phone::Open(std::move(*state), opts);
    ASSERT_TRUE(phone.ok()) << phone.error().message();
    phone_ = std::move(*phone);
    auto outcome = phone_->Pair(
        [&](const std::string& code, const std::string&) {
          EXPECT_TRUE(api_.ApproveConnection(device_id.c_str(), code.c_str()));
        },
        Deadline::After(kWait));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    deck_ = std::make_unique<phonesim::PluginClient>(*phone_);
  }

  phonesim::PluginClient& deck() { return *deck_; }

  phonesim::PluginCommandResult Press(const std::string& plugin_id, const std::string& action,
                                      const std::optional<nlohmann::ordered_json>& payload) {
    auto r = deck().Command(plugin_id, action, payload, Deadline::After(kWait));
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return phonesim::PluginCommandResult{plugin_id, action, "", false, "no result"};
    return *r;
  }

  static inline Api api_{};
  fs::path dir_;
  std::string plugins_;
  bool started_ = false;
  std::unique_ptr<phonesim::Phone> phone_;
  std::unique_ptr<phonesim::PluginClient> deck_;
};

}  // namespace padwire::e2e
