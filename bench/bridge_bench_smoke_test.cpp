// The bridge benchmark's harness end to end with a tiny call count: every figure is
// produced and the JSON is complete. No timing is checked.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "firmware/base/atomic_file.h"

extern char** environ;

namespace padwire::bench {
namespace {

TEST(BridgeBenchSmokeTest, QuickRunWritesEveryFigure) {
  // The process id in the name keeps overlapping runs on one machine from writing the same file.
  const std::string out = (std::filesystem::temp_directory_path() /
                           ("bridge_bench_smoke_" + std::to_string(getpid()) + ".json"))
                              .string();
  std::vector<std::string> argv = {BRIDGE_BENCH_HOST, "--calls", "300", "--repeats", "2",
                                   "--no-xtest",      "--json",  out};
  // The pointers reach into the strings of argv, so those must stay alive and unchanged until
  // posix_spawn returns; the null marks the end of the list.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  Result<std::string> text = ReadFile(out, 1 << 20);
  // Removed before the read is checked, so a failed read leaves no file behind.
  std::filesystem::remove(out);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // With exceptions off, a parse error gives a discarded value, which the next line turns into a
  // test failure.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  for (const char* key :
       {"machine", "start_stop", "pairing", "idle_cpu", "move_round_trip", "floor",
        "bridge_over_floor", "plugin_round_trip", "memory", "unacknowledged"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
  EXPECT_EQ(doc["move_round_trip"]["calls"], 300);
  EXPECT_EQ(doc["floor"]["calls"], 300);
  // The host derives this count itself: 300 / 10 = 30, raised to its lower limit of 200.
  EXPECT_GT(doc["plugin_round_trip"]["calls"].get<int>(), 0);
  EXPECT_FALSE(doc["unacknowledged"]["steps"].empty());
  EXPECT_TRUE(doc["xtest_move_round_trip"].is_null());
}

}  // namespace
}  // namespace padwire::bench
