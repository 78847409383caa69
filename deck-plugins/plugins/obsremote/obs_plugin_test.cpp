/*
 * Tests the helper functions directly, then drives a whole plugin against a fake OBS server living
 * in the same process. The fixture writes config.json into a folder of its own and MakePlugin
 * builds a plugin that reads it; a test then calls Catalog or Invoke and compares the requests,
 * connections and log lines that were recorded. Connection counts carry much of the meaning: 0 is
 * a refusal before connecting, 1 is reuse or a failed connect, 2 is a retry or changed settings.
 * LoadConfig holds on to its first result until ReloadConfig, while Invoke picks up a rewritten
 * file without that call.
 */
#include "deck-plugins/plugins/obsremote/obs_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "deck-plugins/plugins/obsremote/fake_obs_server.h"

namespace obsremote {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeObsServer;
using testing::FakeReply;

// ServedThroughTheSdk searches the output for this text, so it must stay unlike anything a reply
// could hold for other reasons.
const char* const kPassword = "supersecretpassword";

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  // The zeroed port makes bind pick a free one, getsockname reads back which, and close gives it
  // up again, so a later connect to it is refused at once instead of running into a timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname also writes to this length, so it has to be a variable holding the size of the
  // address beforehand.
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel reports the port in network byte order, while the configuration wants a plain
  // number.
  return ntohs(a.sin_port);
}

// Gives each test its own folder, a configuration writer and a plugin with a fixed clock and a
// captured log. The plugin's log callback points back into the fixture, so a plugin must not
// outlive the test body that made it.
class ObsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart when several test processes run
    // at the same time.
    dir_ = fs::temp_directory_path() /
           ("obsremote-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a run that died before TearDown may have left files under
    // the same name; a stale config.json would break the test that expects none.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home" / "Desktop");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The default mode is owner read and write, so that the warning about a file readable by others
  // does not turn up in tests that count log lines.
  void WriteConfig(const nlohmann::json& cfg, fs::perms perms = fs::perms::owner_read |
                                                                  fs::perms::owner_write) {
    WriteConfigText(cfg.dump(), perms);
  }
  void WriteConfigText(const std::string& text,
                       fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is set and before a plugin reads it.
    std::ofstream(dir_ / "config.json") << text;
    // Set explicitly because the mode of a newly created file depends on the umask of whoever runs
    // the tests.
    fs::permissions(dir_ / "config.json", perms);
  }
  nlohmann::json ServerConfig(int port, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json cfg = {{"host", "127.0.0.1"}, {"port", port}};
    cfg.update(extra);
    return cfg;
  }

  // The fake server answers at once, but a loaded machine may take it seconds: the
  // client's limits are generous unless a test times a stall out.
  std::unique_ptr<ObsPlugin> MakePlugin(
      std::chrono::milliseconds request_timeout = std::chrono::seconds(30)) {
    PluginOptions o;
    o.config_path = (dir_ / "config.json").string();
    o.home = (dir_ / "home").string();
    o.client.dial_timeout = std::chrono::seconds(30);
    o.client.handshake_timeout = std::chrono::seconds(30);
    o.client.request_timeout = request_timeout;
    // A standing clock gives every screenshot the same time stamp, which is what forces the name
    // clashes in ScreenshotDefaultsAndUniqueNames.
    o.now = [] { return std::time_t{1700000000}; };
    o.log = [this](std::string_view l) { log_.emplace_back(l); };
    return std::make_unique<ObsPlugin>(o);
  }

  // Resolves symbolic links, since the temporary folder may itself be reached through one. A path
  // requested by the caller is expected in this resolved form, while generated names are expected
  // under the folder as it was configured.
  std::string Desktop() const { return fs::weakly_canonical(dir_ / "home" / "Desktop").string(); }

  fs::path dir_;
  std::vector<std::string> log_;
};

std::vector<std::string> Ids(const std::vector<decksdk::Button>& buttons) {
  std::vector<std::string> ids;
  for (const auto& b : buttons) ids.push_back(b.id);
  return ids;
}

