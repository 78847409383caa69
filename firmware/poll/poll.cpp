/*
 * Runs named jobs repeatedly, each at the interval its tier takes from a shared policy, with at
 * most one run of a job in flight. A timer task per job (JobTask) decides when a run is due or
 * requested, and Trigger hands that run to a second task (RunTask), so a slow job never holds up
 * its own timer. Where Core::mu and a job's mutex are both held, Core::mu is taken first, and job
 * functions run with neither held. Tasks use the core through a raw pointer, so Stop must end them
 * before the core goes away.
 */
#include "firmware/poll/poll.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "firmware/base/task_list.h"
#include "firmware/logging/logging.h"

namespace padwire::poll {

Policy DefaultPolicy() { return Policy{250, 1000, 15000}; }

// Bounds are inclusive. The ranges overlap, so the order needs its own check: high 1500 with
// normal 1000 passes both ranges but fails the last test. Equal intervals are accepted.
Error Validate(const Policy& p) {
  if (p.high_ms < 50 || p.high_ms > 2000)
    return Error("high polling interval must be 50\u20132000 ms");
  if (p.normal_ms < 100 || p.normal_ms > 10000)
    return Error("normal polling interval must be 100\u201310000 ms");
  if (p.low_ms < 1000 || p.low_ms > 60000)
    return Error("low polling interval must be 1000\u201360000 ms");
  if (p.high_ms > p.normal_ms || p.normal_ms > p.low_ms)
    return Error("polling intervals must be high <= normal <= low");
  return Error();
}

nlohmann::ordered_json PolicyToJson(const Policy& p) {
  nlohmann::ordered_json j;
  j["high_ms"] = p.high_ms;
  j["normal_ms"] = p.normal_ms;
  j["low_ms"] = p.low_ms;
  return j;
}

// Checks only shape and integer width, not the polling limits; Validate does that. A value written
// as 250.0 is refused because it is not a JSON integer.
Result<Policy> PolicyFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Error("polling policy: not an object");
  Policy p;
  for (auto [key, field] : {std::pair{"high_ms", &p.high_ms}, std::pair{"normal_ms", &p.normal_ms},
                            std::pair{"low_ms", &p.low_ms}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer())
      return Error::Format("polling policy: %s must be an integer", key);
    // Read as 64 bits first, so 3000000000 is reported as out of range instead of being cut down
    // by the cast.
    auto v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX)
      return Error::Format("polling policy: %s out of range", key);
    *field = static_cast<int>(v);
  }
  return p;
}

nlohmann::ordered_json StatsToJson(const Stats& s) {
  nlohmann::ordered_json j;
  j["runs"] = s.runs;
  j["skipped"] = s.skipped;
  j["failures"] = s.failures;
  return j;
}

// Held by the scheduler's core, so not in an unnamed namespace.
namespace internal {

// One slot of a job's trigger queue; the run answers through `reply`.
struct RunRequest {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> reply;
  // Set when JobTask takes the request. From then on every path through Trigger ends in Answer, so
  // a waiter may rely on a reply even if the job is cancelled.
  std::atomic<bool> picked{false};

  void Answer(bool ok) {
    {
      std::lock_guard lock(mu);
      reply = ok;
    }
    cv.notify_all();
  }
};

struct Job {
  std::string name;
  std::string tier;
  ResultJob fn;
  Deadline ctx;
  // Shared by successive jobs of the same name, so a replacement's run waits until the old job's
  // run has finished.
  std::shared_ptr<std::mutex> name_mu;
  Stats stats;  // under Core::mu; counts only while this very job is registered
  // True from the moment Trigger accepts a run until Run ends, including the time spent waiting
  // for name_mu.
  std::atomic<bool> running{false};
  std::atomic<bool> cancelled{false};

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::shared_ptr<RunRequest> request;  // the trigger queue of capacity 1
  // Asks JobTask to work out `due` again after a policy change.
  bool wake = false;                    // the wake-up queue of capacity 1
  Clock::time_point due{};
  // The run handed to the run task, and whether that task is there to take it.
  bool run_pending = false;
  std::shared_ptr<RunRequest> run_request;
  bool runner_alive = false;
};

}  // namespace internal

using internal::Job;
using internal::RunRequest;

