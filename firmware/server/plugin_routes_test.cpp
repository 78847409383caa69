// Plugin commands, the catalog push and the plugin processes of a server, with the real
// launch and hotkey plugins approved in a temporary plugins folder, a recording channel
// in place of DTLS and the built-in capabilities on recording native fakes.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "firmware/base/atomic_file.h"
#include "firmware/base/wait_until.h"
#include "firmware/core/native/keyboard/keyboard_fake.h"
#include "firmware/core/native/media/media_fake.h"
#include "firmware/core/native/pointer/pointer_fake.h"
#include "firmware/plugin/digest.h"
#include "firmware/protocol/protocol.h"
#include "firmware/server/recording_channel_test_util.h"
#include "firmware/server/server.h"
#include "firmware/transport/udp_socket.h"

namespace padwire::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using transport::UdpAddr;
using testutil::WaitUntil;

constexpr auto kWait = std::chrono::seconds(10);
constexpr char kDevice[] = "p";
constexpr char kLaunch[] = "com.kavora.launch";
constexpr char kHotkey[] = "com.kavora.hotkey";

// Signal 0 delivers nothing and just tests that the pid exists. The guard matters because kill
// treats 0 and negative values as process groups. A child that has exited but is not yet reaped
// still counts as alive, so false also means it was reaped.
bool ProcessAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Children of this process are reaped by their Sidecar, so a pid that is gone stays gone.
// Pids of this process's children whose program is `name`.
std::vector<pid_t> ChildrenNamed(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid_text = entry.path().filename();
    // /proc also holds entries such as "self" and "meminfo"; a name made of digits alone is a
    // process.
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the directory listing and this read, so a stat file that cannot be
    // read is skipped rather than failing the test.
    if (!std::getline(stat, line)) continue;
    // The line looks like "812 (launch) S 700 ...". The program name may itself contain spaces or
    // parentheses, so it runs from the first '(' to the last ')'.
    size_t close = line.rfind(')');
    size_t open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    // For "812 (launch) S 700 ..." this reads state 'S' and parent 700 from the text after the
    // closing parenthesis.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // The parent check keeps out plugins started by another test process running at the same time.
    // Zombies are left out, so a child that has ended but awaits reaping is not listed, although
    // ProcessAlive would still report it.
    if (ppid == getpid() && comm == name && state != 'Z') out.push_back(std::stoi(pid_text));
  }
  return out;
}