TEST(ObsHelpersTest, SplitActionAndNameFromJSON) {
  struct Case {
    std::string action, verb, suffix;
  };
  // Trimming comes before splitting, so blanks at the outer ends go but one right after the bar
  // stays: "scene.set| A|B" gives the suffix " A|B". The second bar belongs to the suffix, which
  // lets a scene name contain one.
  for (const Case& c : std::vector<Case>{{"  scene.set|Main ", "scene.set", "Main"},
                                         {"stream.start", "stream.start", ""},
                                         {"scene.set| A|B", "scene.set", " A|B"},
                                         {"", "", ""}}) {
    auto [verb, suffix] = SplitAction(c.action);
    EXPECT_EQ(verb, c.verb) << c.action;
    EXPECT_EQ(suffix, c.suffix) << c.action;
  }
  // The blank "name" is passed over, and " Cam" comes back with its leading blank: trimming
  // decides whether a text counts as empty but does not change what is returned.
  EXPECT_EQ(NameFromJSON(R"({"name":" ","source":" Cam"})"), " Cam");
  EXPECT_EQ(NameFromJSON(R"({"name":"N","source":"S"})"), "N");
  EXPECT_EQ(NameFromJSON(R"(["name"])"), "");
  EXPECT_EQ(NameFromJSON(""), "");
  EXPECT_EQ(NameFromJSON("not json"), "");
}