struct Scheduler::Core {
  std::shared_ptr<Clock> clock;
  bool custom_clock = false;
  std::chrono::milliseconds recheck{1};
  Deadline ctx;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Job>> jobs;
  std::map<std::string, std::shared_ptr<std::mutex>> locks;

  // Separate from `mu` because Interval is called with a job's mutex held; taking `mu` there would
  // reverse the lock order.
  mutable std::shared_mutex policy_mu;
  Policy policy = DefaultPolicy();

  TaskList tasks;

  // A tier other than "low" or "high" gets the normal interval.
  Clock::duration Interval(const std::string& tier) const {
    std::shared_lock lock(policy_mu);
    int ms = tier == "low" ? policy.low_ms : tier == "high" ? policy.high_ms : policy.normal_ms;
    return std::chrono::milliseconds(ms);
  }

  // Starts a task that Stop joins; false once stopping.
  bool StartTask(std::function<void()> fn) {
    return tasks.Start([fn = std::move(fn)](std::stop_token) { fn(); });
  }

  static void CancelJob(const std::shared_ptr<Job>& job) {
    // Cancelled before job->mu is taken, because the wake-up that RunNowAndWait hooks to this
    // context locks that same mutex.
    job->ctx.Cancel();
    {
      std::lock_guard lock(job->mu);
      job->cancelled.store(true);
    }
    job->cv.notify_all();
  }

  // Hands a run to the job's run task, which stays for the job's lifetime, so a run
  // costs a wake-up rather than a thread start.
  void Trigger(const std::shared_ptr<Job>& job, const std::shared_ptr<RunRequest>& request) {
    // Test and set in one step, so of two simultaneous triggers one runs and the other is counted
    // as skipped and answered false. Callers must not hold job->mu, which is locked further down.
    if (job->running.exchange(true)) {
      {
        std::lock_guard lock(mu);
        job->stats.skipped++;
      }
      if (request) request->Answer(false);
      return;
    }
    bool start_runner = false;
    {
      std::lock_guard lock(job->mu);
      job->run_pending = true;
      job->run_request = request;
      // Decided under the same lock that RunTask holds when it clears the flag, so a run is either
      // seen by the living task or starts a new one.
      if (!job->runner_alive) start_runner = job->runner_alive = true;
    }
    if (!start_runner) {
      job->cv.notify_all();
      return;
    }
    // Once stopping, the hand-over is undone and the request answered, so no caller waits for a
    // run that cannot happen.
    if (!StartTask([this, job] { RunTask(job); })) {
      {
        std::lock_guard lock(job->mu);
        job->run_pending = false;
        job->run_request = nullptr;
        job->runner_alive = false;
      }
      job->running.store(false);
      if (request) request->Answer(false);
    }
  }

  // Runs what Trigger hands over until the job is cancelled with nothing left to run.
  void RunTask(const std::shared_ptr<Job>& job) {
    std::unique_lock lock(job->mu);
    for (;;) {
      job->cv.wait(lock, [&] { return job->run_pending || job->cancelled.load(); });
      // A pending run wins over cancellation: it still executes, with a cancelled context, and its
      // waiter gets an answer.
      if (!job->run_pending) {
        job->runner_alive = false;
        return;
      }
      auto request = std::move(job->run_request);
      job->run_pending = false;
      lock.unlock();
      Run(job, request);
      lock.lock();
    }
  }

  void Run(const std::shared_ptr<Job>& job, const std::shared_ptr<RunRequest>& request) {
    std::unique_lock name_lock(*job->name_mu);
    {
      std::lock_guard lock(mu);
      job->stats.runs++;
    }
    Error err;
    bool panicked = false;
    std::string panic_text;
    // An exception leaving a thread function would end the process, and it would also skip the
    // reset of `running` and the reply below.
    try {
      err = job->fn(job->ctx);
    } catch (const std::exception& e) {
      panicked = true;
      panic_text = e.what();
    } catch (...) {
      panicked = true;
      panic_text = "unknown exception";
    }
    if (err || panicked) {
      std::lock_guard lock(mu);
      job->stats.failures++;
    }
    if (err) logging::Printf("[poll] %s: %s", job->name.c_str(), err.message().c_str());
    if (panicked) logging::Printf("[poll] %s panic: %s", job->name.c_str(), panic_text.c_str());
    // Cleared before the reply, so a caller that asks again as soon as it is answered is not
    // skipped on account of this run.
    job->running.store(false);
    if (request) request->Answer(!err && !panicked);
  }

