#include "firmware/plugin/sidecar.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "firmware/base/wait_until.h"
#include "firmware/plugin/test_plugins_dir.h"

namespace padwire::plugin {
namespace {

using capability::CapabilityError;
using capability::CapResult;
using capability::Gateway;
using nlohmann::json;
using testing::EchoContract;
using testing::TestPluginsDir;
using testutil::WaitUntil;
using namespace std::chrono_literals;

// A "core.echo" provider that can hold its callers until released.
struct EchoProvider {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int waiting = 0;

  std::shared_ptr<capability::Provider> Make() {
    return capability::MakeProvider(
        [this](const Deadline&, const std::string&,
               const std::string& request) -> CapResult<capability::ResultValue> {
          std::unique_lock lock(mu);
          ++waiting;
          cv.notify_all();
          cv.wait(lock, [&] { return !hold; });
          --waiting;
          return capability::ResultValue(nlohmann::ordered_json::parse(request));
        });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto contract = capability::ParseContract(EchoContract("core.echo"));
    ASSERT_TRUE(contract.ok());
    ASSERT_FALSE(gateway_->Register("core", echo_.Make(), *contract));
  }

  std::shared_ptr<Sidecar> Make(const std::string& mode, const json& extra = json::object(),
                                SidecarOptions options = {}) {
    t_.AddPlugin("fake", mode, extra);
    t_.Approve("fake");
    auto manifest = ParseManifest(TestPluginsDir::Read(t_.Folder("fake") + "/manifest.json"));
    EXPECT_TRUE(manifest.ok());
    for (const auto& c : manifest->capabilities) {
      EXPECT_FALSE(gateway_->Register("fake", nullptr, c));
    }
    auto sidecar = Sidecar::Create(*manifest, t_.Folder("fake"), false, gateway_, options);
    for (const auto& c : manifest->capabilities) {
      EXPECT_FALSE(gateway_->Attach("fake", c.id, sidecar->CapabilityProvider(c.id)));
    }
    return sidecar;
  }

  static Error Command(Sidecar& s, const std::string& action, const std::string& payload = "") {
    return s.Handle(Deadline::After(5s), Invoke{kTypePluginCommand, "fake", action, "r", "", payload});
  }

  // Has the plugin send `line` and returns the answer it got.
  static json Relay(Sidecar& s, const std::string& action, const json& payload = nullptr) {
    Error e = Command(s, action, payload.is_null() ? "" : payload.dump());
    const std::string prefix = "relayed: ";
    if (e.message().rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "not relayed: " << e.message();
      return json();
    }
    std::string text = e.message().substr(prefix.size());
    return text.empty() ? json() : json::parse(text);
  }

