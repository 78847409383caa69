// The bridge benchmark's host: the bridge library driven through its C interface in this
// process, a simulated phone in a second process (bridge_bench_phone), and the bare DTLS
// echo floor in two more (bridge_bench_floor). Prints a table and writes the same
// figures as JSON. See bench/README.md for what each figure means.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "firmware/base/atomic_file.h"
#include "firmware/bridge/runtime.h"
#include "firmware/core/core.h"
#include "firmware/cshared/padwire.h"
#include "firmware/transport/demux.h"
#include "firmware/transport/udp_socket.h"
#include "tools/phonesim/plugin_install.h"

extern char** environ;

namespace padwire::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr const char* kEchoId = "com.kavora.bench.echo";
constexpr const char* kEchoTwoId = "com.kavora.bench.echo2";
// Has to cover the silence of a whole measured run, since the reply to a long command carries
// figures over all of its calls.
constexpr auto kReplyLimit = std::chrono::seconds(300);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Leaves through _Exit, so no destructor runs and no thread is joined. That makes it callable from
// deep inside a stage, but anything that must happen before the end, such as the flush and the
// bridge shutdown, has to be done here.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bridge_bench_host: %s\n", what.c_str());
  std::fflush(stderr);
  ShutdownBridge();
  std::_Exit(1);
}

// Counts pointer gestures and keeps nothing, so memory stays flat however many calls come.
class CountingPointer : public core::native::pointer::Injector {
 public:
  Error LeftClick() override { return Count(); }
  Error LeftDoubleClick() override { return Count(); }
  // Counted apart from the other gestures because Run and Flood compare this number with the calls
  // sent. Relaxed order is enough: the counter stands alone and no other data is published through
  // it.
  Error Move(double, double) override {
    moves_.fetch_add(1, std::memory_order_relaxed);
    return Error();
  }
  Error RightClick() override { return Count(); }
  Error RightDoubleClick() override { return Count(); }
  Error Scroll(double, double) override { return Count(); }
  uint64_t moves() const { return moves_.load(std::memory_order_relaxed); }

 private:
  Error Count() {
    others_.fetch_add(1, std::memory_order_relaxed);
    return Error();
  }
  std::atomic<uint64_t> moves_{0}, others_{0};
};

