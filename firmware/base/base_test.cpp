/*
 * Tests the base helpers: error chaining, results, deadlines, the bounded queue, file access, JSON
 * parsing and hex encoding. An Error converts to true when it holds a failure, so ASSERT_FALSE
 * around a call means that it succeeded. The file tests share a fixture that gives each process
 * its own folder and clears the global rename hook afterwards. The queue test uses real threads
 * and waits for them to block before it goes on.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/base/atomic_file.h"
#include "firmware/base/bounded_queue.h"
#include "firmware/base/deadline.h"
#include "firmware/base/error.h"
#include "firmware/base/hex.h"
#include "firmware/base/json.h"
#include "firmware/base/wait_until.h"

namespace padwire {
namespace {

using namespace std::chrono_literals;

// Is() matches the text of one layer at a time, so the joined message is not a match. Wrapping an
// empty Error must stay empty, or success would turn into failure.
TEST(ErrorTest, WrapChainsTextAndKeepsCause) {
  Error inner("no such file");
  Error outer = Error::Wrap("host identity", inner);
  EXPECT_EQ(outer.message(), "host identity: no such file");
  EXPECT_TRUE(outer.Is("no such file"));
  EXPECT_TRUE(outer.Is("host identity"));
  EXPECT_FALSE(outer.Is("host identity: no such file"));
  EXPECT_EQ(outer.cause().message(), "no such file");
  EXPECT_FALSE(Error::Wrap("ctx", Error()));
  EXPECT_EQ(Error::Format("unknown plugin: %s", "x").message(), "unknown plugin: x");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad(Error("boom"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
}

TEST(DeadlineTest, ChildIsCancelledWithParentAndEndsNoLaterThanIt) {
  Deadline parent = Deadline::After(50ms);
  Deadline child = parent.Within(10s);
  // The child asks for 10 s but is cut to the parent's 50 ms, so both end at the same instant.
  EXPECT_EQ(child.When(), parent.When());
  parent.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_FALSE(child.SleepFor(1h));  // returns at once
}

TEST(DeadlineTest, ExpiryEndsSleep) {
  Deadline d = Deadline::After(20ms);
  // False means that the sleep was cut short: the deadline ends after 20 ms, long before the hour.
  // The 1 ms sleep below runs its full length and gives true.
  EXPECT_FALSE(d.SleepFor(1h));
  EXPECT_EQ(d.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(Deadline::Never().SleepFor(1ms));
}

TEST(DeadlineTest, CancelWatchWakesOnceWhileItLivesOnly) {
  Deadline parent;
  Deadline child = parent.Within(10s);
  int woken = 0;
  {
    // This watch is destroyed at the closing brace, before any cancel, so its callback must not
    // add to the count.
    Deadline::CancelWatch dropped = child.OnCancel([&] { ++woken; });
  }
  Deadline::CancelWatch watch = child.OnCancel([&] { ++woken; });
  parent.Cancel();  // reaches the child's watch through the parent
  // The child was already cancelled through its parent; a second cancel must not run the callback
  // again, so woken stays at 1.
  child.Cancel();
  EXPECT_EQ(woken, 1);
  // Watching a cancelled deadline wakes at once.
  Deadline::CancelWatch late = child.OnCancel([&] { ++woken; });
  EXPECT_EQ(woken, 2);
}

TEST(BoundedQueueTest, TimedPushFailsWhenFullAndCloseWakesWaiters) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.PushFor(3, 5ms));
  EXPECT_EQ(q.TryPop(), 1);
  // Popping 1 made room for 3, so the queue holds 2 and 3 and is full again, which is what makes
  // the pushes below block.
  EXPECT_TRUE(q.TryPush(3));
  // Every kind of waiter is asleep in the queue before it is closed: pushes on the full
  // queue, pops on an empty one, with and without a time limit.
  BoundedQueue<int> empty(1);
  std::vector<std::thread> waiters;
  waiters.emplace_back([&] { EXPECT_FALSE(q.Push(4)); });
  waiters.emplace_back([&] { EXPECT_FALSE(q.PushFor(5, 1h)); });
  waiters.emplace_back([&] { EXPECT_EQ(empty.Pop(), std::nullopt); });
  waiters.emplace_back([&] { EXPECT_EQ(empty.PopFor(1h), std::nullopt); });
  // Closing before the threads are asleep would let them return without ever being woken, and the
  // test would pass without checking the wake-up.
  EXPECT_TRUE(testutil::WaitUntil([&] { return q.Waiters() == 2 && empty.Waiters() == 2; }));
  q.Close();
  empty.Close();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(q.Waiters(), 0u);
  // Closing refuses new items but keeps queued ones: 2 and 3 still come out, the refused 4 and 5
  // do not, and then Pop reports the end.
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

// SetUp only clears leftovers and does not create the folder, so each test calls MakeDirs first.
// The process id in the name keeps parallel test runs apart.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("atomic_file_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    // The hook is global; left in place, it would make renames in later tests fail too.
    testing::SetRenameHook(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

// Covers both a new target and an existing one: the second write must replace "one" completely.
// Masking with 0777 removes the file type bits before the modes are compared.
TEST_F(AtomicFileTest, WritesWithPrivateModesAndReplacesTarget) {
  ASSERT_FALSE(MakeDirs((dir_ / "a/b").string()));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string target = (dir_ / "a/b/f.json").string();
  ASSERT_FALSE(WriteFileAtomic(target, "one"));
  ASSERT_FALSE(WriteFileAtomic(target, "two"));
  EXPECT_EQ(*ReadFile(target), "two");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
}

TEST_F(AtomicFileTest, FailedRenameKeepsOldContentAndRemovesTemporary) {
  ASSERT_FALSE(MakeDirs(dir_.string()));
  std::string target = (dir_ / "f.json").string();
  ASSERT_FALSE(WriteFileAtomic(target, "old"));
  // Imitates a failing rename(2), which returns -1 and sets errno. By then the temporary file is
  // fully written, so this tests the last point at which a write can fail.
  testing::SetRenameHook([](const char*, const char*) {
    errno = EIO;
    return -1;
  });
  Error err = WriteFileAtomic(target, "new");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("rename"), std::string::npos);
  EXPECT_EQ(*ReadFile(target), "old");
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
}

TEST_F(AtomicFileTest, RefusesSymlinkedTemporaryAndFollowingReads) {
  ASSERT_FALSE(MakeDirs(dir_.string()));
  std::string target = (dir_ / "f.json").string();
  std::string elsewhere = (dir_ / "elsewhere").string();
  ASSERT_FALSE(WriteFileAtomic(elsewhere, "keep"));
  // Puts a link where the temporary file would go. If open followed it, "elsewhere" would be
  // truncated and overwritten with "new".
  std::filesystem::create_symlink(elsewhere, target + ".tmp");
  EXPECT_TRUE(WriteFileAtomic(target, "new"));
  EXPECT_EQ(*ReadFile(elsewhere), "keep");
  // The failed open does not remove the link, so the test does it before placing a link at the
  // target itself.
  std::filesystem::remove(target + ".tmp");
  std::filesystem::create_symlink(elsewhere, target);
  // The limit of 1024 is far above the 4 bytes of "keep", so only the link can cause this refusal.
  EXPECT_FALSE(ReadFile(target, 1024, /*no_follow=*/true).ok());
  EXPECT_FALSE(ReadFile(elsewhere, 2).ok());  // larger than the limit
}