  TestPluginsDir t_;
  std::shared_ptr<Gateway> gateway_ = std::make_shared<Gateway>();
  EchoProvider echo_;
};

TEST_F(SidecarTest, CatalogInvokeAndPollKeepButtonsInStep) {
  auto s = Make("noisy", {{"mode", "Omni"}, {"builtin", true}});
  ASSERT_FALSE(s->Start());
  EXPECT_EQ(s->Mode(), kModeTargeted);
  ASSERT_EQ(s->Catalog().size(), 1u);
  EXPECT_EQ(s->Catalog()[0].id, "b1");
  EXPECT_EQ(s->Catalog()[0].plugin_id, "fake");
  EXPECT_FALSE(s->Poll(Deadline::Never()));  // "ok" without buttons keeps them
  EXPECT_EQ(s->Catalog()[0].id, "b1");
  EXPECT_FALSE(Command(*s, "anything"));
  EXPECT_EQ(s->Catalog()[0].id, "b2");
  EXPECT_EQ(Command(*s, "fail").message(), "invalid_arguments: bad thing");
  s->Stop();
  EXPECT_EQ(Command(*s, "anything").message(), "plugin stopped");
}

TEST_F(SidecarTest, PluginRecordFromTheManifest) {
  struct Case {
    std::string mode;
    std::string name;
    std::string want_mode;
    std::string want_name;
  } cases[] = {
      {"omni", "Fancy", kModeOmni, "Fancy"},
      {"Omni", "", kModeTargeted, "fake"},
      {"broadcast", "", kModeTargeted, "fake"},
      {"", "", kModeTargeted, "fake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Manifest m;
    m.id = "fake";
    m.mode = c.mode;
    m.name = c.name;
    auto s = Sidecar::Create(m, t_.Folder("fake"), false, gateway_);
    EXPECT_EQ(s->Mode(), c.want_mode);
    EXPECT_EQ(s->Name(), c.want_name);
  }
  // Only the plugins shipped with the app may call themselves built in.
  struct BuiltinCase {
    std::string id;
    bool builtin;
    bool want;
  } builtin_cases[] = {
      {"com.kavora.hotkey", true, true},   {"com.kavora.launch", true, true},
      {"com.kavora.launch", false, false}, {"com.example.hotkey", true, false},
      {"com.kavora.hotkey2", true, false},
  };
  for (const auto& c : builtin_cases) {
    SCOPED_TRACE(c.id);
    Manifest m;
    m.id = c.id;
    m.builtin = c.builtin;
    EXPECT_EQ(Sidecar::Create(m, t_.Folder("fake"), false, gateway_)->Builtin(), c.want);
  }
}

TEST_F(SidecarTest, StartsOnceAndNeverAfterStop) {
  auto stopped = Make("normal");
  stopped->Stop();
  EXPECT_EQ(stopped->Start().message(), "plugin stopped");
  EXPECT_EQ(stopped->Pid(), -1);

  auto twice = Make("normal");
  ASSERT_FALSE(twice->Start());
  const pid_t pid = twice->Pid();
  EXPECT_EQ(twice->Start().message(), "plugin already started");
  EXPECT_EQ(twice->Pid(), pid);
  EXPECT_FALSE(Command(*twice, "anything"));
}

TEST_F(SidecarTest, StartsFromARelativePluginFolder) {
  auto absolute = Make("normal");
  const std::string relative = std::filesystem::relative(absolute->dir()).string();
  ASSERT_FALSE(relative.empty());
  ASSERT_NE(relative[0], '/');
  auto s = Sidecar::Create(absolute->manifest(), relative, false, gateway_);
  ASSERT_FALSE(s->Start());
  // The approval re-check finds the approvals file from the relative folder too.
  EXPECT_FALSE(Command(*s, "anything"));
}

TEST_F(SidecarTest, FirstCatalogMustComeInTime) {
  for (const char* mode : {"silent", "noid"}) {
    SCOPED_TRACE(mode);
    auto s = Make(mode, json::object(), SidecarOptions{200ms, 3s});
    EXPECT_EQ(s->Start().message(), "catalog fake: timeout: fake");
    EXPECT_TRUE(s->Done());
  }
}

TEST_F(SidecarTest, InvokeWithoutAckSendsNoIdAndReturnsAtOnce) {
  auto s = Make("normal", {{"ack", false}, {"capabilities", {EchoContract("fake.echo")}}});
  ASSERT_FALSE(s->Start());
  EXPECT_FALSE(Command(*s, "quiet", R"({"k":"<v>"})"));
  ASSERT_FALSE(gateway_->Grant("phone:p", {"fake.echo.use"}));
  auto seen = gateway_->Call(Deadline::After(5s), "phone:p", "fake.echo", "say",
                             R"({"text":"?last_invoke"})");
  ASSERT_TRUE(seen.ok()) << seen.error().Text();
  EXPECT_EQ(json::parse(*seen)["text"],
            R"({"op":"invoke","type":"plugin.command","plugin_id":"fake","action":"quiet",)"
            R"("request_id":"r","payload":{"k":"\u003cv\u003e"},"ack":false})");
}

TEST_F(SidecarTest, DeeplyNestedLineIsDroppedAndTheHostGoesOn) {
  auto s = Make("normal");
  ASSERT_FALSE(s->Start());
  EXPECT_FALSE(Command(*s, "deep", R"({"depth":400000})"));
  EXPECT_FALSE(s->Done());
  EXPECT_FALSE(Command(*s, "anything"));
}

// The next answer comes after an overlong line: whichever thread reads that line ends
// the plugin, and the waiting exchange with it.
TEST_F(SidecarTest, OverlongLineEndsThePluginAndTheWaitingExchange) {
  auto s = Make("normal");
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(Command(*s, "bigline"));
  Error e = Command(*s, "anything");
  EXPECT_EQ(e.message().rfind("provider_failed: fake exited: ", 0), 0u) << e.message();
  EXPECT_TRUE(s->WaitDoneFor(10s));
  EXPECT_EQ(s->ExitError(), "signal: killed");
}

TEST_F(SidecarTest, CrashEndsTheWaitingExchange) {
  auto s = Make("normal");
  ASSERT_FALSE(s->Start());
  EXPECT_EQ(Command(*s, "crash").message(), "provider_failed: fake exited: exit status 3");
  EXPECT_TRUE(s->WaitDoneFor(10s));
  EXPECT_EQ(s->ExitError(), "exit status 3");
}

TEST_F(SidecarTest, PluginRequestsGoThroughTheGatewayAsThePlugin) {
  auto s = Make("normal");
  ASSERT_FALSE(s->Start());
  json call = {{"op", "capability.call"}, {"ipc_id", "c1"}, {"capability", "core.echo"},
               {"action", "say"}, {"payload", {{"text", "hi"}}}};
  json denied = Relay(*s, "relay", call);
  EXPECT_EQ(denied["code"], "permission_denied");
  EXPECT_EQ(denied["error"], "permission_denied: core.echo.say");

  ASSERT_FALSE(gateway_->Grant("plugin:fake", {"core.echo.use"}));
  json ok = Relay(*s, "relay", call);
  EXPECT_EQ(ok["value"], json({{"text", "hi"}})) << ok.dump();
  EXPECT_FALSE(ok.contains("code"));

  json unknown = Relay(*s, "relay", {{"op", "capability.frob"}, {"ipc_id", "c2"}});
  EXPECT_EQ(unknown["code"], "invalid_arguments");
  EXPECT_EQ(unknown["error"], "invalid_arguments: unknown capability operation");

  json unsub = Relay(*s, "relay",
                     {{"op", "capability.unsubscribe"}, {"ipc_id", "c3"}, {"action", "nope"}});
  EXPECT_FALSE(unsub.contains("error")) << unsub.dump();

  // An approvals file that cannot be read refuses the request as not permitted, and
  // withdraws nothing. The plugin sends the armed call during the poll, which has no
  // approval check of its own, and answers the poll once the call's result is in.
  json armed = call;
  armed["ipc_id"] = "c4";
  ASSERT_FALSE(Command(*s, "arm", armed.dump()));
  const std::string grants = t_.root() + "/plugin-grants.json";
  const std::string saved = TestPluginsDir::Read(grants);
  TestPluginsDir::Write(grants, "{broken");
  EXPECT_FALSE(s->Poll(Deadline::After(10s)));
  TestPluginsDir::Write(grants, saved);
  json unreadable = Relay(*s, "last_result");
  EXPECT_EQ(unreadable["ipc_id"], "c4");
  EXPECT_EQ(unreadable["code"], "permission_denied");
  EXPECT_FALSE(unreadable.value("error", "").empty());
  EXPECT_EQ(unreadable.value("error", "").find(kApprovalChanged), std::string::npos);
  EXPECT_EQ(gateway_->Granted("plugin:fake"), std::vector<std::string>{"core.echo.use"});
}

// The exchange that reads its own answer stops there; what the plugin wrote behind the
// answer in the same write must still be read and served.
TEST_F(SidecarTest, OutputBehindTheAnswerIsStillServed) {
  auto s = Make("normal");
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(gateway_->Grant("plugin:fake", {"core.echo.use"}));
  {
    std::lock_guard lock(echo_.mu);
    echo_.hold = true;
  }
  for (int round = 0; round < 3; ++round) {
    json call = {{"op", "capability.call"}, {"ipc_id", "c" + std::to_string(round)},
                 {"capability", "core.echo"}, {"action", "say"}, {"payload", {{"text", "hi"}}}};
    ASSERT_FALSE(Command(*s, "answer-then-send", call.dump()));
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(echo_.mu);
          return echo_.waiting == round + 1;
        }))
        << "round " << round;
  }
  echo_.Release();
}