// A child started with posix_spawn in its own process group, talking over pipes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool command_pipe) {
    // Without a command pipe both ends stay -1, so in_fd_ is -1 too and the destructor skips it.
    int out[2], in[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of children started later. A stray copy of a write
    // end there would hide this child's end of file. The dup2 actions below make copies without
    // the flag, so the child keeps its standard streams.
    if (pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    if (command_pipe && pipe2(in, O_CLOEXEC) != 0) Die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (command_pipe) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group led by the child, so a signal to the host's group, such as Ctrl-C
    // in a terminal, does not hit the child directly.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its copies of the child's ends. If it kept the write end of the output
    // pipe, read would never report end of file and ReadLine would sit out its full limit after a
    // child died.
    close(out[1]);
    if (command_pipe) close(in[0]);
    // posix_spawn returns the error number instead of setting errno. It is looked at only after
    // the attributes and the child's pipe ends are released.
    if (rc != 0) Die("start " + argv[0] + ": " + std::strerror(rc));
    out_fd_ = out[0];
    in_fd_ = in[1];
  }
  ~Child() {
    // The pipes close before the wait, so a child blocked on its input sees end of file and can
    // finish by itself. It gets 5 seconds, checked every 10 ms, and is then killed; the second
    // waitpid collects it so no zombie stays.
    if (in_fd_ >= 0) close(in_fd_);
    if (out_fd_ >= 0) close(out_fd_);
    if (pid_ > 0) {
      int status = 0;
      auto end = Clock::now() + std::chrono::seconds(5);
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads one line of output; dies when none comes in time.
  std::string ReadLine(std::chrono::seconds limit = kReplyLimit) {
    // The deadline is fixed once, so output that trickles in without a newline cannot stretch the
    // wait.
    auto end = Clock::now() + limit;
    for (;;) {
      // One read may bring part of a line or several lines. Whatever follows the first newline
      // stays in buffer_ and is served by the next call before the pipe is read again.
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) Die("no answer from a child process");
      pollfd p{out_fd_, POLLIN, 0};
      // A timeout and an interrupted poll both go round again: the time left is worked out anew,
      // and a spent deadline ends in Die above.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(out_fd_, chunk, sizeof chunk);
      // Zero is end of file: the child closed its output or exited before it finished a line.
      if (n <= 0) Die("a child process ended early");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // One command line to the phone and its JSON answer; dies on a failed step.
  Json Command(const std::string& line) {
    std::string text = line + "\n";
    // A command is one short line, so a partial write is treated as a failure and not continued.
    if (write(in_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      Die("phone: write");
    }
    Json reply = Json::parse(ReadLine(), nullptr, false);
    // A reply without an "ok" field counts as failed, so callers can read the figures without
    // checking again.
    if (reply.is_discarded() || !reply.value("ok", false)) {
      Die("phone: " + line + ": " +
          (reply.is_discarded() ? "bad reply" : reply.value("error", "")));
    }
    return reply;
  }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
};

// Answers pairing requests at once, as an app whose user always agrees, while enabled.
class Approver {
 public:
  Approver() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  void Enable(bool on) {
    {
      std::lock_guard lock(mu_);
      on_ = on;
    }
    cv_.notify_all();
  }

 private:
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mu_);
        // The stop token also wakes this wait; without it the destructor would hang on the join
        // while approval is off. While off the thread sleeps here and does no polling, which
        // matters because its CPU time counts as the host's.
        cv_.wait(lock, stop, [&] { return on_; });
      }
      // Polled without the lock, so Enable never waits for a bridge call. Turning approval off
      // therefore does not recall a poll already under way.
      char* line = PollConnectionEvent();
      if (line == nullptr) {
        // The pause bounds the polling cost, and a request may wait about this long before it is
        // seen, which is part of the first-connect times.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      std::vector<std::string> f;
      std::stringstream in(line);
      for (std::string item; std::getline(in, item, '|');) f.push_back(item);
      // The stream and f hold copies of the text, so the bridge's string can be given back before
      // the fields are used.
      FreeCString(line);
      // Fields are counted from 0: f[1] names the connection to approve, and f[12] decides how.
      // When f[12] has text it is handed on with the approval; when it is empty the trusted form
      // is called without it.
      if (f.size() < 13 || f[0] != "pending") continue;
      if (!f[12].empty()) {
        ApproveConnection(f[1].c_str(), f[12].c_str());
      } else {
        ApproveTrustedConnection(f[1].c_str());
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool on_ = false;
  // Declared last on purpose of order: the mutex, the condition variable and on_ exist before the
  // thread starts to use them, and the jthread is stopped and joined before they are destroyed.
  std::jthread thread_;
};

// Datagrams the kernel dropped on sockets bound to `port` (receive buffer full).
uint64_t KernelDrops(int port) {
  uint64_t total = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream cols(line);
      std::string slot, local, field;
      cols >> slot >> local;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The local address is written as address:port in hexadecimal, so port 5000 appears as 1388.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      // The drop count is the last column; reading to the end of the row avoids counting the
      // columns before it.
      std::string last;
      while (cols >> field) last = field;
      total += std::strtoull(last.c_str(), nullptr, 10);
    }
  }
  return total;
}

// Binding port 0 lets the kernel choose. The probe is closed again so that the bridge can bind the
// same number, which then serves for each start and each pairing of the run.
int FreePort() {
  auto probe = transport::UdpSocket::Listen(0);
  if (!probe.ok()) Die("no free port: " + probe.error().message());
  int port = (*probe)->LocalPort();
  (*probe)->Close();
  return port;
}

struct Spread {
  double median = 0;
  double max = 0;
};
// Takes a copy, so sorting leaves the caller's samples in the order they were measured. The median
// is a real sample, the lower middle one for an even count: 6 samples give index 2, the third
// smallest, and 5 give index 2 as well.
Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[(v.size() - 1) / 2], v.back()};
}
Json SpreadJson(const std::vector<double>& v) {
  Spread s = SpreadOf(v);
  return {{"median_ms", s.median}, {"max_ms", s.max}, {"samples", v.size()}};
}

struct Options {
  size_t calls = 100000;
  size_t plugin_calls = 0;  // 0: a tenth of calls, from 200 to 10 000
  size_t repeats = 5;
  bool xtest = true;
  std::string json_path;
  std::string dir;  // where the sibling programs are
};

// Runs the stages in a fixed order against one bridge in this process and one phone child. Later
// stages build on what earlier ones leave behind: the installed plugins, the running bridge and
// the paired connection. Most figures are differences between counters read before and after a
// command to the phone, so only one stage may run at a time.
class Bench {
 public:
  explicit Bench(Options opts) : opts_(std::move(opts)) {}

