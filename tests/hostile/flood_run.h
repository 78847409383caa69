// A junk flood against the host while its paired phone keeps calling, shared by the
// flood test (which checks what must hold under any load) and the flood benchmark (which
// reports how many calls were answered and what the flood cost in memory). The flood's
// length and rate can be overridden: PADWIRE_HOSTILE_FLOOD_SECONDS,
// PADWIRE_HOSTILE_FLOOD_RATE (datagrams per second, 0 = as fast as the sender can go).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/hostile/hostile_fixture.h"

extern char** environ;

namespace padwire::hostile {

inline double EnvNumber(const char* name, double fallback) {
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
                                     std::to_string(seconds), device_id,
                                     std::to_string(rate),    "7"};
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

// What one flood left behind, for the checks and the figures.
struct FloodRun {
  long rate = 0;
  double seconds = 0;
  uint64_t generation = 0;  // before the flood
  CallStats quiet, flood, after;
  size_t rss_before = 0, rss_after = 0;
  uint64_t host_drops = 0;             // datagrams the kernel dropped for the host's socket
  size_t queued = 0;                   // runtime events the app's poll found after the flood
  size_t moves = 0;                    // moves the host's pointer received over the whole run
  std::vector<session::Event> events;  // session events during the flood
  std::string sent;                    // the flooder's own report
};

class FloodFixture : public HostileTest {
 protected:
  static long DefaultRate() {
    return static_cast<long>(EnvNumber("PADWIRE_HOSTILE_FLOOD_RATE", PADWIRE_HOSTILE_DEFAULT_RATE));
  }
  static double DefaultSeconds() { return EnvNumber("PADWIRE_HOSTILE_FLOOD_SECONDS", 10); }

  // Pairs a phone, makes a quiet run of calls, then keeps calling while the flooder sends
  // `rate` datagrams a second (0: unthrottled) for `seconds`, then a last quiet run.
  void Flood(long rate, double seconds, FloodRun& run) {
    run.rate = rate;
    run.seconds = seconds;
    phone_ = &NewPhone("flood-phone");
    phonesim::Phone& phone = *phone_;
    ASSERT_NO_FATAL_FAILURE(Pair(phone));
    run.generation = sessions_->Generation();

    for (int i = 0; i < 300; ++i) Move(phone, run.quiet);
    ASSERT_EQ(run.quiet.failed, 0u) << run.quiet.first_error;

    while (runtime_->PollEvent(std::chrono::milliseconds(0))) {
    }
    const size_t mark = EventMark();
    run.rss_before = ResidentBytes();
    const uint64_t host_drops_before = SocketDrops(port_);

    Flooder flooder;
    ASSERT_FALSE(flooder.Start(port_, seconds, phone.state().device_id, rate));
    // The flooder ends by itself; the bound only guards against a wedged child.
    const auto give_up = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(seconds + 30));
    while (!flooder.Done() && std::chrono::steady_clock::now() < give_up) Move(phone, run.flood);
    ASSERT_TRUE(flooder.Done()) << "flooder did not end";
    ASSERT_TRUE(WIFEXITED(flooder.status()) && WEXITSTATUS(flooder.status()) == 0)
        << flooder.output();
    run.rss_after = ResidentBytes();
    run.host_drops = SocketDrops(port_) - host_drops_before;

    // The app's poll after the flood.
    while (runtime_->PollEvent(std::chrono::milliseconds(0))) run.queued++;

    for (int i = 0; i < 50; ++i) Move(phone, run.after);
    run.moves = Moves();
    run.events = EventsSince(mark);
    run.sent = flooder.output();
    while (!run.sent.empty() && run.sent.back() == '\n') run.sent.pop_back();
  }

  phonesim::Phone* phone_ = nullptr;
};

}  // namespace padwire::hostile