TEST_F(SidecarTest, CancelEndsTheRequestItNamesAndIsNeverAnswered) {
  auto s = Make("normal", {{"capabilities", {EchoContract("fake.echo")}}});
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(gateway_->Grant("plugin:fake", {"fake.echo.use"}));
  // The plugin calls its own capability and, as its provider, never answers "hang".
  const json waiting = {{"op", "capability.call"}, {"ipc_id", "k-wait"}, {"capability", "fake.echo"},
                        {"action", "say"}, {"payload", {{"text", "hang"}}}};
  // A cancel sent right behind its request still finds it, wherever the request is by
  // then; one that got lost would leave the call to its 3-second limit instead.
  const json quick = {{"op", "capability.call"}, {"ipc_id", "k-quick"}, {"capability", "fake.echo"},
                      {"action", "say"}, {"payload", {{"text", "hang"}}}};
  const json steps = json::array({
      {{"send", waiting}},
      {{"await_op", "capability.invoke"}},
      {{"send", {{"op", "capability.cancel"}, {"ipc_id", "k-other"}, {"action", "nobody"}}}},
      {{"send", {{"op", "capability.cancel"}, {"ipc_id", "k-cancel"}, {"action", "k-wait"}}}},
      {{"await_id", "k-wait"}},
      {{"send", quick}},
      {{"send", {{"op", "capability.cancel"}, {"action", "k-quick"}}}},
      {{"await_id", "k-quick"}},
      {{"send", {{"op", "capability.unsubscribe"}, {"ipc_id", "k-end"}, {"action", "none"}}}},
      {{"await_id", "k-end"}},
  });
  json results = Relay(*s, "script", {{"steps", steps}});
  ASSERT_EQ(results.size(), 3u) << results.dump();
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i]["code"], "timeout");
    EXPECT_EQ(results[i]["error"], "timeout: context canceled");
  }
  EXPECT_EQ(results[0]["ipc_id"], "k-wait");
  EXPECT_EQ(results[1]["ipc_id"], "k-quick");
  EXPECT_EQ(results[2]["ipc_id"], "k-end");
  EXPECT_FALSE(results[2].contains("error"));
}

