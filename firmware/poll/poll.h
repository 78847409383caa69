// The poll scheduler: named jobs run at the interval of their tier (high, normal, low)
// under the current polling policy, never two runs of one name at once, with counters
// of runs, skipped ticks and failures for the diagnostics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "firmware/base/clock.h"
#include "firmware/base/deadline.h"
#include "firmware/base/error.h"

namespace padwire::poll {

// Intervals in milliseconds. JSON keys "high_ms", "normal_ms", "low_ms" in this order.
struct Policy {
  int high_ms = 250;
  int normal_ms = 1000;
  int low_ms = 15000;
  bool operator==(const Policy&) const = default;
};

// 250 / 1000 / 15000.
Policy DefaultPolicy();
// The first failing rule, e.g. "high polling interval must be 50–2000 ms".
Error Validate(const Policy& policy);
// {"high_ms":…,"normal_ms":…,"low_ms":…}.
nlohmann::ordered_json PolicyToJson(const Policy& policy);
// Reads the three integers; a missing key or a non-integer fails (not validated).
Result<Policy> PolicyFromJson(const nlohmann::json& j);

// JSON keys "runs", "skipped", "failures".
struct Stats {
  uint64_t runs = 0;
  uint64_t skipped = 0;
  uint64_t failures = 0;
  bool operator==(const Stats&) const = default;
};
nlohmann::ordered_json StatsToJson(const Stats& stats);

// The work of one run. The context is cancelled when the job is unregistered or
// replaced, or the scheduler cancelled. An error or an exception counts as a failure.
using ResultJob = std::function<Error(const Deadline& ctx)>;

struct SchedulerOptions {
  // The clock that job timers follow; the real steady clock when null.
  std::shared_ptr<Clock> clock;
  // With a clock other than the real one, how often a waiting job looks at it again.
  std::chrono::milliseconds recheck{1};
};

class Scheduler {
 public:
  explicit Scheduler(SchedulerOptions options = {});
  // Stop().
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Policy CurrentPolicy() const;
  // Validates, stores and makes every job restart its wait under the new policy. An
  // invalid policy changes nothing and its validation error is returned.
  Error UpdatePolicy(const Policy& policy);

  // Starts the job `name` (replacing one of that name, whose counters are lost). Tier
  // "high" and "low" pick their intervals, any other text the normal one. With
  // run_now the first run starts at once. The returned function cancels this job.
  std::function<void()> RegisterResult(const std::string& name, const std::string& tier,
                                       bool run_now, ResultJob job);
  // Asks `name` for a run now and waits for its outcome: false when the job is
  // missing, already running, fails, or `ctx` or the scheduler ends first.
  bool RunNowAndWait(const Deadline& ctx, const std::string& name);
  // Asks `name` for a run now and returns at once; a request not yet taken by the job
  // stands for this one too. False when the job is missing or ended.
  bool RunNow(const std::string& name);
  // Removes the job and its counters and cancels it; a run in progress finishes on its
  // own. An unknown name changes nothing.
  void Unregister(const std::string& name);
  // A copy of every current job's counters.
  std::map<std::string, Stats> Snapshot() const;

  // When the job's timer fires next, on the scheduler's clock; nullopt for no job.
  std::optional<Clock::time_point> TimerDue(const std::string& name) const;

  // Cancels the scheduler's context, which ends every job; returns at once.
  void Cancel();
  // Cancel, then wait for every job task and every run task to end.
  void Stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace padwire::poll
