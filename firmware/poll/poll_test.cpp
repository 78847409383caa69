/*
 * Checks the rules and JSON form of polling policies, then takes a scheduler through timers,
 * requests, replacement and shutdown. The fixture's tests use a fake clock while the jobs run on
 * real threads, so steps wait for a visible state before the next one: a timer is armed, the clock
 * is moved, a counter changes. Moving the clock before a job has armed its timer would make the
 * interval count from the later time. Gates and job contexts hold a run at a known point, and the
 * last test repeats the basic case on the real clock.
 */
#include "firmware/poll/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "firmware/base/wait_until.h"

namespace padwire::poll {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;

// Lets a run block until the test opens it.
class Gate {
 public:
  // Once opened the gate stays open, so later runs of the same job pass straight through. Setting
  // the flag under the mutex keeps a run that is between its check and its sleep from missing the
  // wake-up.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns at once when the gate is already open; the predicate also sends a spurious wake-up
  // back to sleep.
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Takes each limit from both sides and fixes the order of the rules. {300, 200, 1000} has every
// value in its own range and fails only on the ordering, while {0, 0, 0} breaks all three ranges
// and must report the high one, because the first failing rule wins.
TEST(PolicyTest, Validate) {
  struct Case {
    Policy policy;
    const char* error;  // "" for valid
  };
  const Case cases[] = {
      {{50, 100, 1000}, ""},
      {{2000, 10000, 60000}, ""},
      {{250, 1000, 15000}, ""},
      {{2001, 10000, 60000}, "high polling interval must be 50\u20132000 ms"},
      {{49, 100, 1000}, "high polling interval must be 50\u20132000 ms"},
      {{50, 99, 1000}, "normal polling interval must be 100\u201310000 ms"},
      {{50, 10001, 60000}, "normal polling interval must be 100\u201310000 ms"},
      {{50, 100, 999}, "low polling interval must be 1000\u201360000 ms"},
      {{50, 100, 60001}, "low polling interval must be 1000\u201360000 ms"},
      {{300, 200, 1000}, "polling intervals must be high <= normal <= low"},
      {{100, 2000, 1000}, "polling intervals must be high <= normal <= low"},
      {{0, 0, 0}, "high polling interval must be 50\u20132000 ms"},
  };
  for (const auto& c : cases) {
    Error err = Validate(c.policy);
    EXPECT_EQ(err.message(), c.error) << c.policy.high_ms << "/" << c.policy.normal_ms << "/"
                                      << c.policy.low_ms;
  }
  EXPECT_EQ(DefaultPolicy(), (Policy{250, 1000, 15000}));
}

// The input lists its keys in another order than the output, so parsing must go by key while
// dumping keeps high, normal, low. The refused inputs are a missing key, a string in place of an
// integer, and an array.
TEST(PolicyTest, Json) {
  EXPECT_EQ(PolicyToJson({100, 200, 3000}).dump(), R"({"high_ms":100,"normal_ms":200,"low_ms":3000})");
  auto p = PolicyFromJson(nlohmann::json::parse(R"({"low_ms":3000,"high_ms":100,"normal_ms":200})"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (Policy{100, 200, 3000}));
  EXPECT_FALSE(PolicyFromJson(nlohmann::json::parse(R"({"high_ms":100,"normal_ms":200})")).ok());
  EXPECT_FALSE(PolicyFromJson(nlohmann::json::parse(R"({"high_ms":"1","normal_ms":2,"low_ms":3})")).ok());
  EXPECT_FALSE(PolicyFromJson(nlohmann::json::parse("[1,2,3]")).ok());
  EXPECT_EQ(StatsToJson({3, 2, 1}).dump(), R"({"runs":3,"skipped":2,"failures":1})");
}

// The clock is declared before the scheduler because members are built in that order and the
// scheduler's constructor is given the clock.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : clock_(std::make_shared<FakeClock>()), sched_(SchedulerOptions{clock_}) {}

  // A missing job reads as all zeros, the same as a job that has not run yet, so tests that care
  // about the difference look at the snapshot itself.
  Stats StatsOf(const std::string& name) {
    auto snap = sched_.Snapshot();
    auto it = snap.find(name);
    return it == snap.end() ? Stats{} : it->second;
  }
  // The job task has armed its timer for `due`.
  bool DueAt(const std::string& name, Clock::time_point due) {
    // A missing job gives nullopt, which equals no time point, so the wait goes on until the job
    // exists and its timer has exactly this due time.
    return WaitUntil([&] { return sched_.TimerDue(name) == due; });
  }
  // A short real pause for checks that something did NOT happen; a slower machine can
  // only make such a check pass wrongly, never fail wrongly.
  static void Settle() { std::this_thread::sleep_for(30ms); }

  std::shared_ptr<FakeClock> clock_;
  Scheduler sched_;
};

// The first run comes from run_now at t0 and the timer is armed for t0 + 1000 ms. At 999 ms
// nothing may run; one more millisecond reaches the due time exactly and must be enough. The next
// due time is t0 + 2000 ms, so the interval doesn't drift.
TEST_F(SchedulerTest, RunNowThenEveryInterval) {
  auto t0 = clock_->Now();
  sched_.RegisterResult("core:media", "normal", true, [](const Deadline&) { return Error(); });
  ASSERT_TRUE(WaitUntil([&] { return StatsOf("core:media").runs == 1; }));
  ASSERT_TRUE(DueAt("core:media", t0 + 1000ms));
  clock_->Advance(999ms);
  Settle();
  EXPECT_EQ(StatsOf("core:media").runs, 1u);
  clock_->Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return StatsOf("core:media").runs == 2; }));
  ASSERT_TRUE(DueAt("core:media", t0 + 2000ms));
  clock_->Advance(1000ms);
  ASSERT_TRUE(WaitUntil([&] { return StatsOf("core:media").runs == 3; }));
  EXPECT_EQ(StatsOf("core:media"), (Stats{3, 0, 0}));
}

