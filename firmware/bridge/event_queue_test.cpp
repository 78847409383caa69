/*
 * Checks the coalescing, overflow and waiting rules of EventQueue by feeding numbered events
 * through Put and reading them back through Drain as "type/device/seq" strings, so one vector
 * comparison covers content and order together. "incompatible" serves as the non-lifecycle type.
 * Overflow tests also read the queue's log lines through StderrCapture. Tests that expect a
 * dropped event use a zero room wait so that a full queue gives up at once, while the waiting test
 * uses an hour and a second thread.
 */
#include "firmware/bridge/event_queue.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/base/wait_until.h"
#include "firmware/bridge/log_capture_test_util.h"

namespace padwire::bridge {
namespace {

struct Ev {
  std::string type;
  std::string device;
  int seq = 0;
};

using Queue = EventQueue<Ev>;

void Put(Queue& q, const std::string& type, const std::string& device, int seq) {
  q.Enqueue(type, device, Ev{type, device, seq});
}

// Poll without a timeout returns nullopt as soon as the queue is empty, which ends the loop; an
// event that arrives later is not waited for.
std::vector<std::string> Drain(Queue& q) {
  std::vector<std::string> out;
  while (auto ev = q.Poll()) {
    out.push_back(ev->type + "/" + ev->device + "/" + std::to_string(ev->seq));
  }
  return out;
}

TEST(EventQueueTest, LifecycleEventsCoalescePerTypeAndDevice) {
  struct Case {
    const char* name;
    std::vector<Ev> in;
    std::vector<std::string> want;
  };
  // In the first case the queue holds pending/a/1, incompatible/x/2 and pending/b/3 when
  // pending/a/4 comes; the old pending/a is erased and the new one appended, so it ends up last
  // instead of taking over the first place.
  const Case cases[] = {
      {"same type and device keeps only the latest, at the end",
       {{"pending", "a", 1}, {"incompatible", "x", 2}, {"pending", "b", 3}, {"pending", "a", 4}},
       {"incompatible/x/2", "pending/b/3", "pending/a/4"}},
      {"other type of the same device is kept",
       {{"pending", "a", 1}, {"connected", "a", 2}},
       {"pending/a/1", "connected/a/2"}},
      {"incompatible events never coalesce",
       {{"incompatible", "a", 1}, {"incompatible", "a", 2}},
       {"incompatible/a/1", "incompatible/a/2"}},
      {"every lifecycle type coalesces",
       {{"rejected", "a", 1}, {"disconnected", "a", 2}, {"rejected", "a", 3},
        {"disconnected", "a", 4}},
       {"rejected/a/3", "disconnected/a/4"}},
  };
  for (const auto& c : cases) {
    Queue q;
    for (const auto& ev : c.in) Put(q, ev.type, ev.device, ev.seq);
    EXPECT_EQ(Drain(q), c.want) << c.name;
  }
}

TEST(EventQueueTest, FullQueueDropsFurtherNonLifecycleEventWithLogLine) {
  Queue q;
  // Fills the queue to its default capacity of 128, so the next event finds no room.
  for (int i = 0; i < 128; ++i) Put(q, "incompatible", "d" + std::to_string(i), i);
  testutil::StderrCapture capture;
  Put(q, "incompatible", "late", 999);
  std::string log = capture.Text();
  EXPECT_NE(log.find("[bridge] event queue full, dropping non-lifecycle event"),
            std::string::npos);
  auto events = Drain(q);
  ASSERT_EQ(events.size(), 128u);
  EXPECT_EQ(events.front(), "incompatible/d0/0");
  EXPECT_EQ(events.back(), "incompatible/d127/127");
}

TEST(EventQueueTest, ARunOfDropsIsLoggedOnceThenCounted) {
  Queue q(2);
  Put(q, "incompatible", "a", 1);
  Put(q, "incompatible", "b", 2);
  testutil::StderrCapture capture;
  // The first of these 50 drops logs the "full" line and the other 49 only raise the counter.
  // Draining does not report the count; that happens when the next non-lifecycle event, "c", is
  // accepted.
  for (int i = 0; i < 50; ++i) Put(q, "incompatible", "flood", i);
  Drain(q);
  Put(q, "incompatible", "c", 3);
  std::string log = capture.Text();
  size_t first = log.find("event queue full, dropping non-lifecycle event");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("event queue full", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("event queue has room again; 50 non-lifecycle events were dropped"),
            std::string::npos)
      << log;
}

TEST(EventQueueTest, LifecycleEventNeverHangsOnAFullQueueAndDropsOldestNonLifecycle) {
  // Nobody polls: the wait for room must end and the oldest non-lifecycle event go.
  Queue q(4, std::chrono::milliseconds(0));
  Put(q, "pending", "a", 1);
  Put(q, "incompatible", "x", 2);
  Put(q, "incompatible", "y", 3);
  Put(q, "connected", "b", 4);
  testutil::StderrCapture capture;
  // The queue is full with four events, and "c" matches none of them. The victim is x, the first
  // non-lifecycle entry, although pending/a is older.
  Put(q, "disconnected", "c", 5);
  std::string log = capture.Text();
  EXPECT_NE(log.find("event queue full, dropping oldest incompatible event for x"),
            std::string::npos)
      << log;
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"pending/a/1", "incompatible/y/3",
                                                  "connected/b/4", "disconnected/c/5"}));
}

