/*
 * Checks the gesture path layer by layer without needing an X server. The pure wheel and pixel
 * arithmetic is run through tables, then Controller is tested over a RecordingInjector, and
 * EventInjector over a RecordingSink with a hand-advanced clock. An Error converts to true when it
 * holds a failure, so ASSERT_FALSE around a call means that it succeeded. The last test uses the
 * real X11 sink, but only with no display configured.
 */
#include "firmware/core/native/pointer/pointer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "firmware/base/scoped_env.h"
#include "firmware/core/native/pointer/pointer_fake.h"

namespace padwire::core::native::pointer {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the
// namespace of their types and outside the unnamed one below.
void PrintTo(const Wheel& w, std::ostream* os) {
  *os << "{v=" << w.vertical << " h=" << w.horizontal << "}";
}
void PrintTo(const ButtonEvent& e, std::ostream* os) {
  *os << "{" << e.button << (e.down ? " down" : " up") << " state=" << e.click_state << "}";
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

// Covers truncation (9 / 4 = 2.25 gives 2), the step up to ±1 for tiny inputs such as 1e-300, and
// the clamp: 1e10 / 4 = 2.5e9 exceeds the 32-bit maximum.
TEST(WheelForTest, Arithmetic) {
  struct Case {
    double dx, dy;
    Wheel want;
  } cases[] = {
      {0, 2, {-1, 0}},          {0, 10, {-2, 0}},
      {-3, 0, {0, -1}},         {0, -2, {1, 0}},
      {5, 0, {0, 1}},           {0, 0, {0, 0}},
      {9, -9, {2, 2}},          {0, 1e-300, {-1, 0}},
      {0, 1e300, {kI32Min, 0}}, {-kInf, kInf, {kI32Min, kI32Min}},
      {kNaN, kNaN, {0, 0}},     {1e10, 0, {0, kI32Max}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WheelFor(c.dx, c.dy), c.want) << "dx=" << c.dx << " dy=" << c.dy;
  }
}

// Vertical clicks come before horizontal ones, so {1, -2} must give 4, 7, 7 in that order.
TEST(WheelButtonsTest, DirectionsAndBound) {
  struct Case {
    Wheel wheel;
    std::vector<unsigned> want;
  } cases[] = {
      {{2, 0}, {4, 4}}, {{-3, 0}, {5, 5, 5}}, {{0, 1}, {6}},
      {{0, -1}, {7}},   {{1, -2}, {4, 7, 7}}, {{0, 0}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(WheelButtons(c.wheel), c.want);
  // INT32_MIN is the value whose magnitude overflows 32 bits; both axes must still stop at the
  // cap, giving 40 presses in all.
  std::vector<unsigned> huge = WheelButtons({kI32Min, kI32Max});
  ASSERT_EQ(huge.size(), 2u * kMaxWheelClicks);
  EXPECT_EQ(std::count(huge.begin(), huge.end(), 5u), kMaxWheelClicks);
  EXPECT_EQ(std::count(huge.begin(), huge.end(), 6u), kMaxWheelClicks);
}

// The rows depend on each other: each starts with the remainder its predecessors left, so
// inserting, removing or reordering one changes the later expectations.
TEST(WheelNotchesTest, DragsPressOneButtonPerNotchAndCarryTheRest) {
  // One sequence of phone drags through one accumulator, as the X11 sink sees them.
  WheelNotches notches;
  struct Case {
    double dx, dy;
    std::vector<unsigned> want;
  } drags[] = {
      {0, 10, {}},        // -2 px: far below a notch (was two notches)
      {0, 192, {5}},      // -48 px more make a notch down, nothing left over
      {0, 196, {}},       // -49 px carried
      {0, 4, {5}},        // the carried 49 px and 1 more make a notch
      {0, -8, {}},        // +2 px, carried the other way
      {0, -392, {4, 4}},  // +98 px: 100 px in all
      {196, 0, {}},       // +49 px horizontal carried apart from vertical
      {4, -2, {6}},       // ...and completed; vertical +1 px carried
      {-400, 0, {7, 7}},  // -100 px
      {0, -196, {4}},     // +49 px and the carried +1 px
      {0, 1e9, std::vector<unsigned>(kMaxWheelClicks, 5)},  // capped; the excess is not carried
      {0, 2, {}},     // -1 px: nothing left over from the capped drag
      {0, 196, {5}},  // -49 px, with the -1 px
  };
  for (const Case& c : drags) {
    // The capped row is -250,000,000 px, exactly 5,000,000 notches. Add returns them all and keeps
    // no remainder; WheelButtons then cuts them to 20.
    EXPECT_EQ(WheelButtons(notches.Add(WheelFor(c.dx, c.dy))), c.want)
        << "dx=" << c.dx << " dy=" << c.dy;
  }
}

TEST(WheelNotchesTest, ExtremesDoNotOverflow) {
  // The expected counts and remainders below are worked out for 50 px, so a changed notch size
  // stops the build here.
  static_assert(kWheelNotchPixels == 50);
  WheelNotches notches;
  // 2^31 - 1 = 42949672 notches + 47 px; -2^31 = -42949672 notches - 48 px.
  EXPECT_EQ(notches.Add({kI32Max, kI32Min}), (Wheel{42949672, -42949672}));
  // With the carry: 42949673 notches + 44 px; -42949673 notches - 46 px.
  EXPECT_EQ(notches.Add({kI32Max, kI32Min}), (Wheel{42949673, -42949673}));
  // The carries of 44 and -46 px reach exactly 50 and -50, which gives one notch each way and
  // leaves nothing.
  EXPECT_EQ(notches.Add({6, -4}), (Wheel{1, -1}));
  // One pixel short of a notch on both axes: any remainder left by the previous call in the same
  // direction would show up as a notch.
  EXPECT_EQ(notches.Add({49, -49}), (Wheel{0, 0}));
}

// The steps share one accumulator. In y, -0.6 twice makes -1.2, which moves -1 and keeps -0.2;
// adding 3.0 gives 2.8, which moves 2 and keeps 0.8. The clamped -32767 then lands on -32766.2,
// hence -32766. NaN adds nothing and does not spoil the carry.
TEST(PixelAccumulatorTest, CarriesFractionsAndClamps) {
  PixelAccumulator acc;
  using Step = PixelAccumulator::Step;
  struct Case {
    double dx, dy;
    Step want;
  } steps[] = {
      {0.4, -0.6, {0, 0}},  {0.4, -0.6, {0, -1}},           {0.4, 0.0, {1, 0}}, {2.5, 3.0, {2, 2}},
      {0.5, 0.0, {1, 0}},   {1e12, -kInf, {32767, -32766}},  // 0.2 and 0.8 were still carried
      {kNaN, kNaN, {0, 0}},
  };
  for (const Case& c : steps) EXPECT_EQ(acc.Add(c.dx, c.dy), c.want) << c.dx << "," << c.dy;
}

// Requests of 0, -3 and NaN must fall back to the controller's factor, while 0.01 is small but
// positive and is used as it is.
TEST(ControllerTest, ScalesBySensitivity) {
  struct Case {
    double controller, request;
    double want_factor;
  } cases[] = {{1.0, 0, 1.0}, {1.0, 2.5, 2.5},  {1.0, -3, 1.0},
               {3.0, 0, 3.0}, {3.0, kNaN, 3.0}, {1.0, 0.01, 0.01}};
  for (const Case& c : cases) {
    auto rec = std::make_shared<RecordingInjector>();
    Controller controller(rec, c.controller);
    ASSERT_FALSE(controller.Move(4, -8, c.request));
    ASSERT_FALSE(controller.Scroll(2, 6, c.request));
    // Formed with the same multiplications as in Controller, so exact comparison of the doubles
    // holds even for 0.01.
    std::vector<Gesture> want = {{"move", 4 * c.want_factor, -8 * c.want_factor},
                                 {"scroll", 2 * c.want_factor, 6 * c.want_factor}};
    EXPECT_EQ(rec->gestures(), want) << c.controller << " " << c.request;
  }
}

// The match is exact and case-sensitive: "Right" and "middle" both end up as the left button.
TEST(ControllerTest, ChoosesButtons) {
  struct Case {
    const char* button;
    bool twice;
    const char* want;
  } cases[] = {{"left", false, "left_click"},       {"right", false, "right_click"},
               {"left", true, "left_double_click"}, {"right", true, "right_double_click"},
               {"Right", false, "left_click"},      {"middle", true, "left_double_click"}};
  for (const Case& c : cases) {
    auto rec = std::make_shared<RecordingInjector>();
    Controller controller(rec);
    ASSERT_FALSE(c.twice ? controller.DoubleClick(c.button) : controller.Click(c.button));
    // Fatal on purpose, since the next line indexes element 0.
    ASSERT_EQ(rec->gestures().size(), 1u);
    EXPECT_EQ(rec->gestures()[0].name, c.want) << c.button;
  }
}

class EventInjectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Must be declared after sink_ and clock_: members are initialised in declaration order and this
  // one copies both pointers. GoogleTest builds a new fixture for each test, so no throttle state
  // leaks between tests.
  EventInjector injector_{sink_, clock_};
};

// On a timeline from the first move, calls come at 0, 0.5, 2, 2.999 and 3 ms. Those at 0.5 and
// 2.999 ms are dropped, each being under 1 ms after the last posted move.
TEST_F(EventInjectorTest, MovesLessThanOneMillisecondApartAreDropped) {
  using std::chrono::microseconds;
  ASSERT_FALSE(injector_.Move(1, 1));
  clock_->Advance(microseconds(500));
  ASSERT_FALSE(injector_.Move(2, 2));  // dropped, not merged
  clock_->Advance(microseconds(1500));
  ASSERT_FALSE(injector_.Move(3, 3));  // 2 ms after the first posted one
  clock_->Advance(microseconds(999));
  ASSERT_FALSE(injector_.Move(4, 4));
  clock_->Advance(microseconds(1));
  // Exactly 1 ms after the move at 2 ms, which is enough because the throttle compares with
  // less-than. It also shows that the dropped move did not restart the interval.
  ASSERT_FALSE(injector_.Move(5, 5));
  std::vector<RecordingSink::Moved> want = {{1, 1}, {3, 3}, {5, 5}};
  EXPECT_EQ(sink_->moves(), want);
}

// The clock is not advanced between the two moves, so the second can only reach the sink if the
// failed one left the interval unstarted.
TEST_F(EventInjectorTest, FailedMoveDoesNotStartTheInterval) {
  sink_->FailWith(Error("no X display: DISPLAY is not set"));
  EXPECT_EQ(injector_.Move(1, 1).message(), "no X display: DISPLAY is not set");
  // An empty Error switches the injected failure off.
  sink_->FailWith(Error());
  ASSERT_FALSE(injector_.Move(2, 2));
  std::vector<RecordingSink::Moved> want = {{2, 2}};
  EXPECT_EQ(sink_->moves(), want);
}

TEST_F(EventInjectorTest, MovesAreClampedBeforeTheSink) {
  ASSERT_FALSE(injector_.Move(1e12, -kInf));
  // Needed to get past the throttle; without it the second move would be dropped and never reach
  // the sink.
  clock_->Advance(std::chrono::milliseconds(2));
  ASSERT_FALSE(injector_.Move(kNaN, 0.25));
  // The fraction 0.25 arrives unrounded: EventInjector clamps moves but leaves whole-pixel
  // handling to the sink.
  std::vector<RecordingSink::Moved> want = {{kMaxMove, -kMaxMove}, {0, 0.25}};
  EXPECT_EQ(sink_->moves(), want);
}

// Both small scrolls truncate to 0 (-2 / 4 and -3 / 4) and are raised to -1; the all-zero scroll
// in between must not reach the sink.
TEST_F(EventInjectorTest, ScrollPostsWheelValuesOrNothing) {
  ASSERT_FALSE(injector_.Scroll(0, 2));
  ASSERT_FALSE(injector_.Scroll(0, 0));
  ASSERT_FALSE(injector_.Scroll(-3, 0));
  std::vector<Wheel> want = {{-1, 0}, {0, -1}};
  EXPECT_EQ(sink_->scrolls(), want);
}

TEST_F(EventInjectorTest, ClickSequences) {
  ASSERT_FALSE(injector_.LeftClick());
  ASSERT_FALSE(injector_.RightDoubleClick());
  // The double click's four events all carry state 2, while the single click's pair carries 1.
  std::vector<ButtonEvent> want = {{0, true, 1},  {0, false, 1}, {1, true, 2},
                                   {1, false, 2}, {1, true, 2},  {1, false, 2}};
  EXPECT_EQ(sink_->buttons(), want);
}

TEST(X11SinkTest, MissingDisplayIsAClearError) {
  padwire::testing::ScopedEnv no_display("DISPLAY", nullptr);
  // Creating the sink succeeds; the error comes from the first post, when the display is opened.
  // It must be reported even though 1 px is far below a wheel notch.
  EXPECT_EQ(NewX11Sink()->PostScroll(1, 0).message(), "no X display: DISPLAY is not set");
}

}  // namespace
}  // namespace padwire::core::native::pointer