// Unknown and empty tiers must fall back to the normal interval of 1000 ms. The clock never moves
// here, so the due time shows the interval directly and no job gets to run.
TEST_F(SchedulerTest, TierPicksTheInterval) {
  struct Case {
    const char* tier;
    std::chrono::milliseconds interval;
  };
  const Case cases[] = {
      {"high", 250ms}, {"normal", 1000ms}, {"low", 15000ms}, {"fast", 1000ms}, {"", 1000ms},
  };
  for (const auto& c : cases) {
    auto t0 = clock_->Now();
    std::string name = std::string("job-") + c.tier;
    sched_.RegisterResult(name, c.tier, false, [](const Deadline&) { return Error(); });
    EXPECT_TRUE(DueAt(name, t0 + c.interval)) << "tier '" << c.tier << "'";
    EXPECT_EQ(StatsOf(name).runs, 0u);
  }
}

TEST_F(SchedulerTest, TicksThatFindARunInProgressAreSkipped) {
  Gate gate;
  sched_.RegisterResult("plugin:obs", "normal", true, [&](const Deadline&) {
    gate.Pass();
    return Error();
  });
  // The counter reaches 1 while the gate is still closed, so a run is counted when it begins and
  // not when it ends.
  ASSERT_TRUE(WaitUntil([&] { return StatsOf("plugin:obs").runs == 1; }));
  // Each pass waits for the timer to be armed again before moving the clock, since a jump over two
  // intervals could show up as a single tick.
  for (uint64_t skipped = 1; skipped <= 2; ++skipped) {
    auto due = clock_->Now() + 1000ms;
    ASSERT_TRUE(DueAt("plugin:obs", due));
    clock_->Advance(1000ms);
    ASSERT_TRUE(WaitUntil([&] { return StatsOf("plugin:obs").skipped == skipped; }));
  }
  // A run requested while one is in progress is refused and counted as well.
  EXPECT_FALSE(sched_.RunNowAndWait(Deadline::After(10s), "plugin:obs"));
  // Three skips: two timer ticks and the refused request. The blocked run is still the only one
  // counted.
  EXPECT_EQ(StatsOf("plugin:obs"), (Stats{1, 3, 0}));
  gate.Open();
  // The first run may need a moment to end after the gate opens, so the request is repeated until
  // one succeeds. Refused attempts add to the skipped counter, which is why only the runs are
  // compared afterwards.
  ASSERT_TRUE(WaitUntil([&] { return sched_.RunNowAndWait(Deadline::After(10s), "plugin:obs"); }));
  EXPECT_EQ(StatsOf("plugin:obs").runs, 2u);
}

// Follows one low-tier job over a change made in the middle of its wait. The change comes at t0 +
// 10 s with a 12 s interval, so the job is due at t0 + 22 s and no longer at t0 + 15 s.
TEST_F(SchedulerTest, PolicyChangeRestartsTheWait) {
  auto t0 = clock_->Now();
  sched_.RegisterResult("plugin:slow", "low", false, [](const Deadline&) { return Error(); });
  ASSERT_TRUE(DueAt("plugin:slow", t0 + 15s));
  clock_->Advance(10s);

  // 40 ms is below the lower limit of 50, and the refused policy must leave the current one in
  // place.
  EXPECT_EQ(sched_.UpdatePolicy({40, 1000, 15000}).message(),
            "high polling interval must be 50\u20132000 ms");
  EXPECT_EQ(sched_.CurrentPolicy(), DefaultPolicy());

  ASSERT_TRUE(sched_.UpdatePolicy({250, 1000, 12000}).ok());
  EXPECT_EQ(sched_.CurrentPolicy(), (Policy{250, 1000, 12000}));
  ASSERT_TRUE(DueAt("plugin:slow", t0 + 22s));  // a fresh 12 s counted from the change
  clock_->Advance(5s);                           // the old due time passes
  Settle();
  EXPECT_EQ(StatsOf("plugin:slow").runs, 0u);
  // 10 + 5 + 7 s brings the clock to t0 + 22 s, exactly the new due time.
  clock_->Advance(7s);
  ASSERT_TRUE(WaitUntil([&] { return StatsOf("plugin:slow").runs == 1; }));
}

