// A running host for the hostile-traffic tests: the library's runtime in process, as the
// C interface drives it, with the recording pointer in place of this machine's (so that
// core.pointer calls succeed anywhere), and helpers to pair a simulated phone and to
// call it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/bridge/runtime.h"
#include "firmware/core/core.h"
#include "firmware/core/native/pointer/pointer_fake.h"
#include "firmware/session/session.h"
#include "firmware/transport/udp_socket.h"
#include "tools/phonesim/phonesim.h"

namespace padwire::hostile {

inline constexpr auto kWait = std::chrono::seconds(10);
// Per call: generous, since a sanitized build on two busy cores is slow; a lost record
// shows up as a timed-out call.
inline constexpr auto kCallWait = std::chrono::seconds(3);

// Resident set size of this process in bytes (0 when /proc is not readable).
inline size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Datagrams the kernel dropped for the IPv4 or IPv6 UDP socket bound to `port` (the
// last column of /proc/net/udp{,6}).
inline uint64_t SocketDrops(int port) {
  uint64_t total = 0;
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      std::string last, field;
      while (fields >> field) last = field;
      total += std::stoull(last);
    }
  }
  return total;
}

// The p-th percentile (0..100) of the samples, in milliseconds.
inline double PercentileMs(std::vector<std::chrono::nanoseconds> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t index = static_cast<size_t>(p / 100.0 * static_cast<double>(samples.size() - 1) + 0.5);
  return std::chrono::duration<double, std::milli>(samples[std::min(index, samples.size() - 1)])
      .count();
}

// Outcome of a run of pointer calls.
struct CallStats {
  size_t ok = 0;
  size_t failed = 0;
  std::vector<std::chrono::nanoseconds> latencies;  // of the successful calls
  std::string first_error;
};