  void JobTask(const std::shared_ptr<Job>& job, bool run_now) {
    {
      std::lock_guard lock(job->mu);
      job->due = clock->Now() + Interval(job->tier);
    }
    if (run_now) Trigger(job, nullptr);
    std::unique_lock lock(job->mu);
    for (;;) {
      if (job->cancelled.load()) return;
      if (job->request) {
        auto request = std::move(job->request);
        request->picked.store(true);
        // Released because Trigger locks Core::mu and then job->mu itself.
        lock.unlock();
        job->cv.notify_all();  // room for the next RunNowAndWait
        Trigger(job, request);
        lock.lock();
        continue;
      }
      // The new interval counts from now: switching from 1000 to 5000 ms after 800 ms puts the
      // next run 5000 ms away, not 4200.
      if (job->wake) {
        job->wake = false;
        job->due = clock->Now() + Interval(job->tier);
        continue;
      }
      auto now = clock->Now();
      if (now >= job->due) {
        lock.unlock();
        Trigger(job, nullptr);
        lock.lock();
        // Counted from now rather than from the old due time, so missed intervals are not made up.
        // With a 1000 ms interval, a run due at 5000 but noticed at 7300 happens once, and the
        // next is due at 8300.
        job->due = clock->Now() + Interval(job->tier);
        continue;
      }
      auto wait = job->due - now;
      // The condition variable sleeps in real time, which a supplied clock need not follow, so
      // that clock is looked at again after `recheck` at the latest.
      if (custom_clock) wait = std::min<Clock::duration>(wait, recheck);
      job->cv.wait_for(lock, wait);
    }
  }
};

Scheduler::Scheduler(SchedulerOptions options) : core_(std::make_shared<Core>()) {
  core_->custom_clock = options.clock != nullptr;
  core_->clock = options.clock ? options.clock : Clock::Real();
  // At least 1 ms, since a zero wait would turn JobTask into a busy loop.
  core_->recheck = std::max(options.recheck, std::chrono::milliseconds(1));
}

Scheduler::~Scheduler() { Stop(); }

Policy Scheduler::CurrentPolicy() const {
  std::shared_lock lock(core_->policy_mu);
  return core_->policy;
}

Error Scheduler::UpdatePolicy(const Policy& policy) {
  // A rejected policy leaves the current one and all timers untouched.
  if (Error err = Validate(policy)) return err;
  {
    std::unique_lock lock(core_->policy_mu);
    core_->policy = policy;
  }
  std::lock_guard lock(core_->mu);
  for (auto& [name, job] : core_->jobs) {
    {
      std::lock_guard job_lock(job->mu);
      job->wake = true;
    }
    job->cv.notify_all();
  }
  return Error();
}

std::function<void()> Scheduler::RegisterResult(const std::string& name, const std::string& tier,
                                                bool run_now, ResultJob fn) {
  auto job = std::make_shared<Job>();
  job->name = name;
  job->tier = tier;
  job->fn = std::move(fn);
  job->ctx = core_->ctx.Within(Deadline::clock::duration::max());
  {
    std::lock_guard lock(core_->mu);
    auto old = core_->jobs.find(name);
    if (old != core_->jobs.end()) Core::CancelJob(old->second);
    // Entries outlive Unregister, so a name registered again still waits for a run left over from
    // before.
    auto& name_mu = core_->locks[name];
    if (!name_mu) name_mu = std::make_shared<std::mutex>();
    job->name_mu = name_mu;
    core_->jobs[name] = job;
  }
  Core* core = core_.get();
  // Fails once stopping; the job then stays in the map, but cancelled, so run requests for it
  // return false.
  if (!core->StartTask([core, job, run_now] { core->JobTask(job, run_now); })) {
    Core::CancelJob(job);
  }
  // The returned function cancels this very job, not a later one of the same name, and does
  // nothing once the job is gone. Unlike Unregister it leaves the map entry in place.
  std::weak_ptr<Job> weak = job;
  return [weak] {
    if (auto j = weak.lock()) Core::CancelJob(j);
  };
}