  Json Run() {
    std::string tmpl = (fs::temp_directory_path() / "padwire-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so root_ can be set only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) Die("temporary folder");
    root_ = tmpl;
    data_ = (root_ / "data").string();
    plugins_ = (root_ / "plugins").string();
    fs::create_directories(plugins_);
    // The paths must be set before the first start, so that the bridge's data and plugins land in
    // the temporary folder.
    SetDataPath(data_.c_str());
    SetPluginsPath(plugins_.c_str());
    SetLogFileEnabled(false);
    SetTrustedClients("");
    UseCountingBackend();
    port_ = FreePort();

    Json out;
    out["machine"] = Machine();
    out["calls_requested"] = opts_.calls;
    // Read before the first StartUDP, so it is the baseline of a loaded but never started library.
    const int64_t rss_loaded = ResidentKiB();

    out["start_stop"] = StartStop();

    // The main run: two plugins loaded, one phone.
    Start();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t rss_idle = ResidentKiB();

    phone_ =
        std::make_unique<Child>(std::vector<std::string>{opts_.dir + "/bridge_bench_phone"}, true);
    out["pairing"] = Pairing();

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t rss_paired = ResidentKiB();
    out["idle_cpu"] = IdleCpu();

    // A tenth of the calls, held between 50 and 1000: 100000 calls give 1000, while 300 calls give
    // 30, raised to 50.
    const size_t warmup = std::min<size_t>(1000, std::max<size_t>(opts_.calls / 10, 50));
    // Both readings are taken before the warm-up, which the phone runs inside the same command.
    // That is why the check and the CPU figure below work with calls + warmup; dividing by the
    // calls alone would overstate the cost per call.
    const double cpu_before = CpuSeconds();
    const uint64_t moves_before = counting_->moves();
    Json calls = phone_->Command(Sprintf("calls %zu %zu", opts_.calls, warmup));
    calls.erase("ok");
    // Every answered call must have reached the backend, or the figure is not a move's
    // (a call sent again after a lost datagram may count twice).
    const uint64_t moved = counting_->moves() - moves_before;
    if (moved < opts_.calls + warmup) {
      Die(Sprintf("%zu calls answered but %llu moves reached the backend", opts_.calls + warmup,
                  static_cast<unsigned long long>(moved)));
    }
    calls["host_cpu_us_per_call"] =
        (CpuSeconds() - cpu_before) * 1e6 / static_cast<double>(opts_.calls + warmup);
    const int64_t rss_after = ResidentKiB();
    out["move_round_trip"] = calls;

    // The floor echoes messages of the size the phone reported for its envelopes, so the ratios
    // compare equal payloads. It runs with the same call and warm-up counts.
    Json floor = Floor(calls["envelope_bytes"].get<size_t>(), warmup);
    Json ratio = {{"p50", calls["p50_us"].get<double>() / floor["p50_us"].get<double>()},
                  {"p99", calls["p99_us"].get<double>() / floor["p99_us"].get<double>()}};
    out["floor"] = floor;
    out["bridge_over_floor"] = ratio;
    ratio["host_cpu"] =
        calls["host_cpu_us_per_call"].get<double>() / floor["server_cpu_us_per_echo"].get<double>();
    out["floor"] = floor;
    out["bridge_over_floor"] = ratio;
    out["udp_receive_buffer_bytes"] = ReceiveBufferGranted();

    // For example 300 calls give 30, raised to 200, and 1000000 give 100000, cut to 10000. The
    // warm-up is a tenth of the result, at most 200.
    const size_t plugin_calls = opts_.plugin_calls > 0
                                    ? opts_.plugin_calls
                                    : std::clamp<size_t>(opts_.calls / 10, 200, 10000);
    Json plugin = phone_->Command(Sprintf("plugin %zu %zu %s echo", plugin_calls,
                                          std::min<size_t>(plugin_calls / 10, 200), kEchoId));
    plugin.erase("ok");
    out["plugin_round_trip"] = plugin;

    out["memory"] = {{"loaded_kib", rss_loaded},
                     {"idle_kib", rss_idle},
                     {"paired_kib", rss_paired},
                     {"after_calls_kib", rss_after},
                     {"growth_over_calls_kib", rss_after - rss_paired}};

    // Comes after the latency and memory readings because it overloads the bridge on purpose,
    // which would disturb both.
    out["unacknowledged"] = Flood();
    // Reads the figures back out of the result, so it has to follow the stages whose keys it looks
    // up.
    out["targets"] = Targets(out);

    phone_->Command("disconnect");
    // An empty DISPLAY is treated like a missing one. The skipped run is stored as null, so the
    // key is present either way.
    if (opts_.xtest && std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != '\0') {
      out["xtest_move_round_trip"] = XTestRun(warmup);
    } else {
      out["xtest_move_round_trip"] = nullptr;
    }
    // Stops the bridge of the main run, or the one XTestRun started in its place; both branches
    // above leave exactly one running.
    Stop();
    phone_->Command("quit");
    // Waits for the phone process to exit, after its answer to "quit".
    phone_.reset();
    std::error_code ignored;
    // The error_code form does not throw, so a folder that cannot be removed does not cost the
    // finished figures.
    fs::remove_all(root_, ignored);
    return out;
  }

 private:
  // The bridge gets a share of the same counter object that Bench reads, which is how moves
  // handled on the bridge's side become visible here.
  void UseCountingBackend() {
    core::Backends b = core::DefaultBackends();
    b.pointer = counting_;
    bridge::Global().SetBackendsForTesting(b);
  }

  // Serves both as a plain step and as a measurement: StartStop keeps the returned milliseconds,
  // other callers drop them. A failed start ends the program, so no figure is ever taken from one.
  double Start() {
    auto t0 = Clock::now();
    if (!StartUDP(port_, 1.0, false)) Die("StartUDP failed");
    return Ms(Clock::now() - t0);
  }
  double Stop() {
    auto t0 = Clock::now();
    if (!StopUDP()) Die("StopUDP failed");
    return Ms(Clock::now() - t0);
  }

  static Json Machine() {
    std::string model;
    std::ifstream cpu("/proc/cpuinfo");
    for (std::string line; std::getline(cpu, line);) {
      if (line.rfind("model name", 0) == 0) {
        model = line.substr(line.find(':') + 2);
        break;
      }
    }
    std::string kernel;
    std::ifstream("/proc/sys/kernel/osrelease") >> kernel;
    // Other work on the machine moves every figure; the load at the start says how much.
    double load = 0;
    // Only the first number of the line is read, which is the one-minute average.
    std::ifstream("/proc/loadavg") >> load;
    return {{"nproc", std::thread::hardware_concurrency()},
            {"cpu", model},
            {"kernel", kernel},
            {"loadavg_1min_at_start", load}};
  }

  // Installs one echo program under two ids, so the bridge has two plugins to start. Only the
  // first id is called later; the second adds to start, stop and memory. The manifests are written
  // outside the plugin folder, and both plugins are approved together once they are in place.
  void InstallPlugins() {
    std::vector<phonesim::InstalledPlugin> installed;
    for (const char* id : {kEchoId, kEchoTwoId}) {
      Json manifest = {{"api_version", 2},
                       {"permissions", Json::array()},
                       {"uses", Json::array()},
                       {"id", id},
                       {"name", "Bench Echo"},
                       {"mode", "targeted"},
                       {"types", {"plugin.command"}},
                       {"entrypoint", "echo"},
                       {"version", "1.0.0"},
                       {"files", Json::array()}};
      fs::path path = root_ / (std::string(id) + ".manifest.json");
      if (Error err = WriteFileAtomic(path.string(), manifest.dump())) Die(err.message());
      Result<phonesim::InstalledPlugin> done =
          phonesim::InstallFiles(path.string(), opts_.dir + "/bridge_bench_echo_plugin", plugins_);
      if (!done.ok()) Die("install plugin: " + done.error().message());
      installed.push_back(*done);
    }
    if (Error err = phonesim::ApprovePlugins(plugins_, installed)) Die(err.message());
  }

  // The order matters. The very first start is kept apart because it does work the others do not,
  // and the rounds without plugins must come before InstallPlugins, since nothing removes them
  // again. With 5 repeats the bridge starts 1 + 5 + 5 = 11 times. It is stopped on return, with
  // the plugins left for the main run.
  Json StartStop() {
    Json out;
    out["cold_start_ms"] = Start();  // makes the host key and certificate
    out["cold_stop_ms"] = Stop();
    std::vector<double> start0, stop0, start2, stop2;
    for (size_t i = 0; i < opts_.repeats; ++i) {
      start0.push_back(Start());
      stop0.push_back(Stop());
    }
    InstallPlugins();
    for (size_t i = 0; i < opts_.repeats; ++i) {
      start2.push_back(Start());
      stop2.push_back(Stop());
    }
    out["start_no_plugins"] = SpreadJson(start0);
    out["stop_no_plugins"] = SpreadJson(stop0);
    out["start_two_plugins"] = SpreadJson(start2);
    out["stop_two_plugins"] = SpreadJson(stop2);
    return out;
  }

  Json Pairing() {
    approver_.Enable(true);
    std::vector<double> connected, authenticated, registered, reconnected, re_authenticated;
    std::string device_id;
    for (size_t i = 0; i < opts_.repeats; ++i) {
      device_id = phone_->Command(Sprintf("new bench-phone-%zu", i))["device_id"];
      Json r = phone_->Command(Sprintf("pair %d", port_));
      // Guards the meaning of the samples: a phone let in by proof would have skipped the approval
      // that the first-connect figures include.
      if (r["by_proof"].get<bool>()) Die("a new phone was let in without approval");
      connected.push_back(r["connected_ms"]);
      authenticated.push_back(r["authenticated_ms"]);
      registered.push_back(r["registered_ms"]);
      phone_->Command("disconnect");
    }
    // Trusts the last phone made above, the identity the phone process still uses, so the second
    // loop measures reconnects of a known device.
    SetTrustedClients(device_id.c_str());
    for (size_t i = 0; i < opts_.repeats; ++i) {
      // Disconnects at the start of a round and not at its end, so the last pairing stays up. The
      // idle, call, plugin and flood stages all run over that connection.
      if (i > 0) phone_->Command("disconnect");
      Json r = phone_->Command(Sprintf("pair %d", port_));
      if (!r["by_proof"].get<bool>()) Die("a trusted phone was not let in by its proof");
      reconnected.push_back(r["connected_ms"]);
      re_authenticated.push_back(r["authenticated_ms"]);
    }
    // Must be off before IdleCpu, or the approver's polling thread would be counted as idle cost
    // of the bridge.
    approver_.Enable(false);
    return {{"first_connect_to_connected", SpreadJson(connected)},
            {"first_connect_to_authenticated", SpreadJson(authenticated)},
            {"first_connect_to_key_registered", SpreadJson(registered)},
            {"trusted_connect_to_connected", SpreadJson(reconnected)},
            {"trusted_connect_to_authenticated", SpreadJson(re_authenticated)}};
  }

  // Measures this process only; the phone's CPU time is in another process. The sum is divided by
  // the measured time, since a sleep can overrun: 6 ms of CPU over 3.0 s gives 2 ms per second.
  // Runs under 20000 calls watch for 1 second instead of 3.
  Json IdleCpu() {
    const double kSeconds = opts_.calls >= 20000 ? 3.0 : 1.0;
    double c0 = CpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double used = CpuSeconds() - c0;
    return {{"seconds", wall}, {"cpu_ms_per_s", used * 1000.0 / wall}};
  }

  // What the kernel grants the bridge's UDP socket, read from a socket opened the same way.
  static int ReceiveBufferGranted() {
    auto socket = transport::UdpSocket::Listen(0);
    return socket.ok() ? (*socket)->ReceiveBufferBytes() : 0;
  }

  // The targets, each with whether this run met it.
  static Json Targets(const Json& out) {
    const Json& calls = out["move_round_trip"];
    const Json& floor = out["floor"];
    const Json& ratio = out["bridge_over_floor"];
    const Json& plugin = out["plugin_round_trip"];
    const double sustained = out["unacknowledged"]["sustained_moves_per_s_without_drop"];
    // The text is rounded for display while the verdict uses the exact number, so a ratio of 1.504
    // prints as 1.50x and still misses a limit of 1.5.
    auto target = [](const std::string& what, const std::string& value, bool met) {
      return Json{{"target", what}, {"value", value}, {"met", met}};
    };
    return Json::array({
        target("move p50 <= 1.5x the floor's", Sprintf("%.2fx", ratio["p50"].get<double>()),
               ratio["p50"].get<double>() <= 1.5),
        target("move p99 <= 2x the floor's", Sprintf("%.2fx", ratio["p99"].get<double>()),
               ratio["p99"].get<double>() <= 2.0),
        target(
            "host CPU per move <= 2x the floor server's per echo",
            Sprintf("%.1f us = %.2fx of %.1f us", calls["host_cpu_us_per_call"].get<double>(),
                    ratio["host_cpu"].get<double>(), floor["server_cpu_us_per_echo"].get<double>()),
            ratio["host_cpu"].get<double>() <= 2.0),
        target("unacknowledged moves without a drop >= 50 000/s", Sprintf("%.0f/s", sustained),
               sustained >= 50000),
        target("plugin command p50 <= 250 us", Sprintf("%.1f us", plugin["p50_us"].get<double>()),
               plugin["p50_us"].get<double>() <= 250),
        target("plugin commands >= 4 000/s", Sprintf("%.0f/s", plugin["calls_per_s"].get<double>()),
               plugin["calls_per_s"].get<double>() >= 4000),
        target("move p99 under 1 ms", Sprintf("%.1f us", calls["p99_us"].get<double>()),
               calls["p99_us"].get<double>() < 1000),
    });
  }

  // Needs no command pipe: the settings go in as arguments and one JSON line comes back. The child
  // is a local object, so it is waited for before the figures are returned.
  Json Floor(size_t size, size_t warmup) {
    Child floor({opts_.dir + "/bridge_bench_floor", "--size", std::to_string(size), "--calls",
                 std::to_string(opts_.calls), "--warmup", std::to_string(warmup)},
                false);
    Json r = Json::parse(floor.ReadLine(), nullptr, false);
    if (r.is_discarded()) Die("floor: bad output");
    return r;
  }

  // Waits until the backend has seen no new move for a while.
  uint64_t SettledMoves() {
    uint64_t last = counting_->moves();
    auto quiet_since = Clock::now();
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      uint64_t now = counting_->moves();
      if (now != last) {
        last = now;
        quiet_since = Clock::now();
      } else if (Clock::now() - quiet_since > std::chrono::milliseconds(300)) {
        break;
      }
    }
    return last;
  }

