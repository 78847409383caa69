// tests/tsan-suppressions.txt leaves our own races reported: each probe case is a race of
// our code whose report passes through a library the file suppresses reports of (its
// stack holds a frame of that library), the shape a module-wide entry would hide.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ostream>
#include <string>

#include "firmware/base/deadline.h"
#include "firmware/core/native/apps/child_process.h"

namespace {

struct ProbeCase {
  const char* mode;
  const char* report;   // the report's title
  const char* library;  // a frame of the library the race passes through
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.mode; }

class SuppressionsTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(SuppressionsTest, OwnRaceThroughTheLibraryIsReported) {
  const ProbeCase& c = GetParam();
  // The report on the probe's standard output; the probe's exit status stays 0 so that
  // the output is kept.
  std::string options = std::string("suppressions=") + PADWIRE_TSAN_SUPPRESSIONS +
                        ":second_deadlock_stack=1:log_path=stdout:exitcode=0";
  ASSERT_EQ(setenv("TSAN_OPTIONS", options.c_str(), 1), 0);
  padwire::core::native::apps::ChildOptions capture;
  capture.capture_stdout = true;
  auto run = padwire::core::native::apps::RunChild(
      {PADWIRE_TSAN_PROBE, c.mode}, padwire::Deadline::After(std::chrono::seconds(60)), capture);
  ASSERT_TRUE(run.ok()) << run.error().message();
  const std::string& out = run->output;
  size_t report = out.find(std::string("WARNING: ThreadSanitizer: ") + c.report);
  ASSERT_NE(report, std::string::npos)
      << "our race was not reported (the suppressions hide it); the probe printed:\n" << out;
  EXPECT_NE(out.find(c.library, report), std::string::npos)
      << "no report through " << c.library
      << ": the race there is hidden, or the probe no longer passes through it:\n" << out;
}

INSTANTIATE_TEST_SUITE_P(
    Probes, SuppressionsTest,
    ::testing::Values(
        // Our two mutexes in inverted order, once inside a callback libdbus calls.
        ProbeCase{"dbus", "lock-order-inversion", "libdbus-1.so"},
        // Our buffer written on one thread, read by libpulse's common library on another.
        ProbeCase{"pulse", "data race", "libpulsecommon"}),
    [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