// Waits first for the job's request slot, then for the reply. True means the run succeeded; an
// unknown name, a cancelled job, an ended context, a skipped run and a failed run all give false.
// Giving up during the second wait does not withdraw the request, so the run may still happen.
bool Scheduler::RunNowAndWait(const Deadline& ctx, const std::string& name) {
  Core* core = core_.get();
  if (ctx.Done() || core->ctx.Done()) return false;
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(core->mu);
    auto it = core->jobs.find(name);
    if (it == core->jobs.end()) return false;
    job = it->second;
  }
  auto ended = [&] { return ctx.Done() || core->ctx.Done(); };
  auto request = std::make_shared<RunRequest>();
  // Cancelling the caller's context, the scheduler's or the job's wakes both waits below;
  // each wake takes the wait's lock, so it cannot fall between a check and the sleep.
  auto wake = [job, request] {
    {
      std::lock_guard lock(job->mu);
    }
    job->cv.notify_all();
    {
      std::lock_guard lock(request->mu);
    }
    request->cv.notify_all();
  };
  const Deadline::CancelWatch watches[] = {ctx.OnCancel(wake), core->ctx.OnCancel(wake),
                                           job->ctx.OnCancel(wake)};
  const auto until = ctx.When();
  auto wait = [&](std::condition_variable& cv, std::unique_lock<std::mutex>& lock) {
    if (until == Deadline::clock::time_point::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, until);
    }
  };
  // CancelJob cancels the context before it sets the flag, and only the context's wake-up reaches
  // request->cv. Testing the flag alone could miss that wake-up and sleep on.
  auto job_cancelled = [&] { return job->cancelled.load() || job->ctx.Cancelled(); };
  {
    std::unique_lock lock(job->mu);
    while (job->request != nullptr) {
      if (ended() || job_cancelled()) return false;
      wait(job->cv, lock);
    }
    if (ended() || job_cancelled()) return false;
    job->request = request;
  }
  job->cv.notify_all();
  std::unique_lock lock(request->mu);
  while (!request->reply.has_value()) {
    if (ended()) return false;
    // A job that ended before taking the request will never answer it.
    if (job_cancelled() && !request->picked.load()) return false;
    wait(request->cv, lock);
  }
  return *request->reply;
}

// Does not wait. True means a request is queued, possibly one already there that this call joins;
// the run may still be skipped if another is in progress.
bool Scheduler::RunNow(const std::string& name) {
  Core* core = core_.get();
  if (core->ctx.Done()) return false;
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(core->mu);
    auto it = core->jobs.find(name);
    if (it == core->jobs.end()) return false;
    job = it->second;
  }
  {
    std::lock_guard lock(job->mu);
    if (job->cancelled.load()) return false;
    if (!job->request) job->request = std::make_shared<RunRequest>();
  }
  job->cv.notify_all();
  return true;
}

// Does not wait for a run in progress; that run keeps the job alive through its own shared
// pointer.
void Scheduler::Unregister(const std::string& name) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->jobs.find(name);
    if (it == core_->jobs.end()) return;
    job = std::move(it->second);
    core_->jobs.erase(it);
  }
  Core::CancelJob(job);
}

std::map<std::string, Stats> Scheduler::Snapshot() const {
  std::map<std::string, Stats> out;
  std::lock_guard lock(core_->mu);
  for (auto& [name, job] : core_->jobs) out[name] = job->stats;
  return out;
}

// Gives the clock's epoch if JobTask has not yet set the first due time.
std::optional<Clock::time_point> Scheduler::TimerDue(const std::string& name) const {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->jobs.find(name);
    if (it == core_->jobs.end()) return std::nullopt;
    job = it->second;
  }
  std::lock_guard lock(job->mu);
  return job->due;
}

void Scheduler::Cancel() {
  core_->ctx.Cancel();
  std::lock_guard lock(core_->mu);
  for (auto& [name, job] : core_->jobs) Core::CancelJob(job);
}

void Scheduler::Stop() {
  // Must come first: the tasks leave their loops only when their jobs are cancelled, so joining
  // them earlier would block.
  Cancel();
  core_->tasks.Close();
}

}  // namespace padwire::poll