  // Raises the send rate step by step and sorts the missing moves by where they were dropped. Each
  // step takes the counters, lets the phone send, waits for the backend to go quiet and takes the
  // counters again. It needs a connected phone and the counting backend.
  Json Flood() {
    const double step_seconds = opts_.calls >= 20000 ? 0.5 : 0.1;
    Json steps = Json::array();
    Json first_drop = nullptr;
    double sustained = 0;
    int steps_with_drops = 0;
    // Finer between 40 000 and 80 000 a second, where the reading task's limit lies.
    for (double rate : {5e3, 1e4, 2e4, 4e4, 5e4, 6e4, 8e4, 1.6e5, 3.2e5, 0.0}) {
      // A paced step lasts step_seconds: 50000 a second for 0.5 s is 25000 moves. Rate 0 means
      // unpaced and has no rate to multiply, so it sends a fixed 200000, or 40000 in a short run.
      size_t count = rate > 0 ? static_cast<size_t>(rate * step_seconds)
                              : static_cast<size_t>(4e5 * step_seconds);
      // Settling first keeps stragglers of the previous step from being counted as received in
      // this one.
      uint64_t before = SettledMoves();
      transport::DemuxDrops d0 = transport::ProcessDrops();
      uint64_t k0 = KernelDrops(port_);
      Json sent = phone_->Command(Sprintf("flood %.0f %zu", rate, count));
      uint64_t received = SettledMoves() - before;
      transport::DemuxDrops d1 = transport::ProcessDrops();
      uint64_t kernel = KernelDrops(port_) - k0;
      uint64_t n = sent["sent"];
      // The subtraction is unsigned, so a received count above n is taken as no loss and not as a
      // huge number.
      uint64_t lost = n > received ? n - received : 0;
      uint64_t lane = d1.lane_full - d0.lane_full;
      uint64_t plain = d1.plain_full - d0.plain_full;
      // What the three counters do not explain is reported as handler_or_other. If 25000 are sent
      // and 24000 arrive, with 700 lane drops and 200 kernel drops, 1000 are lost, 900 are
      // accounted for and 100 remain. The remainder stops at 0 when the counters exceed the loss.
      uint64_t accounted = lane + plain + kernel;
      Json step = {{"rate", rate > 0 ? Json(rate) : Json("unpaced")},
                   {"sent", n},
                   {"sent_per_s", sent["sent_per_s"]},
                   {"received", received},
                   {"lost", lost},
                   {"lane_full", lane},
                   {"plaintext_full", plain},
                   {"kernel_rcvbuf", kernel},
                   {"handler_or_other", lost > accounted ? lost - accounted : 0}};
      steps.push_back(step);
      if (lost == 0) {
        // Uses the rate the phone really reached, which can lie below the one asked for. A step
        // without loss still counts after a step with one.
        sustained = std::max(sustained, sent["sent_per_s"].get<double>());
      } else {
        if (first_drop.is_null()) first_drop = step;
        // One lossy step does not end the ramp, the second does, so a single stray drop cannot
        // hide the higher rates.
        if (++steps_with_drops >= 2) break;
      }
    }
    return {{"steps", steps},
            {"sustained_moves_per_s_without_drop", sustained},
            {"first_drop", first_drop}};
  }

