// Plugins that misbehave inside a running server: one floods its output, one writes a
// single 10 MiB line, one exits leaving a child (holding its pipes, or not), one ignores
// SIGTERM together with its child. Meanwhile a well-behaved plugin must keep answering
// the phone's commands, Stop must come back promptly, and nothing of the bad plugin's
// process group may outlive it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/base/wait_until.h"
#include "firmware/plugin/test_plugins_dir.h"
#include "firmware/protocol/protocol.h"
#include "firmware/server/server.h"
#include "firmware/transport/udp_socket.h"
#include "tests/faults/fake_backends.h"

namespace padwire::faults {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;
using testutil::WaitUntil;

constexpr auto kWait = std::chrono::seconds(15);
// Generous: the host's own waits are a few seconds at most.
constexpr auto kStopBound = std::chrono::seconds(10);
constexpr char kDevice[] = "phone-1";
constexpr char kBad[] = "com.test.bad";
constexpr char kGood[] = "com.test.good";
constexpr char kDependent[] = "com.test.dependent";

class RecordingChannel : public server::SecureChannel {
 public:
  Error Write(std::string_view record) override {
    auto env = protocol::Decode(record);
    if (!env.ok() || env->type != "plugin.command.result") return Error();
    {
      std::lock_guard lock(mu_);
      results_.push_back(Json::parse(env->body));
    }
    cv_.notify_all();
    return Error();
  }
  void Close() override {}