TEST_F(SidecarTest, SubscribeFinishingDuringStopIsCancelledAndNotAnswered) {
  auto s = Make("normal");
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(gateway_->Grant("plugin:fake", {"core.echo.use"}));
  // The gateway reports the new subscriber from inside Subscribe; holding that report
  // keeps the plugin's subscribe request in flight while Stop runs.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::vector<int> counts;
  gateway_->SetDemandHandler([&](const std::string& capability, int count) {
    if (capability != "core.echo") return;
    std::unique_lock lock(mu);
    counts.push_back(count);
    if (count == 1 && !entered) {
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
  });
  const json sub = {{"op", "capability.subscribe"}, {"ipc_id", "s1"},
                    {"capability", "core.echo"}, {"topic", "tick"}};
  ASSERT_FALSE(Command(*s, "send", sub.dump()));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
  }
  std::thread stopper([&] { s->Stop(); });
  EXPECT_TRUE(
      WaitUntil([&] { return s->Poll(Deadline::After(5s)).message() == "plugin stopped"; }));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  stopper.join();  // a subscription recorded after Stop would keep its forwarder alive
  gateway_->SetDemandHandler(nullptr);
  std::lock_guard lock(mu);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), 0);
}

TEST_F(SidecarTest, ThirtyThirdRequestIsRefusedAtOnce) {
  auto s = Make("normal");
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(gateway_->Grant("plugin:fake", {"core.echo.use"}));
  {
    std::lock_guard lock(echo_.mu);
    echo_.hold = true;
  }
  json call = {{"op", "capability.call"}, {"capability", "core.echo"}, {"action", "say"},
               {"payload", {{"text", "x"}}}};
  std::thread release([&] {
    std::unique_lock lock(echo_.mu);
    echo_.cv.wait_for(lock, 20s, [&] { return echo_.waiting == Sidecar::kRequestSlots; });
  });
  json first = Relay(*s, "burst", {{"count", 33}, {"line", call}});
  release.join();
  EXPECT_EQ(first["ipc_id"], "b33");
  EXPECT_EQ(first["code"], "provider_failed");
  EXPECT_EQ(first["error"], "Capability request queue full");
  echo_.Release();
}

