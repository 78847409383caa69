// The launch and hotkey plugins under libpadwire.so, driven through its C interface the
// way the desktop app does: approved in a temporary plugins folder, loaded by StartUDP,
// restarted by ReloadPlugins and ended by StopUDP.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "firmware/base/atomic_file.h"
#include "firmware/base/wait_until.h"
#include "firmware/plugin/digest.h"
#include "firmware/transport/udp_socket.h"
#include "tests/integration/padwire_library.h"

namespace {

namespace fs = std::filesystem;
using padwire::testutil::WaitUntil;

// Process ownership is checked from outside the library: the test looks in /proc for children of
// its own process, so no library call has to report them. SetUp fills this table of function
// pointers, copies two built plugins with their manifests into a folder, and writes the approvals
// that hold their digests. The test then sets both paths before StartUDP and compares process ids
// across the reload. TearDown stops the server before it deletes the folder.
struct Api {
  bool (*StartUDP)(int, double, bool);
  bool (*StopUDP)();
  void (*SetPluginsPath)(const char*);
  void (*SetDataPath)(const char*);
  bool (*ReloadPlugins)();
  int (*GetStatus)();
};

using padwire::testutil::BindExport;

// Live (not zombie) children of this process whose program is `name`.
std::vector<pid_t> ChildrenNamed(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid_text = entry.path().filename();
    // Processes are the entries named by digits alone; others, such as "self", are skipped.
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can exit between the listing and this read, so an unreadable entry is passed over.
    if (!std::getline(stat, line)) continue;
    size_t open = line.find('(');
    // The program name may itself hold spaces or parentheses, so it ends at the last ')'. In "42
    // (a) b) S 7" the name is "a) b", and the state S and the parent 7 are read from what follows
    // it.
    size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // The kernel cuts this name to 15 characters, so a longer `name` would never match.
    if (ppid == getpid() && state != 'Z' && line.substr(open + 1, close - open - 1) == name) {
      out.push_back(std::stoi(pid_text));
    }
  }
  return out;
}

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BindExport(api_.StartUDP, "StartUDP");
    BindExport(api_.StopUDP, "StopUDP");
    BindExport(api_.SetPluginsPath, "SetPluginsPath");
    BindExport(api_.SetDataPath, "SetDataPath");
    BindExport(api_.ReloadPlugins, "ReloadPlugins");
    BindExport(api_.GetStatus, "GetStatus");

    dir_ = fs::temp_directory_path() / ("plugins_test_" + std::to_string(getpid()));
    // fs::copy_file throws when its target exists, so a folder left under the same process id must
    // go first.
    fs::remove_all(dir_);
    plugins_ = dir_ / "plugins";
    Install("com.kavora.launch", PADWIRE_LAUNCH_DIR, "launch", {"core.apps.launch"});
    Install("com.kavora.hotkey", PADWIRE_HOTKEY_DIR, "hotkey", {"core.keyboard.hotkey"});
    // Written after both Install calls, which fill approvals_.
    ASSERT_FALSE(padwire::WriteFileAtomic(padwire::plugin::ApprovalPath(plugins_.string()),
                                          approvals_.dump()));
  }

  void TearDown() override {
    // The pointer is still null if SetUp stopped before binding it.
    if (api_.StopUDP != nullptr) api_.StopUDP();
    fs::remove_all(dir_);
  }

  void Install(const std::string& id, const std::string& build_dir, const std::string& program,
               const std::vector<std::string>& permissions) {
    fs::path folder = plugins_ / id;
    fs::create_directories(folder);
    fs::copy_file(fs::path(PADWIRE_SOURCE_DIR) / "plugin-sdk/deck-plugins/plugins" / program /
                      "manifest.json",
                  folder / "manifest.json");
    fs::copy_file(fs::path(build_dir) / program, folder / program);
    // Taken once both files are in place, since the digest is computed from the folder.
    auto digest = padwire::plugin::PackageDigest(folder.string(), program, "", {});
    ASSERT_TRUE(digest.ok()) << digest.error().message();
    approvals_[id] = {{"digest", *digest}, {"permissions", permissions}};
  }

  Api api_{};
  fs::path dir_, plugins_;
  nlohmann::json approvals_ = nlohmann::json::object();
};

TEST_F(PluginsTest, StartReloadAndStopOwnThePluginProcesses) {
  api_.SetPluginsPath(plugins_.c_str());
  api_.SetDataPath((dir_ / "data").c_str());
  // Port 0 lets the system choose a free port; the probe is closed again so that StartUDP can bind
  // that number.
  auto probe = padwire::transport::UdpSocket::Listen(0);
  ASSERT_TRUE(probe.ok());
  int port = (*probe)->LocalPort();
  (*probe)->Close();
  ASSERT_TRUE(api_.StartUDP(port, 1.0, false));

  // Both approved plugins run and answered their first catalog; none failed to load.
  auto launch = ChildrenNamed("launch");
  auto hotkey = ChildrenNamed("hotkey");
  ASSERT_EQ(launch.size(), 1u);
  ASSERT_EQ(hotkey.size(), 1u);
  EXPECT_FALSE(fs::exists(plugins_ / "com.kavora.launch" / ".runtime-error"));
  EXPECT_FALSE(fs::exists(plugins_ / "com.kavora.hotkey" / ".runtime-error"));

  ASSERT_TRUE(api_.ReloadPlugins());
  // Signal 0 delivers nothing and only tests that the process id exists. A zombie still has its
  // id, so this waits until the old children are reaped as well as ended.
  EXPECT_TRUE(WaitUntil([&] { return ::kill(launch[0], 0) != 0 && ::kill(hotkey[0], 0) != 0; }));
  auto relaunched = ChildrenNamed("launch");
  ASSERT_EQ(relaunched.size(), 1u);
  // A different id shows a new process, not the old one kept running.
  EXPECT_NE(relaunched[0], launch[0]);
  ASSERT_EQ(ChildrenNamed("hotkey").size(), 1u);

  ASSERT_TRUE(api_.StopUDP());
  // There is no waiting here: the plugins must be gone by the time StopUDP returns.
  EXPECT_TRUE(ChildrenNamed("launch").empty());
  EXPECT_TRUE(ChildrenNamed("hotkey").empty());
  EXPECT_FALSE(api_.ReloadPlugins());
}

}  // namespace