TEST(ObsHelpersTest, AuthResponseKnownAnswerAndHostPort) {
  // A fixed expected value catches a change in how the password and the two other strings are
  // combined, or in their order, without needing a server.
  EXPECT_EQ(AuthResponse("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                         "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
            "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
  EXPECT_EQ(JoinHostPort("localhost", 4455), "localhost:4455");
  // An IPv6 address has colons of its own, so it needs brackets to set the port apart; one that
  // already has them must not get a second pair.
  EXPECT_EQ(JoinHostPort("::1", 4455), "[::1]:4455");
  EXPECT_EQ(JoinHostPort("[::1]", 4455), "[::1]:4455");
}

TEST(ObsHelpersTest, ButtonsInOrder) {
  auto fixed = StaticButtons();
  // The catalog tests build on this number: they take index 21 as the first dynamic button and
  // expect 23 with one scene. A new fixed button means changing those as well.
  ASSERT_EQ(fixed.size(), 21u);
  EXPECT_EQ(fixed[0].id, "stream.start");
  EXPECT_EQ(fixed[2].title, "Toggle Stream");
  EXPECT_TRUE(fixed[2].editor->toggle);
  EXPECT_FALSE(fixed[0].editor->toggle);
  EXPECT_EQ(fixed[20].id, "screenshot.program");
  for (const auto& b : fixed) {
    EXPECT_EQ(b.action, b.id);
    EXPECT_EQ(b.icon_key, "plugins");
    EXPECT_EQ(b.columns, 1);
    EXPECT_EQ(b.rows, 1);
    EXPECT_EQ(b.plugin_id, "com.tellivo.obs");
  }
  auto inputs = InputButtons("Mic");
  ASSERT_EQ(inputs.size(), 3u);
  // The id joins verb and name with a colon, the action with a bar. The bar matters, because
  // SplitAction takes the action apart there when the button is pressed.
  EXPECT_EQ(inputs[2].id, "input.toggle_mute:Mic");
  EXPECT_EQ(inputs[2].title, "Toggle Mute: Mic");
  EXPECT_EQ(inputs[2].action, "input.toggle_mute|Mic");
  EXPECT_TRUE(inputs[2].editor->toggle);
  EXPECT_EQ(SceneButtons("Main")[1].action, "scene.preview|Main");
  // An empty name yields no buttons, as their actions could only be refused for lacking a name.
  EXPECT_TRUE(InputButtons("").empty());
}

TEST(ObsHelpersTest, ParseConfigNeverQuotesContent) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // Covers broken syntax, wrong kinds and values out of range: 70000 is a whole number but above
  // the highest port, 65535, and gets the same message as a text. In the case that parses, null
  // leaves the default in place and the unknown key "extra" is ignored.
  const std::vector<Case> cases = {
      {R"({"password": "hunter2)", "invalid JSON at line 1, column"},
      {"{\n\"password\": \"hunter2\",\n}", "invalid JSON at line 3, column 1"},
      {R"({"password": 5})", "\"password\" must be a text"},
      {R"({"port": "hunter2"})", "\"port\" must be a whole number"},
      {R"({"port": 70000})", "\"port\" must be a whole number"},
      {R"({"scenes": ["a", 1]})", "\"scenes\" must be a list of texts"},
      {R"({"include_dynamic_scenes": "no"})", "must be true or false"},
      {R"({"scenes": null, "host": "h", "extra": 1})", ""},
      {R"({"password": "hunter2", "x": )" + std::string(1000, '['), "json nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = ParseConfig(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.ok()) << cfg.error().message();
      EXPECT_EQ(cfg->host, "h");
      EXPECT_EQ(cfg->port, 4455);
      EXPECT_TRUE(cfg->include_dynamic_inputs);
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_THAT(cfg.error().message(), HasSubstr(c.error));
      // The word is planted as a password, as a port and ahead of the deep nesting, so a parser
      // message that quotes its input would show up here.
      EXPECT_THAT(cfg.error().message(), Not(HasSubstr("hunter2")));
    }
  }
}

TEST_F(ObsPluginTest, ConfigDefaultsCacheAndWarnings) {
  auto p = MakePlugin();
  Config cfg = p->LoadConfig();  // missing file: defaults, silently
  EXPECT_EQ(cfg.host, "localhost");
  EXPECT_EQ(cfg.port, 4455);
  EXPECT_TRUE(log_.empty());

  // An empty host and port 0 count as not set, so the reload below yields localhost and 4455
  // without a log line, yet still takes the scene.
  WriteConfig({{"host", ""}, {"port", 0}, {"scenes", {"A"}}});
  EXPECT_TRUE(p->LoadConfig().scenes.empty());  // cached until reloaded
  cfg = p->ReloadConfig();
  EXPECT_EQ(cfg.host, "localhost");
  EXPECT_EQ(cfg.port, 4455);
  EXPECT_EQ(cfg.scenes, std::vector<std::string>{"A"});
  EXPECT_TRUE(log_.empty());

  // Two troubles at once: the mode lets others read the file, and the password text is never
  // closed. The scene list ahead of the break is well formed, which shows that nothing is kept
  // from a half-read file.
  WriteConfigText(R"({"scenes": ["A"], "password": "hunter2)",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  cfg = p->ReloadConfig();
  EXPECT_TRUE(cfg.scenes.empty());  // a broken file means the defaults entirely
  // The warning about the mode comes first, then the syntax error, so a broken file does not hide
  // that it is readable by others.
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_THAT(log_[0], HasSubstr("readable by other users"));
  EXPECT_THAT(log_[1], HasSubstr("[obs] config.json: invalid JSON at line 1"));
  for (const auto& l : log_) EXPECT_THAT(l, Not(HasSubstr("hunter2")));
}

TEST_F(ObsPluginTest, CatalogWithConfiguredSceneWhileObsIsDown) {
  WriteConfig(ServerConfig(ClosedPort(), {{"scenes", {"Main"}}}));
  auto p = MakePlugin();
  auto ids = Ids(p->Catalog());
  // The 21 fixed buttons plus set and preview for the configured scene. An unreachable OBS costs
  // the live names and one log line, not the catalog.
  ASSERT_EQ(ids.size(), 23u);
  EXPECT_EQ(ids[21], "scene.set:Main");
  EXPECT_EQ(ids[22], "scene.preview:Main");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], HasSubstr("[obs] catalog connect: obs connect 127.0.0.1:"));
}