TEST_F(AtomicFileTest, ReadIfExistsTellsMissingFromUnreadable) {
  ASSERT_FALSE(MakeDirs(dir_.string()));
  Result<std::optional<std::string>> missing = ReadFileIfExists((dir_ / "none").string());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  std::string target = (dir_ / "f.json").string();
  ASSERT_FALSE(WriteFileAtomic(target, "data"));
  Result<std::optional<std::string>> present = ReadFileIfExists(target);
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(present->value_or(""), "data");
  // A folder passes the existence check and is then refused as not a regular file, so the caller
  // gets an error, not an empty optional.
  EXPECT_FALSE(ReadFileIfExists(dir_.string()).ok()) << "a folder is not an empty file";
}

}  // namespace
}  // namespace padwire

namespace padwire {
namespace {

// The cases fix the edge of the depth limit: kMaxJsonDepth + 1 open brackets parse and one more is
// refused. Brackets inside a string do not count, even after an escaped quote, but they do after
// an escaped backslash, because the next quote then closes the string. A syntax error ahead of the
// deep part is reported as a syntax error.
TEST(ParseJsonTest, RefusesDeepNestingAndReportsSyntaxErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty when it parses
  };
  const std::string deep(kMaxJsonDepth + 2, '[');
  const std::string ok_depth = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const Case cases[] = {
      {R"({"a":[1,{"b":null}]})", ""},
      {ok_depth, ""},
      {deep + std::string(kMaxJsonDepth + 2, ']'), "json nested too deeply"},
      {std::string(1 << 20, '['), "json nested too deeply"},
      {"{", "invalid json: "},
      {"", "invalid json: "},
      // The quick depth count and the reader must agree on where strings end.
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), ""},
      {"[\"" + deep + "\"]", ""},
      {"[\"\\\"" + deep + "\"]", ""},
      {"[\"\\\\\"," + deep, "json nested too deeply"},
      {"{x" + deep, "invalid json: "},
  };
  for (const auto& c : cases) {
    auto got = ParseJson(c.text);
    if (c.error.empty()) {
      // Only the first 40 characters are printed, since one input is a mebibyte of brackets.
      EXPECT_TRUE(got.ok()) << c.text.substr(0, 40) << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.text.substr(0, 40);
      // rfind with position 0 can match only at the start, so this checks the prefix and leaves
      // the parser's own wording free.
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
    }
  }
}

TEST(ParseJsonTest, OrDiscardedTakesTheDiscardedPathForEveryFailure) {
  EXPECT_TRUE(ParseJsonOrDiscarded(std::string(1 << 16, '[')).is_discarded());
  EXPECT_TRUE(ParseJsonOrDiscarded("{").is_discarded());
  // The ordered type must keep "b" before "a"; plain nlohmann::json would sort the keys.
  auto ordered = ParseJsonOrDiscarded<nlohmann::ordered_json>(R"({"b":1,"a":2})");
  EXPECT_EQ(ordered.dump(), R"({"b":1,"a":2})");
}

TEST(HexEncodeTest, EncodesEveryByteAsTwoLowerCaseDigits) {
  // 0x00 and 0x0f show that leading zeros are kept, while 0xa5 and 0xff show lower-case letters.
  const uint8_t bytes[] = {0x00, 0x0f, 0x10, 0xa5, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000f10a5ff");
  EXPECT_EQ(HexEncode({}), "");
}

}  // namespace
}  // namespace padwire