  std::optional<Json> ResultFor(const std::string& request_id) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, kWait, [&] {
      for (const auto& r : results_) {
        if (r.value("request_id", "") == request_id) found = r;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> results_;
};

// Live (not zombie) processes whose process group is `pgid`.
std::vector<pid_t> GroupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Restarts the kernel's high-water mark of resident memory from the current size.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The kernel's high-water mark of this process's resident memory, in KiB.
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class PluginFaultsTest : public ::testing::Test {
 protected:
  void StartServer(const std::string& bad_mode = "normal") {
    plugins_.AddPlugin(kBad, bad_mode);
    plugins_.Approve(kBad);
    plugins_.AddPlugin(kGood, "normal");
    plugins_.Approve(kGood);

    server::Config cfg;
    auto probe = transport::UdpSocket::Listen(0);
    ASSERT_TRUE(probe.ok());
    cfg.port = (*probe)->LocalPort();
    (*probe)->Close();
    cfg.data_path = plugins_.root() + "/data";
    cfg.plugins_path = plugins_.plugins();
    srv_ = server::Server::New(sessions_, cfg, FakeBackends());
    ASSERT_FALSE(srv_->Start());

    session::ConnectRequirements req;
    req.device_id = kDevice;
    req.pairing_nonce = std::string(32, 'a');
    phone_ = *transport::UdpAddr::Parse("127.0.0.1:40002");
    auto res = sessions_->RequestConnect(phone_, kDevice, "Phone", req);
    ASSERT_TRUE(res.accepted);
    ASSERT_TRUE(sessions_->Approve(kDevice, res.match_code).error.ok());
    srv_->AttachChannelForTesting(channel_);

    bad_pid_ = RelayedNumber(kBad, "pid");
    good_pid_ = RelayedNumber(kGood, "pid");
    ASSERT_GT(bad_pid_, 0);
    ASSERT_GT(good_pid_, 0);
  }

  void TearDown() override {
    if (srv_) srv_->Stop();
  }

  // Sends a phone command over the (recorded) secure channel and waits for its result.
  std::optional<Json> Command(const std::string& plugin, const std::string& action) {
    const std::string request_id = "r" + std::to_string(++requests_);
    protocol::Envelope env;
    env.v = 6;
    env.type = "plugin.command";
    env.device_id = kDevice;
    env.device_name = "Phone";
    env.ts = 1;
    env.body = Json{{"plugin_id", plugin}, {"action", action}, {"request_id", request_id}}.dump();
    if (Error err = srv_->Handle(*protocol::Encode(env), phone_, /*via_dtls=*/true)) {
      ADD_FAILURE() << err.message();
      return std::nullopt;
    }
    return channel_->ResultFor(request_id);
  }

  // The number a fake plugin relays in its error answer ("relayed: ...: <n>").
  pid_t RelayedNumber(const std::string& plugin, const std::string& action) {
    auto r = Command(plugin, action);
    if (!r) return -1;
    std::string text = r->value("error", "");
    size_t digits = text.find_last_not_of("0123456789");
    return digits == std::string::npos || digits + 1 == text.size()
               ? -1
               : std::stoi(text.substr(digits + 1));
  }

  // The well-behaved plugin answers the phone while the other misbehaves.
  void ExpectGoodPluginAnswers(int times) {
    for (int i = 0; i < times; ++i) {
      auto r = Command(kGood, "a2");
      ASSERT_TRUE(r) << "no answer from the good plugin";
      EXPECT_TRUE(r->value("ok", false)) << r->dump();
    }
  }

  // True once the host answers for the plugin as for one it does not know.
  bool PluginRemoved(const std::string& id) {
    return WaitUntil([&] {
      auto gone = Command(id, "pid");
      return gone && gone->value("error", "") == "unknown plugin: " + id;
    });
  }
  bool BadPluginRemoved() { return PluginRemoved(kBad); }

  // Stops the server within the bound and checks that no process of either plugin's
  // group is left.
  void StopAndExpectNothingLeft(const char* what) {
    const auto start = Steady::now();
    ASSERT_FALSE(srv_->Stop());
    const auto took = Steady::now() - start;
    std::printf("[faults] %s: Stop took %.0f ms\n", what,
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_LT(took, kStopBound);
    EXPECT_TRUE(WaitUntil([&] { return GroupMembers(bad_pid_).empty(); }))
        << "left in the bad plugin's group: " << GroupMembers(bad_pid_).size();
    EXPECT_TRUE(WaitUntil([&] { return GroupMembers(good_pid_).empty(); }));
  }

  plugin::testing::TestPluginsDir plugins_;
  std::shared_ptr<session::Manager> sessions_ = std::make_shared<session::Manager>();
  std::shared_ptr<server::Server> srv_;
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  transport::UdpAddr phone_;
  int requests_ = 0;
  pid_t bad_pid_ = -1;
  pid_t good_pid_ = -1;
};

TEST_F(PluginFaultsTest, FloodedOutputNeitherStallsTheHostNorItsStop) {
  StartServer();
  auto r = Command(kBad, "flood");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->value("ok", false)) << r->dump();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ExpectGoodPluginAnswers(1);
  }
  // Its own answers still get through between the flooded lines.
  EXPECT_EQ(RelayedNumber(kBad, "pid"), bad_pid_);
  EXPECT_TRUE(Alive(bad_pid_)) << "a flood of lines is no reason to end the plugin";
  StopAndExpectNothingLeft("flood");
}

TEST_F(PluginFaultsTest, TenMebibyteLineEndsThePluginWithinTheLineCap) {
  StartServer();
  ResetPeakRss();
  const long peak_before = PeakRssKiB();
  auto r = Command(kBad, "bigline");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->value("ok", false)) << r->dump();
  // The host reads at most one line cap of it and then ends the plugin.
  EXPECT_TRUE(WaitUntil([&] { return !Alive(bad_pid_); }));
  const long grown = PeakRssKiB() - peak_before;
  std::printf("[faults] 10 MiB line: peak resident memory grew by %ld KiB\n", grown);
  // ThreadSanitizer keeps shadow memory for what is touched (about four times as much): a
  // buffered 10 MiB line would still pass 40 MiB there.
#if defined(__SANITIZE_THREAD__)
  constexpr long kLimitKiB = 24 * 1024;
#else
  constexpr long kLimitKiB = 8 * 1024;
#endif
  EXPECT_LT(grown, kLimitKiB) << "the line was buffered beyond the cap";
  ExpectGoodPluginAnswers(2);
  // The ended plugin is gone from the host, not left half-attached.
  EXPECT_TRUE(BadPluginRemoved());
  StopAndExpectNothingLeft("bigline");
}

// A plugin that needs the bad one goes with it when the bad one dies; one that does
// not need it stays.
TEST_F(PluginFaultsTest, DependentsOfAnExitedPluginAreStopped) {
  plugins_.AddPlugin(kDependent, "normal", {{"dependencies", {{{"id", kBad}}}}});
  plugins_.Approve(kDependent);
  StartServer();
  const pid_t dependent_pid = RelayedNumber(kDependent, "pid");
  ASSERT_GT(dependent_pid, 0);
  ASSERT_EQ(::kill(bad_pid_, SIGKILL), 0);
  EXPECT_TRUE(BadPluginRemoved());
  EXPECT_TRUE(PluginRemoved(kDependent));
  EXPECT_TRUE(WaitUntil([&] { return !Alive(dependent_pid); }));
  ExpectGoodPluginAnswers(2);
  StopAndExpectNothingLeft("dependent");
}

// A bad plugin that leaves a child behind; whatever the child does with the plugin's
// pipes and signals, nothing of the group outlives Stop.
struct ChildCase {
  const char* name;
  const char* action;  // of the fake plugin; it relays the child's pid
  enum Before {
    kChildAloneInTheGroup,  // the plugin exited, its child holds the pipes
    kPluginRemoved,         // the plugin exited, its child let go of the pipes
    kChildAlive,            // both ignore SIGTERM
  } before_stop;
};

class PluginChildFaultsTest : public PluginFaultsTest,
                              public ::testing::WithParamInterface<ChildCase> {};

TEST_P(PluginChildFaultsTest, NothingOfTheGroupOutlivesStop) {
  const ChildCase& c = GetParam();
  StartServer();
  const pid_t child = RelayedNumber(kBad, c.action);
  ASSERT_GT(child, 0);
  switch (c.before_stop) {
    case ChildCase::kChildAloneInTheGroup:
      EXPECT_TRUE(WaitUntil([&] {
        return Alive(child) && GroupMembers(bad_pid_) == std::vector<pid_t>{child};
      }));
      break;
    case ChildCase::kPluginRemoved:
      // Its output ended with it, so the host takes it out at once.
      EXPECT_TRUE(BadPluginRemoved());
      break;
    case ChildCase::kChildAlive:
      EXPECT_TRUE(Alive(child));
      break;
  }
  ExpectGoodPluginAnswers(2);
  StopAndExpectNothingLeft(c.action);
  EXPECT_FALSE(Alive(child));
}

INSTANTIATE_TEST_SUITE_P(
    Children, PluginChildFaultsTest,
    ::testing::Values(
        ChildCase{"ExitedPluginWhoseChildHoldsThePipes", "forkexit",
                  ChildCase::kChildAloneInTheGroup},
        ChildCase{"ExitedPluginWhoseChildLetGoOfThePipes", "orphan", ChildCase::kPluginRemoved},
        ChildCase{"PluginAndChildIgnoringSigterm", "stubborn", ChildCase::kChildAlive}),
    [](const ::testing::TestParamInfo<ChildCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace padwire::faults