// One acknowledged pointer move; its latency is added on success. Results of earlier
// calls that timed out are skipped by their request id. (The phone simulator's
// CapabilityClient keeps an entry per request id for its life, which over tens of
// thousands of calls would weigh on the memory this test measures.)
inline void Move(phonesim::Phone& phone, CallStats& stats) {
  static std::atomic<uint64_t> next_id{0};
  const std::string id = "hostile-" + std::to_string(++next_id);
  auto fail = [&](const std::string& why) {
    stats.failed++;
    if (stats.first_error.empty()) stats.first_error = why;
  };
  const auto start = std::chrono::steady_clock::now();
  if (Error err = phone.SendSecure("capability.call",
                                   {{"capability", "core.pointer"},
                                    {"action", "move"},
                                    {"request_id", id},
                                    {"payload", {{"dx", 1}, {"dy", -1}, {"sensitivity", 1.0}}}})) {
    return fail(err.message());
  }
  const Deadline deadline = Deadline::After(kCallWait);
  for (;;) {
    auto m = phone.Await({"capability.result"}, phonesim::Via::kSecure, deadline);
    if (!m.ok()) return fail(id + ": " + m.error().message());
    nlohmann::json body = m->Body();
    auto rid = body.find("request_id");
    if (rid == body.end() || !rid->is_string() || *rid != id) continue;
    if (body.contains("error")) return fail(id + ": " + body["error"].dump());
    stats.ok++;
    stats.latencies.push_back(std::chrono::steady_clock::now() - start);
    return;
  }
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("padwire_hostile_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);

    sessions_ = std::make_shared<session::Manager>(session_clock_);
    bridge::RuntimeOptions ro;
    ro.sessions = sessions_;
    runtime_ = std::make_unique<bridge::Runtime>(std::move(ro));
    listener_ = sessions_->OnEvent([this](session::Event e) {
      // Junk can carry long texts into events; only the start of each is kept here, so
      // that the record does not count against the host's memory.
      for (std::string* text : {&e.device_id, &e.device_name, &e.message, &e.client_version}) {
        if (text->size() > 200) *text = text->substr(0, 200);
      }
      std::lock_guard lock(mu_);
      events_.push_back(e);
      all_events_.push_back(std::move(e));
      cv_.notify_all();
    });

    auto probe = transport::UdpSocket::Listen(0);
    ASSERT_TRUE(probe.ok());
    port_ = (*probe)->LocalPort();
    (*probe)->Close();
    core::Backends backends;
    backends.pointer = pointer_;
    runtime_->SetBackendsForTesting(backends);
    runtime_->SetDataPath(dir_.string());
    ASSERT_FALSE(runtime_->StartUDP(port_, false));
    fingerprint_ = runtime_->CertFingerprint();
    ASSERT_EQ(fingerprint_.size(), 64u);
  }

  void TearDown() override {
    phones_.clear();
    if (runtime_) runtime_->StopUDP();
    sessions_->RemoveListener(listener_);
    runtime_.reset();
    std::filesystem::remove_all(dir_);
  }

  transport::UdpAddr HostAddr() const {
    return *transport::UdpAddr::Parse("127.0.0.1:" + std::to_string(port_));
  }

  phonesim::Phone& NewPhone(const std::string& id) {
    auto state = phonesim::NewPhoneState(id, "Phone " + id);
    EXPECT_TRUE(state.ok());
    return OpenPhone(*state);
  }
  phonesim::Phone& OpenPhone(phonesim::PhoneState state) {
    phonesim::PhoneOptions opts;
    opts.host = HostAddr();
    auto phone = phonesim::Phone::Open(std::move(state), opts);
    EXPECT_TRUE(phone.ok());
    phones_.push_back(std::move(*phone));
    return *phones_.back();
  }

  // Waits for the next event of `type`, skipping others.
  std::optional<session::Event> WaitEvent(const std::string& type) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] {
          while (!events_.empty() && events_.front().type != type) events_.pop_front();
          return !events_.empty();
        })) {
      return std::nullopt;
    }
    session::Event e = events_.front();
    events_.pop_front();
    return e;
  }

  // Every session event seen since `from` (an index into the full record).
  std::vector<session::Event> EventsSince(size_t from) {
    std::lock_guard lock(mu_);
    if (from >= all_events_.size()) return {};
    return {all_events_.begin() + static_cast<ptrdiff_t>(from), all_events_.end()};
  }
  size_t EventMark() {
    std::lock_guard lock(mu_);
    return all_events_.size();
  }

  // A first pairing by code through to the registered key.
  void Pair(phonesim::Phone& phone) {
    auto pending = phone.Connect(Deadline::After(kWait));
    ASSERT_TRUE(pending.ok()) << pending.error().message();
    ASSERT_EQ(pending->type(), "session.pending");
    auto e = WaitEvent("pending");
    ASSERT_TRUE(e);
    ASSERT_FALSE(runtime_->Approve(e->device_id, e->match_code));
    auto approved = phone.AwaitApproval(Deadline::After(kWait));
    ASSERT_TRUE(approved.ok()) << approved.error().message();
    ASSERT_EQ(approved->type(), "session.connected");
    ASSERT_FALSE(phone.OpenChannel(Deadline::After(kWait)));
    ASSERT_FALSE(phone.AuthenticateChannel(Deadline::After(kWait)));
    ASSERT_FALSE(phone.RegisterIdentity(Deadline::After(kWait)));
    ASSERT_TRUE(sessions_->IsConnected());
  }

  size_t Moves() const {
    size_t n = 0;
    for (const auto& g : pointer_->gestures()) n += g.name == "move";
    return n;
  }

  std::filesystem::path dir_;
  // The session manager's clock, so that a test can step over its 60 s windows.
  std::shared_ptr<FakeClock> session_clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<session::Manager> sessions_;
  std::unique_ptr<bridge::Runtime> runtime_;
  session::ListenerId listener_ = 0;
  std::shared_ptr<core::native::pointer::RecordingInjector> pointer_ =
      std::make_shared<core::native::pointer::RecordingInjector>();
  std::string fingerprint_;
  int port_ = 0;
  std::vector<std::unique_ptr<phonesim::Phone>> phones_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<session::Event> events_;
  std::vector<session::Event> all_events_;
};

}  // namespace padwire::hostile