// An error and an exception must look the same from outside: the request returns false, and the
// run counts both as a run and as a failure.
TEST_F(SchedulerTest, RunNowAndWaitOutcomes) {
  EXPECT_FALSE(sched_.RunNowAndWait(Deadline::After(10s), "missing"));

  sched_.RegisterResult("ok", "normal", false, [](const Deadline&) { return Error(); });
  sched_.RegisterResult("fails", "normal", false,
                        [](const Deadline&) { return Error("player gone"); });
  sched_.RegisterResult("throws", "normal", false, [](const Deadline&) -> Error {
    throw std::runtime_error("boom");
  });
  EXPECT_TRUE(sched_.RunNowAndWait(Deadline::After(10s), "ok"));
  EXPECT_FALSE(sched_.RunNowAndWait(Deadline::After(10s), "fails"));
  EXPECT_FALSE(sched_.RunNowAndWait(Deadline::After(10s), "throws"));
  EXPECT_EQ(StatsOf("ok"), (Stats{1, 0, 0}));
  EXPECT_EQ(StatsOf("fails"), (Stats{1, 0, 1}));
  EXPECT_EQ(StatsOf("throws"), (Stats{1, 0, 1}));

  // A deadline that has already ended is turned down before the job is asked, so the run counter
  // of "ok" stays at 1.
  Deadline cancelled;
  cancelled.Cancel();
  EXPECT_FALSE(sched_.RunNowAndWait(cancelled, "ok"));
  EXPECT_EQ(StatsOf("ok").runs, 1u);  // no request was made

  // Errors and exceptions do not stop a job: its timer goes on.
  auto due = clock_->Now() + 1000ms;
  ASSERT_TRUE(DueAt("throws", due));
  clock_->Advance(1000ms);
  // The second failure comes from the timer; the first was the requested run above.
  ASSERT_TRUE(WaitUntil([&] { return StatsOf("throws").failures == 2; }));

}

// RunNow returns while the run it asked for is still going, and asks again later.
TEST_F(SchedulerTest, RunNowAsksWithoutWaiting) {
  EXPECT_FALSE(sched_.RunNow("missing"));
  Gate gate;
  std::atomic<int> runs{0};
  sched_.RegisterResult("plugin:slow", "normal", false, [&](const Deadline&) {
    ++runs;
    gate.Pass();
    return Error();
  });
  EXPECT_TRUE(sched_.RunNow("plugin:slow"));  // the run blocks on the gate
  // Waiting for the run to begin matters: the next request must meet a run in progress or a
  // finished one, not merge with a request that is still pending.
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return sched_.RunNowAndWait(Deadline::After(10s), "plugin:slow"); }));
  // Read as a base value because the request below is judged by the one run it adds, whatever
  // number came before.
  const uint64_t before = StatsOf("plugin:slow").runs;
  EXPECT_TRUE(sched_.RunNow("plugin:slow"));
  ASSERT_TRUE(WaitUntil([&] { return StatsOf("plugin:slow").runs == before + 1; }));
  sched_.Unregister("plugin:slow");
  EXPECT_FALSE(sched_.RunNow("plugin:slow"));
}

// Only the caller gives up here. The run goes on behind the gate, finishes normally later, and
// must not be booked as a failure.
TEST_F(SchedulerTest, RunNowAndWaitGivesUpAtItsDeadlineWhileTheRunGoesOn) {
  Gate gate;
  std::atomic<bool> finished{false};
  // The caller's deadline runs out once the run has begun, however slowly the run
  // task gets there: the run itself ends it.
  Deadline caller = Deadline::After(1h);
  sched_.RegisterResult("plugin:long", "normal", false, [&](const Deadline&) {
    caller.Cancel();
    gate.Pass();
    finished = true;
    return Error();
  });
  EXPECT_FALSE(sched_.RunNowAndWait(caller, "plugin:long"));
  EXPECT_EQ(StatsOf("plugin:long").runs, 1u);
  // The gate is still closed, so the false result can't have come from a run that had ended.
  EXPECT_FALSE(finished.load());
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return finished.load(); }));
  EXPECT_EQ(StatsOf("plugin:long").failures, 0u);
}

