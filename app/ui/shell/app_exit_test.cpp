/*
 * Drives AppExit with a recording exit function in place of QCoreApplication::exit, so the test
 * process outlives both a shutdown that completes and one that hangs.
 */
#include "app/ui/shell/app_exit.h"

#include <gtest/gtest.h>

#include <QTest>

namespace kavora {
namespace {

TEST(AppExitTest, ShutdownRunsOnceThenTheLoopEnds) {
  AppExit exit;
  QList<int> exits;
  int shutdowns = 0;
  std::function<void()> finish;
  exit.SetExitFunction([&](int code) { exits.append(code); });
  exit.SetShutdownHook([&](std::function<void()> done) {
    ++shutdowns;
    finish = std::move(done);
  });
  exit.Request(0);
  exit.Request(3);
  EXPECT_EQ(shutdowns, 1);
  EXPECT_TRUE(exits.isEmpty());  // waits for the shutdown
  finish();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !exits.isEmpty(); }, 10000));
  // A second completion must add no exit; processEvents gives one that was queued the chance to
  // show up.
  finish();
  QCoreApplication::processEvents();
  EXPECT_EQ(exits, QList<int>{0});
}

TEST(AppExitTest, HungShutdownIsCutOffByTheBound) {
  AppExit exit;
  QList<int> exits;
  exit.SetExitFunction([&](int code) { exits.append(code); });
  // Drops `done`, so only the 20 ms bound can end the wait.
  exit.SetShutdownHook([](std::function<void()>) {});
  exit.SetBound(std::chrono::milliseconds(20));
  exit.Request(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !exits.isEmpty(); }, 10000));
  EXPECT_EQ(exits, QList<int>{0});
}

}  // namespace
}  // namespace kavora