// SetUp installs and approves both plugins, starts a server on fakes and pairs one phone, but
// attaches no channel, so a test that wants replies attaches channel_ itself. Commands go in
// through Send; results come back through channel_, and their effects show up in opened_ and
// keys_.
class PluginRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep tests running in parallel out of each other's folders; remove_all
    // then clears anything left under the same name.
    dir_ = fs::temp_directory_path() /
           ("plugin_routes_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    plugins_ = dir_ / "plugins";
    Install(kLaunch, PADWIRE_LAUNCH_DIR, "launch", {"core.apps.launch"});
    Install(kHotkey, PADWIRE_HOTKEY_DIR, "hotkey", {"core.keyboard.hotkey"});
    // The approvals have to be on disk before the server starts, because a plugin without a
    // matching approval is not launched.
    WriteApprovals();

    core::Backends b;
    b.pointer = std::make_shared<core::native::pointer::RecordingInjector>();
    b.keyboard = keys_;
    b.media = std::make_shared<core::native::media::RecordingInjector>();
    b.media_snapshot = [](const Deadline&) -> capability::CapResult<nlohmann::json> {
      return nlohmann::json::object();
    };
    b.list_apps = [](const Deadline&)
        -> padwire::Result<std::vector<core::native::apps::Application>> {
      return std::vector<core::native::apps::Application>{};
    };
    // The callback may run while the test thread is polling Opened, so opened_ is touched under
    // mu_. It captures the fixture, which therefore has to outlive the running server.
    b.open_app = [this](std::string_view target, const Deadline&) {
      {
        std::lock_guard lock(mu_);
        opened_.emplace_back(target);
      }
      cv_.notify_all();
      return Error();
    };
    b.clock = Clock::Real();

    Config cfg;
    // Port 0 lets the system pick a free port. The probe is closed before Start so that the server
    // can bind the same number.
    auto probe = transport::UdpSocket::Listen(0);
    ASSERT_TRUE(probe.ok());
    cfg.port = (*probe)->LocalPort();
    (*probe)->Close();
    cfg.data_path = (dir_ / "data").string();
    cfg.plugins_path = plugins_.string();
    srv_ = Server::New(sessions_, cfg, std::move(b));
    ASSERT_TRUE(srv_->Start().ok());

    phone_ = *UdpAddr::Parse("127.0.0.1:40002");
    session::ConnectRequirements req;
    req.device_id = kDevice;
    req.pairing_nonce = std::string(32, 'a');
    // The request yields the match code that Approve needs, so the order is fixed. Send later uses
    // this same address and device id, which are the ones the session was approved for.
    auto res = sessions_->RequestConnect(phone_, kDevice, "Phone", req);
    ASSERT_TRUE(res.accepted);
    ASSERT_TRUE(sessions_->Approve(kDevice, res.match_code).error.ok());
  }

  void TearDown() override {
    // A failed ASSERT in SetUp skips the test body but still runs TearDown, so srv_ may be null
    // here. The server is stopped before its folder is deleted, as the plugin programs run from
    // there. One test has already called Stop itself, and the result is not checked.
    if (srv_) srv_->Stop();
    fs::remove_all(dir_);
  }

  // Copies the manifest from the source tree and the program from the build tree, then records the
  // approval in memory; WriteApprovals saves it.
  void Install(const std::string& id, const std::string& build_dir, const std::string& program,
               std::vector<std::string> permissions) {
    fs::path folder = plugins_ / id;
    fs::create_directories(folder);
    fs::copy_file(fs::path(PADWIRE_SOURCE_DIR) / "plugin-sdk/deck-plugins/plugins" / program /
                      "manifest.json",
                  folder / "manifest.json");
    fs::copy_file(fs::path(build_dir) / program, folder / program);
    // The digest is taken from the installed copies, so both must be in place first; any later
    // change to them invalidates the approval.
    approvals_[id] = {{"digest", *plugin::PackageDigest(folder.string(), program, "", {})},
                      {"permissions", permissions}};
  }

  void WriteApprovals() {
    ASSERT_FALSE(WriteFileAtomic(plugin::ApprovalPath(plugins_.string()), approvals_.dump()));
  }

  // Hands an encoded envelope straight to Server::Handle, without a socket; via_dtls tells the
  // server how it supposedly arrived. An Error is true when something failed, so
  // ASSERT_FALSE(Send(...)) demands success. A command that a plugin or the host refuses is not an
  // Error here: it is reported in the result body.
  Error Send(const std::string& type, const Json& body, bool via_dtls = true) {
    protocol::Envelope env;
    env.v = 6;
    env.type = type;
    env.device_id = kDevice;
    env.device_name = "Phone";
    env.ts = 1;
    env.body = body.dump();
    return srv_->Handle(*protocol::Encode(env), phone_, via_dtls);
  }

  // Blocks until a result with this id is recorded, including one that arrived before the call,
  // and returns nullopt after ten seconds. Results of other commands are passed over.
  std::optional<Json> ResultFor(const std::string& request_id) {
    return channel_->WaitFor("plugin.command.result", [&](const Json& b) {
      return b.value("request_id", "") == request_id;
    });
  }

  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  fs::path dir_, plugins_;
  Json approvals_ = Json::object();
  std::shared_ptr<session::Manager> sessions_ = std::make_shared<session::Manager>();
  std::shared_ptr<Server> srv_;
  // Shared with the server's backends, so the test can read the key events that the server caused.
  std::shared_ptr<core::native::keyboard::RecordingInjector> keys_ =
      std::make_shared<core::native::keyboard::RecordingInjector>();
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  UdpAddr phone_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Targets passed to open_app, in call order; guarded by mu_.
  std::vector<std::string> opened_;
};