TEST_F(ObsPluginTest, CatalogFetchesLiveNamesAndUsesTheLastAttempt) {
  FakeObsServer server;
  int input_calls = 0;
  server.SetHandler([&](const std::string& type, const nlohmann::json&) {
    FakeReply r;
    if (type == "GetSceneList") {
      // The entry without a sceneName must be skipped rather than end the list or give a button
      // with an empty name.
      r.data = {{"currentProgramSceneName", "B"},
                {"scenes", {{{"sceneName", "B"}}, {{"sceneName", "A"}}, {{"other", 1}}}}};
    } else if (type == "GetInputList") {
      // Refusing the first input list fails the attempt after its scenes have already arrived. The
      // retry asks for both lists again, and the names B and A must not appear twice.
      if (++input_calls == 1) {
        r.ok = false;
        r.code = 500;
      }
      r.data = {{"inputs", {{{"inputName", "Mic"}}}}};
    }
    return r;
  });
  WriteConfig(ServerConfig(server.port()));
  auto p = MakePlugin();
  auto ids = Ids(p->Catalog());
  std::vector<std::string> dynamic(ids.begin() + 21, ids.end());
  EXPECT_EQ(dynamic, (std::vector<std::string>{"scene.set:B", "scene.preview:B", "scene.set:A",
                                               "scene.preview:A", "input.mute:Mic",
                                               "input.unmute:Mic", "input.toggle_mute:Mic"}));
  EXPECT_EQ(server.RequestTypes(), (std::vector<std::string>{"GetSceneList", "GetInputList",
                                                             "GetSceneList", "GetInputList"}));
  // The retry runs on a new connection, and since it succeeds the first failure leaves no log
  // line.
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_TRUE(log_.empty());
}

TEST_F(ObsPluginTest, CatalogSkipsScenesWhenNotDynamic) {
  FakeObsServer server;
  WriteConfig(ServerConfig(server.port(), {{"include_dynamic_scenes", false}}));
  auto p = MakePlugin();
  EXPECT_EQ(p->Catalog().size(), 21u);
  // Switching off dynamic scenes saves the request itself, not just the buttons.
  EXPECT_EQ(server.RequestTypes(), std::vector<std::string>{"GetInputList"});
}