// Replacing a job while its run is in progress must start the name from zero. The old job has one
// run, one skipped tick and, after its cancellation, one failure; none of them may appear under
// the new job.
TEST_F(SchedulerTest, ReRegisteringResetsCountersAndOldRunsStayOut) {
  std::atomic<bool> old_started{false};
  sched_.RegisterResult("plugin:x", "normal", true, [&](const Deadline& ctx) {
    old_started = true;
    ctx.Wait();  // ends when the job is replaced
    return Error("old run cancelled");
  });
  ASSERT_TRUE(WaitUntil([&] { return old_started.load(); }));
  clock_->Advance(1000ms);
  ASSERT_TRUE(WaitUntil([&] { return StatsOf("plugin:x").skipped == 1; }));

  // The new job's first run waits for the old run through the name's mutex, so once it
  // counts, the old run's failure has been booked as well, on the old counters.
  sched_.RegisterResult("plugin:x", "normal", true, [](const Deadline&) { return Error(); });
  ASSERT_TRUE(WaitUntil([&] { return StatsOf("plugin:x").runs == 1; }));
  EXPECT_EQ(StatsOf("plugin:x"), (Stats{1, 0, 0}));
}

// A run in progress must see its context cancelled when its job is removed, and a second job must
// be left alone by that and by the removal of an unknown name.
TEST_F(SchedulerTest, UnregisterCancelsTheRunAndForgetsTheName) {
  std::atomic<bool> started{false};
  std::atomic<bool> saw_cancel{false};
  sched_.RegisterResult("core:media", "normal", true, [&](const Deadline& ctx) {
    started = true;
    ctx.Wait();
    saw_cancel = ctx.Cancelled();
    return Error("cancelled");
  });
  sched_.RegisterResult("other", "normal", false, [](const Deadline&) { return Error(); });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  sched_.Unregister("core:media");
  sched_.Unregister("never-registered");
  ASSERT_TRUE(WaitUntil([&] { return saw_cancel.load(); }));
  EXPECT_FALSE(sched_.RunNowAndWait(Deadline::After(10s), "core:media"));
  sched_.Stop();  // joins the finished run too
  auto snap = sched_.Snapshot();
  EXPECT_EQ(snap.count("core:media"), 0u);
  // Stopping ends the jobs but keeps their counters, so "other" is still listed while the
  // unregistered name is gone.
  EXPECT_EQ(snap.count("other"), 1u);
}

// Runs asked for one right after another each happen, on the job's one run task.
TEST_F(SchedulerTest, BackToBackRunsEachHappenOnOneTask) {
  // The mutex guards the set, which the run task fills and the test body reads at the end.
  std::mutex mu;
  std::set<std::thread::id> threads;
  sched_.RegisterResult("plugin:busy", "normal", false, [&](const Deadline&) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    return Error();
  });
  // Each request waits for its outcome before the next is made, so none may be refused as already
  // running. A run slot released only after the caller was told would show up here as a failed or
  // skipped request.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(sched_.RunNowAndWait(Deadline::After(10s), "plugin:busy")) << i;
  }
  EXPECT_EQ(StatsOf("plugin:busy"), (Stats{200, 0, 0}));
  std::lock_guard lock(mu);
  EXPECT_EQ(threads.size(), 1u);
}

// One second covers four high-tier intervals of 250 ms, so a job that had outlived the
// cancellation would have run. A job registered after the stop must not run either, even with
// run_now.
TEST_F(SchedulerTest, CancelEndsEveryJob) {
  std::atomic<int> runs{0};
  sched_.RegisterResult("a", "high", false, [&](const Deadline&) {
    runs++;
    return Error();
  });
  sched_.Cancel();
  EXPECT_FALSE(sched_.RunNowAndWait(Deadline::After(10s), "a"));
  clock_->Advance(1s);
  Settle();
  EXPECT_EQ(runs.load(), 0);
  sched_.Stop();
  sched_.RegisterResult("late", "high", true, [&](const Deadline&) {
    runs++;
    return Error();
  });
  Settle();
  EXPECT_EQ(runs.load(), 0);
}

TEST(SchedulerRealClockTest, RunsOnTheRealClock) {
  Scheduler sched;
  // 50, 100 and 1000 ms are the shortest intervals allowed, so the two runs awaited below need
  // only about a tenth of a second.
  ASSERT_TRUE(sched.UpdatePolicy({50, 100, 1000}).ok());
  std::atomic<int> runs{0};
  sched.RegisterResult("fast", "high", false, [&](const Deadline&) {
    runs++;
    return Error();
  });
  EXPECT_TRUE(WaitUntil([&] { return runs.load() >= 2; }));
}

}  // namespace
}  // namespace padwire::poll