TEST_F(SidecarTest, PublishSubscribeAndProvide) {
  auto s = Make("normal", {{"capabilities", {EchoContract("fake.echo")}}});
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(gateway_->Grant("plugin:fake", {"core.echo.use"}));
  ASSERT_FALSE(gateway_->Grant("phone:p", {"fake.echo.use"}));

  // The plugin serves its own capability.
  auto result = gateway_->Call(Deadline::After(5s), "phone:p", "fake.echo", "say", R"({"text":"yo"})");
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(*result, R"({"text":"yo"})");

  // It publishes as the owner of its capability, and only there.
  json pub = {{"op", "capability.publish"}, {"ipc_id", "p1"}, {"capability", "fake.echo"},
              {"topic", "tick"}, {"value", {{"text", "t1"}}}};
  EXPECT_FALSE(Relay(*s, "relay", pub).contains("error"));
  auto snap = gateway_->Snapshot("phone:p", "fake.echo", "tick");
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->value, R"({"text":"t1"})");
  pub["capability"] = "core.echo";
  EXPECT_EQ(Relay(*s, "relay", pub)["error"], "permission_denied: not capability owner");

  // It follows a topic it is entitled to.
  json sub = {{"op", "capability.subscribe"}, {"ipc_id", "s1"}, {"capability", "core.echo"},
              {"topic", "tick"}};
  EXPECT_FALSE(Relay(*s, "relay", sub).contains("error"));
  ASSERT_FALSE(gateway_->Publish("core", "core.echo", "tick", {{"text", "s1"}}));
  json state;
  ASSERT_TRUE(WaitUntil([&] {
    state = Relay(*s, "last_state");
    return !state.is_null();
  }));
  EXPECT_EQ(state["ipc_id"], "s1");
  EXPECT_EQ(state["value"]["value"], json({{"text", "s1"}}));
  EXPECT_EQ(state["value"]["revision"], 1);
  // Stop with the forwarder running must not hang.
  s->Stop();
}

TEST_F(SidecarTest, ChangedPackageWithdrawsThePlugin) {
  auto s = Make("normal", {{"capabilities", {EchoContract("fake.echo")}}, {"config", "config.json"}});
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(gateway_->Grant("plugin:fake", {"core.echo.use"}));

  TestPluginsDir::Write(t_.Folder("fake") + "/config.json", R"({"edited":true})");
  EXPECT_FALSE(Command(*s, "anything"));

  std::ofstream(t_.Folder("fake") + "/run", std::ios::app) << "# changed\n";
  EXPECT_EQ(Command(*s, "anything").message(),
            "permission_denied: package approval missing or changed");
  EXPECT_TRUE(gateway_->Granted("plugin:fake").empty());
  for (const auto& c : gateway_->Contracts()) EXPECT_NE(c.id, "fake.echo");
  EXPECT_FALSE(s->Done());  // the process keeps running
}

