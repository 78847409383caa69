#include "firmware/core/native/apps/child_process.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "firmware/base/wait_until.h"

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

bool GoneOrZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The background sleep keeps the output pipe open after its parent is gone; only
// killing the whole group ends it. The run ends once the sleep has surely started.
TEST(RunChildTest, DeadlineKillsTheGroup) {
  const std::filesystem::path pid_file =
      std::filesystem::temp_directory_path() / ("run_child_group_" + std::to_string(getpid()));
  const std::string pid_path = pid_file.string();
  std::filesystem::remove(pid_file);
  Deadline ctx = Deadline::After(std::chrono::hours(1));
  std::thread canceller([&] {
    // The file appears by rename, so its number is whole once it exists.
    testutil::WaitUntil([&] { return std::filesystem::exists(pid_file); });
    ctx.Cancel();
  });
  ChildOptions o;
  o.capture_stdout = true;
  const std::string script =
      "sleep 60 & echo $! >" + pid_path + ".tmp && mv " + pid_path + ".tmp " + pid_path + "; wait";
  Result<ChildResult> r = RunChild({"sh", "-c", script}, ctx, o);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  std::ifstream in(pid_file);
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper);
  EXPECT_TRUE(testutil::WaitUntil([&] { return GoneOrZombie(sleeper); }))
      << "the background sleep outlived the run";
  std::filesystem::remove(pid_file);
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