TEST_F(PluginRoutesTest, CatalogGoesOnlyOverTheAuthenticatedChannel) {
  // No channel yet: nothing is sent, certainly not in plaintext.
  EXPECT_TRUE(srv_->PushCatalog(phone_, kDevice).Is("dtls not connected"));
  // Unlike PushCatalog, a reload without a channel is not an error.
  EXPECT_FALSE(srv_->ReloadPlugins());
  EXPECT_EQ(channel_->Count("plugin.catalog"), 0u);

  srv_->AttachChannelForTesting(channel_);
  ASSERT_FALSE(srv_->PushCatalog(phone_, kDevice));
  auto catalog = channel_->WaitFor("plugin.catalog", [](const Json&) { return true; });
  ASSERT_TRUE(catalog);
  // ordered_json keeps keys in the order received, so this comparison fixes the key order as well
  // as the values. Hotkey comes first although SetUp installs launch first.
  EXPECT_EQ(catalog->dump(),
            R"({"plugins":[)"
            R"({"plugin_id":"com.kavora.hotkey","name":"Hotkey","version":"2.0.0",)"
            R"("mode":"targeted","builtin":true,"buttons":[{"id":"hotkey.combo",)"
            R"("title":"Keyboard Shortcut","icon_key":"keyboard","action":"combo",)"
            R"("plugin_id":"com.kavora.hotkey","editor":{"tap":true}}]},)"
            R"({"plugin_id":"com.kavora.launch","name":"Launch","version":"2.0.0",)"
            R"("mode":"targeted","builtin":true,"buttons":[{"id":"launch.app",)"
            R"("title":"Launch Application","icon_key":"apps","action":"launch",)"
            R"("plugin_id":"com.kavora.launch","editor":{"tap":true}}]}]})");
}

TEST_F(PluginRoutesTest, CommandsReachThePluginsAndTheirCapabilities) {
  srv_->AttachChannelForTesting(channel_);
  ASSERT_FALSE(Send("plugin.command", {{"plugin_id", kLaunch},
                                       {"action", "launch"},
                                       {"request_id", "r1"},
                                       {"payload", {{"app", "Files"}}}}));
  auto r1 = ResultFor("r1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->dump(),
            R"({"plugin_id":"com.kavora.launch","action":"launch","request_id":"r1","ok":true})");
  // No polling is needed: the plugin's result arrives after the application was opened.
  EXPECT_EQ(Opened(), std::vector<std::string>{"Files"});

  ASSERT_FALSE(Send("plugin.command", {{"plugin_id", kHotkey},
                                       {"action", "combo"},
                                       {"request_id", "r2"},
                                       {"payload", {{"combo", "ctrl+c"}}}}));
  auto r2 = ResultFor("r2");
  ASSERT_TRUE(r2);
  // The default is the failing value, here false and true for r3 below, so a result without "ok"
  // fails the test either way.
  EXPECT_TRUE(r2->value("ok", false)) << r2->dump();
  EXPECT_FALSE(keys_->events().empty());

  // The host refuses the bare action as a combination; the phone sees the plugin's
  // code and text, with the code repeated at each hop.
  ASSERT_FALSE(Send("plugin.command",
                    {{"plugin_id", kHotkey}, {"action", "combo"}, {"request_id", "r3"}}));
  auto r3 = ResultFor("r3");
  ASSERT_TRUE(r3);
  EXPECT_FALSE(r3->value("ok", true));
  EXPECT_NE(r3->value("error", "").find("invalid hotkey combo"), std::string::npos)
      << r3->dump();
}

TEST_F(PluginRoutesTest, CommandFailuresAndAcknowledgement) {
  srv_->AttachChannelForTesting(channel_);
  struct Case {
    Json body;
    std::string request_id;
    std::string result;  // empty: no result
  };
  // With "ack" false, neither an unknown plugin (c) nor a successful launch (d) is answered. A
  // request lacking its action (a) is answered even so, and its result has no "action" key because
  // the request had none. Case b leaves "ack" out and gets its error.
  const Case cases[] = {
      {{{"plugin_id", kLaunch}, {"request_id", "a"}, {"ack", false}}, "a",
       R"({"plugin_id":"com.kavora.launch","request_id":"a","ok":false,)"
       R"("error":"plugin_id and action are required"})"},
      {{{"plugin_id", "com.x.none"}, {"action", "go"}, {"request_id", "b"}}, "b",
       R"({"plugin_id":"com.x.none","action":"go","request_id":"b","ok":false,)"
       R"("error":"unknown plugin: com.x.none"})"},
      {{{"plugin_id", "com.x.none"}, {"action", "go"}, {"request_id", "c"}, {"ack", false}},
       "c", ""},
      {{{"plugin_id", kLaunch}, {"action", "launch"}, {"request_id", "d"}, {"ack", false},
        {"payload", {{"path", "/opt/quiet"}}}},
       "d", ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Send("plugin.command", c.body)) << c.body.dump();
    if (c.result.empty()) continue;
    auto r = ResultFor(c.request_id);
    ASSERT_TRUE(r) << c.body.dump();
    EXPECT_EQ(r->dump(), c.result);
  }
  // The unacknowledged launch still ran.
  ASSERT_TRUE(WaitUntil([&] { return Opened() == std::vector<std::string>{"/opt/quiet"}; }));
  // A marker: every result above has been sent by now.
  ASSERT_FALSE(Send("plugin.command",
                    {{"plugin_id", kLaunch}, {"action", "x"}, {"request_id", "marker"}}));
  ASSERT_TRUE(ResultFor("marker"));
  // The three are a, b and the marker; an answer to c or d would raise the count.
  EXPECT_EQ(channel_->Count("plugin.command.result"), 3u);

  // Not over DTLS, or bad JSON: no answer at all.
  EXPECT_TRUE(Send("plugin.command", {{"plugin_id", kLaunch}, {"action", "launch"}}, false));
  // A numeric plugin_id is valid JSON of the wrong type; Handle returns an Error and the count
  // below stays at three.
  EXPECT_TRUE(Send("plugin.command", {{"plugin_id", 5}}));
  EXPECT_EQ(channel_->Count("plugin.command.result"), 3u);
}