TEST_F(ObsPluginTest, VerbsSendTheirRequests) {
  FakeObsServer server;
  server.SetHandler([](const std::string& type, const nlohmann::json&) {
    FakeReply r;
    // Studio mode has no toggle request here: the plugin reads the state and sends the opposite,
    // so true leads to a request with false.
    if (type == "GetStudioModeEnabled") r.data = {{"studioModeEnabled", true}};
    return r;
  });
  WriteConfig(ServerConfig(server.port()));
  auto p = MakePlugin();
  // `want` lists the requests in the order they must arrive. A default J() is null and stands for
  // a request without data.
  struct Case {
    std::string action, body, payload;
    std::vector<std::pair<std::string, nlohmann::json>> want;
  };
  using J = nlohmann::json;
  const std::vector<Case> cases = {
      {"scene.set|Main", "", "", {{"SetCurrentProgramScene", {{"sceneName", "Main"}}}}},
      {"scene.set", R"({"source":"Cam"})", "", {{"SetCurrentProgramScene", {{"sceneName", "Cam"}}}}},
      {"scene.preview", "", R"({"name":"P"})", {{"SetCurrentPreviewScene", {{"sceneName", "P"}}}}},
      {"input.mute|Mic", "", "", {{"SetInputMute", {{"inputName", "Mic"}, {"inputMuted", true}}}}},
      {"input.unmute", R"({"name":"Mic"})", "",
       {{"SetInputMute", {{"inputName", "Mic"}, {"inputMuted", false}}}}},
      {"input.toggle_mute|Mic", "", "", {{"ToggleInputMute", {{"inputName", "Mic"}}}}},
      {"stream.start", "", "", {{"StartStream", J()}}},
      {"stream.stop", "", "", {{"StopStream", J()}}},
      {"stream.toggle", "", "", {{"ToggleStream", J()}}},
      {"record.start", "", "", {{"StartRecord", J()}}},
      {"record.stop", "", "", {{"StopRecord", J()}}},
      {"record.toggle", "", "", {{"ToggleRecord", J()}}},
      {"record.pause", "", "", {{"PauseRecord", J()}}},
      {"record.resume", "", "", {{"ResumeRecord", J()}}},
      {"record.toggle_pause", "", "", {{"ToggleRecordPause", J()}}},
      {"virtual_cam.start", "", "", {{"StartVirtualCam", J()}}},
      {"virtual_cam.stop", "", "", {{"StopVirtualCam", J()}}},
      {"virtual_cam.toggle", "", "", {{"ToggleVirtualCam", J()}}},
      {"replay.start", "", "", {{"StartReplayBuffer", J()}}},
      {"replay.stop", "", "", {{"StopReplayBuffer", J()}}},
      {"replay.toggle", "", "", {{"ToggleReplayBuffer", J()}}},
      {"replay.save", "", "", {{"SaveReplayBuffer", J()}}},
      {"studio.enable", "", "", {{"SetStudioModeEnabled", {{"studioModeEnabled", true}}}}},
      {"studio.disable", "", "", {{"SetStudioModeEnabled", {{"studioModeEnabled", false}}}}},
      {"studio.toggle", "", "",
       {{"GetStudioModeEnabled", J()}, {"SetStudioModeEnabled", {{"studioModeEnabled", false}}}}},
      {"studio.transition", "", "", {{"TriggerStudioModeTransition", J()}}},
      {"screenshot.program", R"({"source":"Cam","path":"shot.png"})", "",
       {{"SaveSourceScreenshot",
         {{"sourceName", "Cam"}, {"imageFormat", "png"}, {"imageFilePath", ""}}}}},
  };
  // The server's record grows across all cases, so each case compares just the part after this
  // index.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_FALSE(p->Invoke("plugin.command", c.action, c.body, c.payload));
    auto reqs = server.Requests();
    // Checks the count before indexing, and also catches a surplus request, such as one from an
    // unwanted retry.
    ASSERT_EQ(reqs.size(), seen + c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(reqs[seen + i].type, c.want[i].first);
      nlohmann::json want = c.want[i].second;
      // The table leaves the path open; here "shot.png" becomes the full path in the resolved
      // Desktop folder, which is what OBS must receive.
      if (want.contains("imageFilePath")) want["imageFilePath"] = Desktop() + "/shot.png";
      EXPECT_EQ(reqs[seen + i].data, want);
    }
    seen = reqs.size();
  }
  EXPECT_EQ(server.Connections(), 1);  // one connection reused for every request
}

