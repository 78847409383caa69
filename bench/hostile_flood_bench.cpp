// The flood of tests/hostile as a benchmark: a paired phone keeps making acknowledged
// moves while another process floods the host's port with junk for 10 s, and the run
// prints one JSON object with the share of the phone's calls answered, their latency
// quiet and under the flood, the datagrams the kernel dropped for the host's socket and
// the host's resident memory growth. PADWIRE_HOSTILE_FLOOD_SECONDS and
// PADWIRE_HOSTILE_FLOOD_RATE (datagrams a second, 0 = as fast as the flooder can send)
// change the flood. The flood test checks only what must hold under any load.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/hostile/flood_run.h"

namespace padwire::hostile {
namespace {

nlohmann::ordered_json Latency(const CallStats& stats) {
  return {{"answered", stats.ok},
          {"failed", stats.failed},
          {"p50_ms", PercentileMs(stats.latencies, 50)},
          {"p99_ms", PercentileMs(stats.latencies, 99)}};
}

class FloodBench : public FloodFixture {};

TEST_F(FloodBench, PhoneCallsUnderAJunkFlood) {
  FloodRun run;
  ASSERT_NO_FATAL_FAILURE(Flood(DefaultRate(), DefaultSeconds(), run));
  const size_t calls = run.flood.ok + run.flood.failed;
  nlohmann::ordered_json report = {
      {"flood_seconds", run.seconds},
      {"flood_rate",
       run.rate == 0 ? nlohmann::ordered_json("unthrottled") : nlohmann::ordered_json(run.rate)},
      {"flooder", run.sent},
      {"host_socket_drops", run.host_drops},
      {"quiet", Latency(run.quiet)},
      {"flood", Latency(run.flood)},
      {"after", Latency(run.after)},
      {"flood_answered_percent",
       calls == 0 ? 0.0 : 100.0 * static_cast<double>(run.flood.ok) / static_cast<double>(calls)},
      {"rss_growth_mib",
       (static_cast<double>(run.rss_after) - static_cast<double>(run.rss_before)) / (1 << 20)},
      {"events_queued", run.queued},
      {"session_kept", sessions_->IsConnected() && sessions_->Generation() == run.generation},
  };
  std::printf("%s\n", report.dump(2).c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace padwire::hostile