TEST(EventQueueTest, QueueOfOnlyLifecycleEventsGivesUpTheOldest) {
  Queue q(2, std::chrono::milliseconds(0));
  Put(q, "pending", "a", 1);
  Put(q, "pending", "b", 2);
  testutil::StderrCapture capture;
  // With no non-lifecycle entry to choose, the victim stays at the front of the queue, which is
  // pending/a/1.
  Put(q, "pending", "c", 3);
  EXPECT_NE(capture.Text().find("dropping oldest pending event for a"), std::string::npos);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"pending/b/2", "pending/c/3"}));
}

TEST(EventQueueTest, CoalescingInAFullQueueMakesItsOwnRoom) {
  Queue q(3, std::chrono::milliseconds(0));
  Put(q, "pending", "a", 1);
  Put(q, "incompatible", "x", 2);
  Put(q, "incompatible", "y", 3);
  testutil::StderrCapture capture;
  // The old pending/a is erased before the capacity check, so the queue falls from 3 to 2 entries
  // and nothing has to be dropped.
  Put(q, "pending", "a", 4);
  EXPECT_EQ(capture.Text().find("dropping"), std::string::npos);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"incompatible/x/2", "incompatible/y/3",
                                                  "pending/a/4"}));
}

TEST(EventQueueTest, LifecycleEventWaitsForAPollerInsteadOfDropping) {
  // The wait outlasts any test: only the poll below can end it.
  Queue q(2, std::chrono::hours(1));
  Put(q, "incompatible", "x", 1);
  Put(q, "incompatible", "y", 2);
  std::thread producer([&] { Put(q, "pending", "a", 3); });
  // The waiter count is raised under the queue's mutex, which is released only by the wait itself,
  // so seeing 1 here means the producer is really waiting.
  EXPECT_TRUE(testutil::WaitUntil([&] { return q.RoomWaiters() == 1; }));
  auto first = q.Poll();
  producer.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->device, "x");
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"incompatible/y/2", "pending/a/3"}));
}

TEST(EventQueueTest, PollOfAnEmptyQueue) {
  Queue q;
  EXPECT_FALSE(q.Poll().has_value());
  EXPECT_FALSE(q.Poll(std::chrono::milliseconds(-5)).has_value());
  EXPECT_FALSE(q.Poll(std::chrono::milliseconds(1)).has_value());
  std::thread producer([&] { Put(q, "pending", "a", 1); });
  // The producer may run before or after this call starts; the event is returned either way, and
  // the long timeout only bounds a failure.
  auto ev = q.Poll(std::chrono::seconds(30));
  producer.join();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->device, "a");
}

}  // namespace
}  // namespace padwire::bridge