// The user withdraws the approval while the plugin follows a topic and waits for a
// call: the next state is not forwarded, the plugin loses its grants, the call under
// way still gets its answer, and the plugin's next request is refused.
TEST_F(SidecarTest, ApprovalWithdrawnWhileSubscribedAndMidCall) {
  auto s = Make("normal");
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(gateway_->Grant("plugin:fake", {"core.echo.use"}));
  json sub = {{"op", "capability.subscribe"}, {"ipc_id", "s1"}, {"capability", "core.echo"},
              {"topic", "tick"}};
  ASSERT_FALSE(Relay(*s, "relay", sub).contains("error"));
  {
    std::lock_guard lock(echo_.mu);
    echo_.hold = true;
  }
  json first = {{"op", "capability.call"}, {"ipc_id", "c1"}, {"capability", "core.echo"},
                {"action", "say"}, {"payload", {{"text", "x"}}}};
  json second = first;
  second["ipc_id"] = "c2";
  // The plugin sends the first call, reads on until its answer (a state forwarded
  // meanwhile would be recorded on the way), then sends the second.
  const json script = {{"steps",
                        {{{"send", first}},
                         {{"await_id", "c1"}},
                         {{"send", second}},
                         {{"await_id", "c2"}}}}};
  auto in_flight = std::async(std::launch::async, [&] {
    return s->Handle(Deadline::After(60s),
                     Invoke{kTypePluginCommand, "fake", "script", "r", "", script.dump()});
  });
  {
    std::unique_lock lock(echo_.mu);
    ASSERT_TRUE(echo_.cv.wait_for(lock, 20s, [&] { return echo_.waiting == 1; }));
  }

  t_.Withdraw("fake");
  ASSERT_FALSE(gateway_->Publish("core", "core.echo", "tick", {{"text", "after"}}));
  // The forwarder checks the approval before it hands a state on, and takes the
  // plugin's grants away when it finds none.
  EXPECT_TRUE(WaitUntil([&] { return gateway_->Granted("plugin:fake").empty(); }));

  echo_.Release();
  const std::string answer = in_flight.get().message();
  ASSERT_EQ(answer.rfind("relayed: ", 0), 0u) << answer;
  json results = json::parse(answer.substr(9));
  ASSERT_EQ(results.size(), 2u) << results.dump();
  EXPECT_EQ(results[0].value("ipc_id", ""), "c1") << "the call under way is answered";
  EXPECT_EQ(results[1].value("ipc_id", ""), "c2");
  EXPECT_EQ(results[1].value("code", ""), "permission_denied") << results[1].dump();
  EXPECT_FALSE(s->Done());

  // Approved again only to ask it: no state reached it while it was withdrawn.
  t_.Approve("fake");
  EXPECT_TRUE(Relay(*s, "last_state").is_null());
  s->Stop();
}

bool GoneOrZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(SidecarTest, StopEndsTheWholeProcessGroup) {
  auto s = Make("spawn");
  ASSERT_FALSE(s->Start());
  const pid_t pid = s->Pid();
  json gc = Relay(*s, "grandchild");
  const pid_t grandchild = gc.get<pid_t>();
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(GoneOrZombie(grandchild));
  s->Stop();  // the grandchild still holds the pipes; Stop must not wait for it
  EXPECT_TRUE(s->Done());
  EXPECT_TRUE(GoneOrZombie(pid));
  EXPECT_TRUE(WaitUntil([&] { return GoneOrZombie(grandchild); }));
  s->Stop();  // again: nothing more
}

// A plugin that exits on its own after starting a child that let go of the pipes: the
// child must not stay behind in the group once the host has reaped the plugin.
TEST_F(SidecarTest, ExitedPluginTakesItsGroupWithIt) {
  auto s = Make("normal");
  ASSERT_FALSE(s->Start());
  json child = Relay(*s, "orphan");
  ASSERT_TRUE(child.is_number());
  const pid_t orphan = child.get<pid_t>();
  ASSERT_GT(orphan, 0);
  ASSERT_TRUE(s->WaitDoneFor(10s));
  EXPECT_TRUE(WaitUntil([&] { return GoneOrZombie(orphan); }));
  s->Stop();
}

TEST_F(SidecarTest, PluginThatClosedItsInputFailsTheWriteNotTheLibrary) {
  auto s = Make("normal");
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(Command(*s, "closein"));
  const std::string input = "/proc/" + std::to_string(s->Pid()) + "/fd/0";
  ASSERT_TRUE(WaitUntil([&] { return !std::filesystem::exists(input); }));
  // The write meets a pipe without a reader: SIGPIPE must not end this process.
  Error e = Command(*s, "anything");
  EXPECT_EQ(e.message().rfind("provider_failed: fake exited: ", 0), 0u) << e.message();
  EXPECT_TRUE(s->Done());
  EXPECT_FALSE(GoneOrZombie(s->Pid()));  // the process itself is still running
  s->Stop();
  EXPECT_TRUE(GoneOrZombie(s->Pid()));
}

}  // namespace
}  // namespace padwire::plugin
