#include "firmware/core/native/apps/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace padwire::core::native::apps {
namespace {

TEST(RunChildTest, OutcomesOfACommand) {
  struct Case {
    std::vector<std::string> argv;
    std::string want_error;
    std::string want_output;
  } cases[] = {
      {{"printf", "a b\\n"}, "", "a b\n"},
      {{"sh", "-c", "exit 7"}, "exit status 7", ""},
      {{"sh", "-c", "kill -9 $$"}, "signal: 9", ""},
      {{"/nonexistent/tool"}, "start /nonexistent/tool: No such file or directory", ""},
      {{}, "no command to run", ""},
      // A child never reads stdin, and its input is /dev/null, so this ends at once.
      {{"cat"}, "", ""},
  };
  for (const Case& c : cases) {
    ChildOptions o;
    o.capture_stdout = true;
    Result<ChildResult> r = RunChild(c.argv, Deadline::After(std::chrono::seconds(20)), o);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.want_error);
    if (r.ok()) {
      EXPECT_EQ(r->output, c.want_output);
    }
  }
}

TEST(RunChildTest, OutputIsBounded) {
  ChildOptions o;
  o.capture_stdout = true;
  o.max_output = 10;
  Result<ChildResult> r = RunChild({"sh", "-c", "head -c 100000 /dev/zero"},
                                   Deadline::After(std::chrono::seconds(20)), o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->output.size(), 10u);
}

TEST(RunChildTest, DeadlineKillsTheGroup) {
  // The background sleep keeps the output pipe open after its parent is gone; only
  // killing the whole group ends it.
  ChildOptions o;
  o.capture_stdout = true;
  Result<ChildResult> r = RunChild({"sh", "-c", "sleep 60 & echo $! ; wait"},
                                   Deadline::After(std::chrono::milliseconds(300)), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

TEST(RunChildTest, IgnoredSigpipeIsNotInherited) {
  signal(SIGPIPE, SIG_IGN);
  ChildOptions o;
  o.capture_stdout = true;
  // With SIGPIPE ignored, yes would spin on EPIPE until the deadline.
  Result<ChildResult> r =
      RunChild({"sh", "-c", "yes | head -c 3"}, Deadline::After(std::chrono::seconds(20)), o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->output, "y\ny");
}

}  // namespace
}  // namespace padwire::core::native::apps
