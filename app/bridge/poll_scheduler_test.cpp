/*
 * Exercises the scheduler with real timers, with the high tier cut to 10 ms so that ticks come
 * quickly. Ticks arrive only while a test waits in the Qt event loop, so the code between two
 * waits sees a fixed state. The jobs count their starts and either finish at once or hand their
 * finished callback to the test, which then decides how long a run lasts.
 */
#include "app/bridge/poll_scheduler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>

namespace kavora {
namespace {

using namespace std::chrono_literals;

// Returns as soon as the condition holds; the 20 seconds only bound a failing run on a slow
// machine.
bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 20000); }

TEST(PollScheduler, RunsAtOnceThenEveryTickAndNeverTwiceAtOnce) {
  PollScheduler scheduler(PollScheduler::Intervals{10ms, 1000ms, 15000ms});
  int starts = 0;
  std::function<void()> finish_current;
  scheduler.registerJob(QStringLiteral("bridge-events"), PollTier::high,
                        [&](std::function<void()> finished) {
                          ++starts;
                          // Keeping the callback instead of calling it leaves the job busy.
                          finish_current = std::move(finished);
                        });
  // The first run happens inside registerJob, not on a tick.
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(scheduler.hasTimer(PollTier::high));
  EXPECT_FALSE(scheduler.hasTimer(PollTier::normal));
  // While the run is unfinished, many ticks pass and start nothing.
  QTest::qWait(100);
  EXPECT_EQ(starts, 1);
  finish_current();
  // The second run also waits for its callback, so the count cannot pass 2 before the condition is
  // checked.
  ASSERT_TRUE(waitFor([&] { return starts == 2; }));
  finish_current();
  ASSERT_TRUE(waitFor([&] { return starts == 3; }));
}

TEST(PollScheduler, UnregisterStopsTheTimerAndALateFinishIsHarmless) {
  PollScheduler scheduler(PollScheduler::Intervals{10ms, 1000ms, 15000ms});
  int starts = 0;
  std::function<void()> finish;
  scheduler.registerJob(QStringLiteral("a"), PollTier::high, [&](std::function<void()> f) {
    ++starts;
    finish = std::move(f);
  });
  scheduler.unregister(QStringLiteral("a"));
  EXPECT_FALSE(scheduler.hasJob(QStringLiteral("a")));
  EXPECT_FALSE(scheduler.hasTimer(PollTier::high));
  // Clears the flag of a job no longer in the list; the wait then spans about five old intervals,
  // and the count stays at 1.
  finish();
  QTest::qWait(50);
  EXPECT_EQ(starts, 1);
}

TEST(PollScheduler, RegisteringAgainReplacesTheJob) {
  PollScheduler scheduler(PollScheduler::Intervals{10ms, 1000ms, 15000ms});
  int old_runs = 0;
  int new_runs = 0;
  scheduler.registerJob(QStringLiteral("a"), PollTier::high, [&](std::function<void()> f) {
    ++old_runs;
    f();
  });
  scheduler.registerJob(QStringLiteral("a"), PollTier::high, [&](std::function<void()> f) {
    ++new_runs;
    f();
  });
  // One of the three runs comes from registerJob itself, so at least two ticks are needed.
  ASSERT_TRUE(waitFor([&] { return new_runs >= 3; }));
  // The old job ran only inside its own registerJob: it was replaced before the event loop could
  // deliver a tick.
  EXPECT_EQ(old_runs, 1);
  scheduler.dispose();
  EXPECT_FALSE(scheduler.hasTimer(PollTier::high));
  EXPECT_FALSE(scheduler.hasJob(QStringLiteral("a")));
}

}  // namespace
}  // namespace kavora
