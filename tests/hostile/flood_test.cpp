// A paired phone keeps working while another process floods the host's port with junk
// from many source ports. The flood's length and rate can be overridden for a longer
// manual run: PADWIRE_HOSTILE_FLOOD_SECONDS, PADWIRE_HOSTILE_FLOOD_RATE (datagrams per
// second, 0 = as fast as the sender can go).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/hostile/hostile_fixture.h"

extern char** environ;

namespace padwire::hostile {
namespace {

double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  return (end != nullptr && *end == '\0' && d >= 0) ? d : fallback;
}

// The flooder process: started in its own process group, its standard output kept.
class Flooder {
 public:
  Error Start(int port, double seconds, const std::string& device_id, long rate) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> args = {PADWIRE_HOSTILE_FLOODER, std::to_string(port),
                                     std::to_string(seconds), device_id, std::to_string(rate),
                                     "7"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, PADWIRE_HOSTILE_FLOODER, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      pid_ = -1;
      return Error::Format("spawn flooder: %s", std::strerror(rc));
    }
    return Error();
  }

  // True once the flooder has exited; then `status` and `output` hold what it left.
  bool Done() {
    if (pid_ < 0) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return false;
    status_ = status;
    pid_ = -1;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof(buf))) > 0) output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  ~Flooder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  int status() const { return status_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string output_;
};

class FloodTest : public HostileTest {
 protected:
  // Pairs a phone, measures a quiet run of calls, then keeps calling while the flooder
  // sends `rate` datagrams a second (0: unthrottled) for `seconds`, and checks that the
  // phone kept its session and its calls.
  void FloodWhileCalling(long rate, double seconds) {
    phonesim::Phone& phone = NewPhone("flood-phone");
    ASSERT_NO_FATAL_FAILURE(Pair(phone));
    const uint64_t generation = sessions_->Generation();

    CallStats quiet;
    for (int i = 0; i < 300; ++i) Move(phone, quiet);
    ASSERT_EQ(quiet.failed, 0u) << quiet.first_error;

    while (runtime_->PollEvent(std::chrono::milliseconds(0))) {
    }
    const size_t mark = EventMark();
    const size_t rss_before = ResidentBytes();
    const uint64_t host_drops_before = SocketDrops(port_);

    Flooder flooder;
    ASSERT_FALSE(flooder.Start(port_, seconds, phone.state().device_id, rate));
    CallStats flood;
    // The flooder ends by itself; the bound only guards against a wedged child.
    const auto give_up = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(seconds + 30));
    while (!flooder.Done() && std::chrono::steady_clock::now() < give_up) Move(phone, flood);
    ASSERT_TRUE(flooder.Done()) << "flooder did not end";
    ASSERT_TRUE(WIFEXITED(flooder.status()) && WEXITSTATUS(flooder.status()) == 0)
        << flooder.output();
    const size_t rss_after = ResidentBytes();
    const uint64_t host_drops = SocketDrops(port_) - host_drops_before;

    // The app's poll after the flood: the runtime queue never holds more than its room.
    size_t queued = 0;
    while (runtime_->PollEvent(std::chrono::milliseconds(0))) queued++;

    CallStats after;
    for (int i = 0; i < 50; ++i) Move(phone, after);

    std::string sent = flooder.output();
    while (!sent.empty() && sent.back() == '\n') sent.pop_back();
    std::printf(
        "[hostile] flood: %s datagrams in %.0f s (rate %s), %llu dropped by the host socket; "
        "phone pointer calls: quiet p50 %.3f ms p99 %.3f ms (n=%zu), flood p50 %.3f ms "
        "p99 %.3f ms (n=%zu, %zu failed); rss %+.1f MiB; %zu events queued\n",
        sent.c_str(), seconds, rate == 0 ? "unthrottled" : (std::to_string(rate) + "/s").c_str(),
        static_cast<unsigned long long>(host_drops), PercentileMs(quiet.latencies, 50),
        PercentileMs(quiet.latencies, 99), quiet.ok, PercentileMs(flood.latencies, 50),
        PercentileMs(flood.latencies, 99), flood.ok, flood.failed,
        (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / (1 << 20), queued);
    std::fflush(stdout);

    EXPECT_TRUE(sessions_->IsConnected());
    EXPECT_EQ(sessions_->Generation(), generation);
    EXPECT_TRUE(phone.channel_open());
    EXPECT_GT(flood.ok + flood.failed, 0u);
    EXPECT_GE(static_cast<double>(flood.ok), 0.99 * static_cast<double>(flood.ok + flood.failed))
        << flood.failed << " of " << flood.ok + flood.failed << " calls failed, first: "
        << flood.first_error;
    EXPECT_EQ(after.failed, 0u) << after.first_error;
    // A call that timed out may still have reached the host late.
    EXPECT_GE(Moves(), quiet.ok + flood.ok + after.ok);
    EXPECT_LE(Moves(), quiet.ok + flood.ok + flood.failed + after.ok);
    EXPECT_LE(queued, bridge::EventQueue<session::Event>::kDefaultCapacity);
#if !PADWIRE_HOSTILE_SANITIZED
    // (The sanitizer's quarantine holds freed memory on purpose; its leak check at exit
    // covers that build.)
    EXPECT_LT(rss_after, rss_before + (64u << 20));
#endif
    // Strangers may at most be reported as incompatible (by design even under the
    // phone's id); nothing touches the session.
    for (const auto& e : EventsSince(mark)) {
      EXPECT_EQ(e.type, "incompatible") << e.device_id << " " << e.message;
    }
  }
};

TEST_F(FloodTest, PairedPhoneKeepsItsSessionThroughAPlaintextAndDtlsJunkFlood) {
  FloodWhileCalling(static_cast<long>(EnvNumber("PADWIRE_HOSTILE_FLOOD_RATE",
                                                PADWIRE_HOSTILE_DEFAULT_RATE)),
                    EnvNumber("PADWIRE_HOSTILE_FLOOD_SECONDS", 10));
}

// Manual only (--gtest_also_run_disabled_tests): an unthrottled sender sharing the
// host's cores out-sends the socket's reading task, and the kernel's receive buffer then
// drops the phone's records together with the junk (on 2 cores about 80 % of all
// datagrams are lost at the socket and a few percent of the phone's calls time out).
// The reading task itself no longer waits for plaintext room while a channel is open.
TEST_F(FloodTest, DISABLED_PairedPhoneKeepsItsCallsThroughAnUnthrottledFlood) {
  FloodWhileCalling(0, EnvNumber("PADWIRE_HOSTILE_FLOOD_SECONDS", 10));
}

}  // namespace
}  // namespace padwire::hostile