TEST_F(ObsPluginTest, PluginRefusalsNeitherConnectNorRetry) {
  FakeObsServer server;
  WriteConfig(ServerConfig(server.port()));
  auto p = MakePlugin();
  struct Case {
    std::string action, body, error;
  };
  // Blank names count as missing, whether in the JSON or after the bar, and verbs are matched with
  // their case, so "Stream.Start" is unknown. The paths try a step upwards, an absolute path, a
  // subfolder and a symbolic link.
  const std::vector<Case> cases = {
      {"scene.set", "", "scene.set requires name"},
      {"scene.preview", R"({"name":"  "})", "scene.preview requires name"},
      {"input.mute", "", "input.mute requires name"},
      {"input.unmute", "", "input.unmute requires name"},
      {"input.toggle_mute|  ", "", "input.toggle_mute requires name"},
      {"stream.restart", "", "unknown action: stream.restart"},
      {"Stream.Start", "", "unknown action: Stream.Start"},
      {"screenshot.program", R"({"source":"S","path":"../x.png"})",
       "screenshot.program: path must name a file in"},
      {"screenshot.program", R"({"source":"S","path":"/etc/x.png"})",
       "screenshot.program: path must name a file in"},
      {"screenshot.program", R"({"source":"S","path":"sub/x.png"})",
       "screenshot.program: path must name a file in"},
      {"screenshot.program", R"({"source":"S","path":"link.png"})",
       "screenshot.program: path must name a file in"},
  };
  // The subfolder and the link really exist, so these refusals can't come from a missing folder.
  // "link.png" is a plain name inside Desktop, but it leads to a file outside it.
  fs::create_directories(dir_ / "home" / "Desktop" / "sub");
  fs::create_symlink("/tmp/elsewhere.png", dir_ / "home" / "Desktop" / "link.png");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.body);
    padwire::Error err = p->Invoke("", c.action, c.body, "");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.error));
  }
  // Zero connections shows that names, verbs and paths are checked before dialing, so the retry on
  // a new connection never comes into play either.
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(ObsPluginTest, ScreenshotDefaultsAndUniqueNames) {
  FakeObsServer server;
  server.SetHandler([](const std::string& type, const nlohmann::json&) {
    FakeReply r;
    // Without a source the plugin asks for the scene list and takes the current program scene,
    // here "Live"; with "|Cam" that name is used instead.
    if (type == "GetSceneList") r.data = {{"currentProgramSceneName", "Live"}, {"scenes", {}}};
    return r;
  });
  WriteConfig(ServerConfig(server.port()));
  auto p = MakePlugin();
  // All three calls fall on the same second. The first gets the plain name, the second moves on to
  // "-2" because the plain one was just handed out, and the third may have the plain one again
  // since the last was "-2".
  ASSERT_FALSE(p->Invoke("", "screenshot.program", "", ""));
  ASSERT_FALSE(p->Invoke("", "screenshot.program", "", ""));
  ASSERT_FALSE(p->Invoke("", "screenshot.program|Cam", "", ""));
  std::vector<std::string> paths, sources;
  for (const auto& r : server.Requests()) {
    if (r.type != "SaveSourceScreenshot") continue;
    paths.push_back(r.data["imageFilePath"]);
    sources.push_back(r.data["sourceName"]);
  }
  // Names carry local time, so the expected stamp is worked out in the zone of the machine running
  // the test instead of being written down.
  std::tm local{};
  std::time_t t = 1700000000;
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = (dir_ / "home" / "Desktop").string() + "/obs-" + stamp;
  EXPECT_EQ(paths, (std::vector<std::string>{base + ".png", base + "-2.png", base + ".png"}));
  EXPECT_EQ(sources, (std::vector<std::string>{"Live", "Live", "Cam"}));
  // The third one reused the plain name because the fake OBS writes no file; with a file
  // there, it moves on.
  std::ofstream(base + ".png") << "x";
  // Now the file exists on disk, so the plain name is taken; "-2" was handed out earlier but no
  // such file exists, so it is free.
  ASSERT_FALSE(p->Invoke("", "screenshot.program|Cam", "", ""));
  EXPECT_EQ(server.Requests().back().data["imageFilePath"], base + "-2.png");

  FakeObsServer empty;
  empty.SetHandler([](const std::string&, const nlohmann::json&) { return FakeReply{}; });
  // The same plugin is pointed at another server by rewriting the file; the changed port makes it
  // leave the open connection for a new one.
  WriteConfig(ServerConfig(empty.port()));
  padwire::Error err = p->Invoke("", "screenshot.program", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "screenshot.program: no program scene");
}