  // Repeats the acknowledged calls without the counting backend. The caller has disconnected the
  // phone, and the backend is changed while the bridge is stopped. The phone then pairs afresh,
  // with approval on only for that step. On return the bridge is running again, for Run to stop.
  Json XTestRun(size_t warmup) {
    Stop();
    bridge::Global().SetBackendsForTesting(std::nullopt);
    Start();
    approver_.Enable(true);
    Json r = phone_->Command(Sprintf("pair %d", port_));
    approver_.Enable(false);
    (void)r;
    Json calls = phone_->Command(Sprintf("calls %zu %zu", opts_.calls, warmup));
    calls.erase("ok");
    phone_->Command("disconnect");
    UseCountingBackend();
    return calls;
  }

  Options opts_;
  fs::path root_;
  std::string data_, plugins_;
  int port_ = 0;
  std::shared_ptr<CountingPointer> counting_ = std::make_shared<CountingPointer>();
  Approver approver_;
  std::unique_ptr<Child> phone_;
};

// A null figure prints as a dash, so a missing measurement does not break its row. With one digit
// 12.34 prints as 12.3.
std::string Fixed(const Json& v, int digits = 1) {
  if (!v.is_number()) return "-";
  return Sprintf("%.*f", digits, v.get<double>());
}

// Looks up the same keys that Bench::Run and the child programs write. On a const JSON value the
// index operator requires the key to exist, so a key that is renamed or dropped there must be
// changed here too.
void PrintTable(const Json& r) {
  auto row = [](const std::string& name, const std::string& value) {
    std::printf("  %-52s %s\n", name.c_str(), value.c_str());
  };
  const Json& m = r["machine"];
  // The strings made by dump and get are temporaries that live until the end of the whole
  // statement, so their c_str pointers hold for the duration of the printf call.
  std::printf("bridge benchmark: %s, %s cores, kernel %s, load %.2f at start\n",
              m["cpu"].get<std::string>().c_str(), m["nproc"].dump().c_str(),
              m["kernel"].get<std::string>().c_str(), m["loadavg_1min_at_start"].get<double>());
  const Json& c = r["move_round_trip"];
  const Json& f = r["floor"];
  std::printf("1. acknowledged core.pointer move over DTLS (%s calls, %s-byte envelope)\n",
              c["calls"].dump().c_str(), c["envelope_bytes"].dump().c_str());
  row("p50 / p99 / p99.9 (us)",
      Fixed(c["p50_us"]) + " / " + Fixed(c["p99_us"]) + " / " + Fixed(c["p999_us"]));
  row("max (us), calls per second", Fixed(c["max_us"]) + ", " + Fixed(c["calls_per_s"], 0));
  row("host CPU per call (us)", Fixed(c["host_cpu_us_per_call"]));
  if (!r["xtest_move_round_trip"].is_null()) {
    const Json& x = r["xtest_move_round_trip"];
    row("with XTest: p50 / p99 / p99.9 (us)",
        Fixed(x["p50_us"]) + " / " + Fixed(x["p99_us"]) + " / " + Fixed(x["p999_us"]));
    row("with XTest: calls per second", Fixed(x["calls_per_s"], 0));
  } else {
    row("with XTest", "not run (no DISPLAY or --no-xtest)");
  }
  std::printf("2. floor: bare OpenSSL DTLS 1.2 echo, %s\n", f["cipher"].get<std::string>().c_str());
  row("p50 / p99 / p99.9 (us)",
      Fixed(f["p50_us"]) + " / " + Fixed(f["p99_us"]) + " / " + Fixed(f["p999_us"]));
  row("calls per second", Fixed(f["calls_per_s"], 0));
  row("server CPU per echo (us)", Fixed(f["server_cpu_us_per_echo"]));
  row("one thread hand-over on this machine (us)", Fixed(f["handover_us"]));
  const Json& ratio = r["bridge_over_floor"];
  row("bridge / floor at p50, p99", Fixed(ratio["p50"], 2) + ", " + Fixed(ratio["p99"], 2));
  row("host CPU per move / floor server CPU per echo", Fixed(ratio["host_cpu"], 2));
  std::printf("3. unacknowledged moves (\"ack\": false), rate ramp\n");
  std::printf("  %10s %9s %11s %9s %7s %9s %9s %8s %8s\n", "rate/s", "sent", "sent/s", "received",
              "lost", "lane full", "plain", "kernel", "other");
  for (const Json& s : r["unacknowledged"]["steps"]) {
    // The unpaced step carries a string in place of a number, and is told apart by that type.
    std::string rate = s["rate"].is_string() ? "unpaced" : Fixed(s["rate"], 0);
    std::printf("  %10s %9s %11s %9s %7s %9s %9s %8s %8s\n", rate.c_str(), s["sent"].dump().c_str(),
                Fixed(s["sent_per_s"], 0).c_str(), s["received"].dump().c_str(),
                s["lost"].dump().c_str(), s["lane_full"].dump().c_str(),
                s["plaintext_full"].dump().c_str(), s["kernel_rcvbuf"].dump().c_str(),
                s["handler_or_other"].dump().c_str());
  }
  row("sustained moves per second without a drop",
      Fixed(r["unacknowledged"]["sustained_moves_per_s_without_drop"], 0));
  std::printf("4. pairing (median / max of %s)\n",
              r["pairing"]["first_connect_to_connected"]["samples"].dump().c_str());
  // The ordered JSON type keeps insertion order, so the rows appear in the order in which Pairing
  // lists them.
  for (const auto& [name, v] : r["pairing"].items()) {
    row(name + " (ms)", Fixed(v["median_ms"], 2) + " / " + Fixed(v["max_ms"], 2));
  }
  const Json& p = r["plugin_round_trip"];
  std::printf("5. plugin command round trip (%s calls)\n", p["calls"].dump().c_str());
  row("p50 / p99 / p99.9 (us)",
      Fixed(p["p50_us"]) + " / " + Fixed(p["p99_us"]) + " / " + Fixed(p["p999_us"]));
  row("calls per second", Fixed(p["calls_per_s"], 0));
  const Json& s = r["start_stop"];
  std::printf("6. start and stop (median / max of %s)\n",
              s["start_no_plugins"]["samples"].dump().c_str());
  row("first StartUDP, new host key (ms)", Fixed(s["cold_start_ms"], 2));
  for (const char* k :
       {"start_no_plugins", "stop_no_plugins", "start_two_plugins", "stop_two_plugins"}) {
    row(std::string(k) + " (ms)", Fixed(s[k]["median_ms"], 2) + " / " + Fixed(s[k]["max_ms"], 2));
  }
  const Json& mem = r["memory"];
  std::printf("7. memory (VmRSS) and idle cost of the host process\n");
  row("loaded / idle / paired (KiB)",
      mem["loaded_kib"].dump() + " / " + mem["idle_kib"].dump() + " / " + mem["paired_kib"].dump());
  row("after the calls (KiB), growth over them",
      mem["after_calls_kib"].dump() + ", " + mem["growth_over_calls_kib"].dump());
  row("CPU with a paired idle phone (ms per s)", Fixed(r["idle_cpu"]["cpu_ms_per_s"], 2));
  row("UDP receive buffer granted (bytes)", r["udp_receive_buffer_bytes"].dump());
  std::printf("targets (this run, each against its own floor)\n");
  for (const Json& t : r["targets"]) {
    row(t["target"].get<std::string>(),
        std::string(t["met"].get<bool>() ? "yes  " : "no   ") + t["value"].get<std::string>());
  }
}