TEST_F(PluginRoutesTest, ReloadRestartsPluginsAndStopLeavesNone) {
  auto before = ChildrenNamed("launch");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(ChildrenNamed("hotkey").size(), 1u);

  srv_->AttachChannelForTesting(channel_);
  ASSERT_FALSE(srv_->ReloadPlugins());
  EXPECT_TRUE(channel_->WaitFor("plugin.catalog", [](const Json&) { return true; }));
  // The old process may outlive the ReloadPlugins call, so its end is awaited. Listing the
  // children before that could find two launch processes.
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(before[0]); }));
  auto after = ChildrenNamed("launch");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);

  // These pids are taken after the reload and before Stop, since afterwards there is nothing left
  // to list.
  auto hotkey = ChildrenNamed("hotkey");
  ASSERT_FALSE(srv_->Stop());
  // Checked without polling: Stop must have ended and reaped the plugins by the time it returns.
  EXPECT_FALSE(ProcessAlive(after[0]));
  EXPECT_FALSE(ProcessAlive(hotkey[0]));
  EXPECT_TRUE(ChildrenNamed("launch").empty());
  EXPECT_TRUE(ChildrenNamed("hotkey").empty());
  EXPECT_TRUE(srv_->ReloadPlugins().Is("server not running"));
}

TEST_F(PluginRoutesTest, ExitedPluginLeavesTheCatalog) {
  auto launch = ChildrenNamed("launch");
  ASSERT_EQ(launch.size(), 1u);
  // SIGKILL cannot be caught, so the plugin gets no chance to announce its exit.
  ASSERT_EQ(::kill(launch[0], SIGKILL), 0);
  srv_->AttachChannelForTesting(channel_);
  // The exit monitor takes it out; the hotkey plugin does not depend on it and stays.
  ASSERT_TRUE(WaitUntil([&] {
    // Each poll pushes a fresh catalog and looks at the newest one, because a catalog sent before
    // the exit was noticed still lists both plugins.
    if (srv_->PushCatalog(phone_, kDevice)) return false;
    auto c = channel_->Last("plugin.catalog");
    return c && (*c)["plugins"].size() == 1 &&
           (*c)["plugins"][0].value("plugin_id", "") == kHotkey;
  }));
  ASSERT_FALSE(Send("plugin.command", {{"plugin_id", kLaunch}, {"action", "launch"},
                                       {"request_id", "gone"}}));
  auto r = ResultFor("gone");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value("error", ""), "unknown plugin: com.kavora.launch");
}

TEST_F(PluginRoutesTest, ChangedPackageIsNotLoaded) {
  // The extra newline leaves the manifest valid JSON but changes its bytes, so its digest no
  // longer equals the approved one.
  std::ofstream(plugins_ / kLaunch / "manifest.json", std::ios::app) << "\n";
  // Refusing one plugin does not make the reload fail; the reason is left in a .runtime-error file
  // in that plugin's folder.
  ASSERT_FALSE(srv_->ReloadPlugins());
  EXPECT_TRUE(ChildrenNamed("launch").empty());
  auto text = ReadFile((plugins_ / kLaunch / ".runtime-error").string());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "Approval required: package permissions are not approved, or package files changed.");
}

}  // namespace
}  // namespace padwire::server