TEST_F(ObsPluginTest, OddlyShapedMessagesAreReadNotFatal) {
  // The server's handler reads `current` while the test changes it between cases, hence the lock.
  // Both are declared before the server so that they are destroyed after it.
  std::mutex mu;
  FakeReply current;
  FakeObsServer server;
  server.SetHandler([&](const std::string&, const nlohmann::json&) {
    std::lock_guard lock(mu);
    return current;
  });
  WriteConfig(ServerConfig(server.port()));
  auto p = MakePlugin();
  // The brackets balance, so the frame is valid JSON and it is its depth alone that must be turned
  // down, without exhausting the stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    std::string name;
    std::string action;
    FakeReply reply;      // answers every request of the case
    std::string error;    // empty: succeeds
    nlohmann::json sent;  // data of the last request, when not null
  };
  auto with = [](auto change) {
    FakeReply r;
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"frames of other shapes are skipped", "stream.start", with([](FakeReply& r) {
         // These frames go out ahead of the proper reply. Each one is of the wrong shape or lacks
         // a usable request id, so the client has to read past them and still find its answer.
         r.before = {R"({"op":"7"})", R"({"op":7})", R"({"op":7.5})", R"({"op":7,"d":"x"})",
                     R"({"op":7,"d":{"requestId":5}})",
                     R"({"op":7,"d":{"requestId":null,"requestStatus":[]}})"};
       }),
       "", nullptr},
      {"status that is no object", "stream.start",
       with([](FakeReply& r) { r.status = "weird"; }), "request StartStream failed: code 0",
       nullptr},
      {"status fields of other kinds", "stream.stop", with([](FakeReply& r) {
         // Fields of the wrong kind are not converted: the text "600" reads as code 0, "yes" is no
         // success and the comment 5 is left out of the message.
         r.status = nlohmann::json{{"result", "yes"}, {"code", "600"}, {"comment", 5}};
       }),
       "request StopStream failed: code 0", nullptr},
      {"absurdly nested frame", "stream.toggle",
       with([&](FakeReply& r) { r.before = {R"({"op":5,"d":)" + deep + "}"}; }),
       "request ToggleStream: invalid message from obs", nullptr},
      {"studio mode of another kind reads as off", "studio.toggle",
       with([](FakeReply& r) { r.data = {{"studioModeEnabled", nullptr}}; }), "",
       {{"studioModeEnabled", true}}},
      {"null program scene", "screenshot.program",
       with([](FakeReply& r) { r.data = {{"currentProgramSceneName", nullptr}}; }),
       "screenshot.program: no program scene", nullptr},
      {"program scene of another kind", "screenshot.program",
       with([](FakeReply& r) { r.data = {{"currentProgramSceneName", 7}}; }),
       "screenshot.program: no program scene", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block releases the lock before Invoke; held any longer, it would keep the
      // handler waiting while Invoke waits for the handler's reply.
      std::lock_guard lock(mu);
      current = c.reply;
    }
    padwire::Error err = p->Invoke("", c.action, "", "");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.error);
    }
    // A null `sent` means the case doesn't check the data. For studio.toggle it proves that a null
    // state was taken as off, as the request then asks for true.
    if (!c.sent.is_null()) {
      EXPECT_EQ(server.Requests().back().data, c.sent);
    }
  }
}