// Finds the sibling programs beside the running executable, whatever the working directory is. If
// the link cannot be read, the current folder is used.
std::string SelfDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "." : self.parent_path().string();
}

}  // namespace
}  // namespace padwire::bench

// Reads the options, runs the whole benchmark, prints the table and, if a path was given, writes
// the JSON. Bad usage returns 2, while a failure in a run exits with 1 through Die.
int main(int argc, char** argv) {
  using padwire::bench::Options;
  Options opts;
  opts.dir = padwire::bench::SelfDir();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value it returns, so the loop does not take that value for an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) padwire::bench::Die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--calls") {
      // Text that is not a number parses as 0 and is raised to the minimum, so "--calls abc" runs
      // 100 calls.
      opts.calls = std::max<size_t>(100, std::strtoull(value().c_str(), nullptr, 10));
    } else if (a == "--plugin-calls") {
      // The minimum also applies to an explicit 0, which gives 100 calls and not the derived
      // default.
      opts.plugin_calls = std::max<size_t>(100, std::strtoull(value().c_str(), nullptr, 10));
    } else if (a == "--repeats") {
      opts.repeats = std::max<size_t>(1, std::strtoull(value().c_str(), nullptr, 10));
    } else if (a == "--json") {
      opts.json_path = value();
    } else if (a == "--no-xtest") {
      opts.xtest = false;
    } else if (a == "--bin-dir") {
      opts.dir = value();
    } else {
      std::fprintf(stderr,
                   "usage: bridge_bench_host [--calls N] [--plugin-calls N] [--repeats N] "
                   "[--json FILE] [--no-xtest] [--bin-dir DIR]\n");
      return 2;
    }
  }
  // With the signal ignored, writing to a phone that has exited fails with an error that Command
  // reports, where the default would kill the host without a message.
  signal(SIGPIPE, SIG_IGN);
  padwire::bench::Bench bench(opts);
  auto started = std::chrono::steady_clock::now();
  nlohmann::ordered_json result = bench.Run();
  result["wall_seconds"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  padwire::bench::PrintTable(result);
  if (!opts.json_path.empty()) {
    if (padwire::Error err = padwire::WriteFileAtomic(opts.json_path, result.dump(2) + "\n")) {
      padwire::bench::Die("write " + opts.json_path + ": " + err.message());
    }
  }
  return 0;
}