TEST_F(ObsPluginTest, AuthenticationAndPasswordChange) {
  FakeObsServer server;
  WriteConfig(ServerConfig(server.port()));
  auto p = MakePlugin();
  ASSERT_FALSE(p->Invoke("", "stream.start", "", ""));
  EXPECT_EQ(server.Identified(), 1);

  // A password set while an unauthenticated connection is open forces a reconnect.
  server.SetPassword(kPassword);
  // The address stays the same, so the password alone has to be what makes the open connection
  // unfit for reuse.
  WriteConfig(ServerConfig(server.port(), {{"password", kPassword}}));
  ASSERT_FALSE(p->Invoke("", "stream.stop", "", ""));
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Identified(), 2);
  EXPECT_EQ(server.Requests().back().connection, 2);
  // A further call with the same settings stays on the second connection, so the change costs one
  // reconnect and not one per call.
  ASSERT_FALSE(p->Invoke("", "stream.toggle", "", ""));
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(ObsPluginTest, WrongOrMissingPasswordIsReportedWithoutTheSecret) {
  FakeObsServer server;
  server.SetPassword(kPassword);
  struct Case {
    std::string password, error;
  };
  for (const Case& c : std::vector<Case>{{"wrong-hunter2", "authentication failed"},
                                         {"", "obs requires a password"}}) {
    SCOPED_TRACE(c.password);
    // Both cases share one server, so each counts its connections from here.
    int before = server.Connections();
    WriteConfig(ServerConfig(server.port(), {{"password", c.password}}));
    auto p = MakePlugin();
    padwire::Error err = p->Invoke("", "stream.start", "", "");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr("obs connect 127.0.0.1:" +
                                         std::to_string(server.port()) + ": "));
    EXPECT_THAT(err.message(), HasSubstr(c.error));
    EXPECT_THAT(err.message(), Not(HasSubstr("hunter2")));
    EXPECT_EQ(server.Connections() - before, 1);  // a failed connect is not retried
  }
  // Only the wrong password reaches the server as a failed attempt; with an empty one the client
  // reports that a password is needed and the server counts nothing.
  EXPECT_EQ(server.AuthFailures(), 1);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ObsPluginTest, RefusedRequestIsRetriedOnceOnAFreshConnection) {
  FakeObsServer server;
  server.SetHandler([](const std::string&, const nlohmann::json&) {
    FakeReply r;
    r.ok = false;
    r.code = 600;
    r.comment = "No source was found";
    return r;
  });
  WriteConfig(ServerConfig(server.port()));
  auto p = MakePlugin();
  padwire::Error err = p->Invoke("", "scene.set|Nope", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "request SetCurrentProgramScene failed: code 600: No source was found");
  // A refusal by OBS is tried once more on a new connection, two requests in all, and the caller
  // sees the code and comment from OBS.
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(ObsPluginTest, StalledServerHitsTheRequestTimeout) {
  FakeObsServer server;
  server.SetHandler([](const std::string&, const nlohmann::json&) {
    FakeReply r;
    r.stall = true;
    return r;
  });
  WriteConfig(ServerConfig(server.port()));
  // Long enough for the connection and the greeting, which the server does answer.
  auto p = MakePlugin(std::chrono::seconds(2));
  padwire::Error err = p->Invoke("", "record.start", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "request StartRecord: timeout");
  // A timeout is retried too, so the stall is sat out twice and this test takes about 4 seconds.
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(ObsPluginTest, Ipv6LiteralAddress) {
  std::unique_ptr<FakeObsServer> server;
  // Machines without an IPv6 loopback make the constructor throw. GTEST_SKIP returns from the
  // test, so the code below never sees an empty pointer.
  try {
    server = std::make_unique<FakeObsServer>(true);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  WriteConfig({{"host", "::1"}, {"port", server->port()}, {"scenes", {"S"}}, {"inputs", {"I"}}});
  auto p = MakePlugin();
  EXPECT_FALSE(p->Invoke("", "replay.save", "", ""));
  // Configured scenes and inputs matter to the catalog alone: a button press sends its own request
  // and fetches no lists.
  EXPECT_EQ(server->RequestTypes(), std::vector<std::string>{"SaveReplayBuffer"});
}

TEST_F(ObsPluginTest, ServedThroughTheSdk) {
  WriteConfig(ServerConfig(ClosedPort(), {{"scenes", {"Main"}}, {"password", kPassword}}));
  auto p = MakePlugin();
  std::string input =
      "{\"op\":\"catalog\"}\n{\"op\":\"invoke\",\"action\":\"stream.start\"}\n"
      "{\"op\":\"poll\"}\n";
  size_t pos = 0;
  std::string out;
  std::vector<std::string> sdk_log;
  decksdk::Io io;
  // Hands out the input in pieces of at most n bytes and returns 0 once it is used up, which ends
  // the serving loop.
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
  io.log = [&](std::string_view l) { sdk_log.emplace_back(l); };
  // A failed invoke and an unknown op are answered with error replies and do not end the loop or
  // change the exit code.
  EXPECT_EQ(decksdk::form1::Serve(p.get(), io), 0);
  std::vector<nlohmann::json> replies;
  std::istringstream lines(out);
  // parse throws on anything that is not JSON, so this also checks that each line of output is one
  // complete reply.
  for (std::string l; std::getline(lines, l);) replies.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["buttons"].size(), 23u);
  EXPECT_EQ(replies[1]["op"], "error");
  EXPECT_THAT(replies[1]["error"].get<std::string>(), HasSubstr("obs connect 127.0.0.1:"));
  EXPECT_EQ(replies[2]["error"], "unknown op: poll");
  // The failed invoke is the one thing logged through the SDK. The catalog's connect failure goes
  // to the plugin's own log, and the unknown op appears in its reply alone.
  ASSERT_EQ(sdk_log.size(), 1u);
  EXPECT_THAT(sdk_log[0], HasSubstr("[decksdk] obs connect"));
  EXPECT_THAT(out, Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace obsremote
