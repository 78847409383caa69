// For tests labelled `service`: scripts/test-services starts Xvfb, Avahi (on a private
// D-Bus system bus) and PulseAudio and exports PADWIRE_SERVICE_X / _AVAHI / _PULSE=1
// with DISPLAY, DBUS_SYSTEM_BUS_ADDRESS and PULSE_SERVER. Without them a test is
// skipped loudly, except under CI=true, where a missing service is a failure; so is
// anything else a test needs from the machine (PADWIRE_UNAVAILABLE).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/base/loopback_port.h"

namespace padwire::testing {

inline bool ServiceAvailable(const char* name) {
  char var[64];
  std::snprintf(var, sizeof var, "PADWIRE_SERVICE_%s", name);
  const char* v = std::getenv(var);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

inline bool RunningUnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Whether a program of this name is found on PATH, as a shell would look for it.
inline bool ToolInstalled(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string dirs = path;
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace padwire::testing

// Use in a TEST body or SetUp when something the test needs from this machine is not
// there: skips loudly, and fails under CI=true, whose machine must provide it.
#define PADWIRE_UNAVAILABLE(what)                      \
  do {                                                 \
    if (::padwire::testing::RunningUnderCI()) {        \
      FAIL() << what;                                  \
    }                                                  \
    GTEST_SKIP() << "*** SKIPPED: " << what << " ***"; \
  } while (0)

// Use at the top of a TEST body: PADWIRE_REQUIRE_SERVICE("X"), ("AVAHI"), ("PULSE").
#define PADWIRE_REQUIRE_SERVICE(name)                                                         \
  do {                                                                                        \
    if (!::padwire::testing::ServiceAvailable(name)) {                                        \
      PADWIRE_UNAVAILABLE("test service " << name                                             \
                                          << " is not running; start scripts/test-services"); \
    }                                                                                         \
  } while (0)

// Use at the top of a TEST body or SetUp: PADWIRE_REQUIRE_TOOL("xdotool") skips the test
// when the program is not installed, and fails it under CI=true, whose machine has it.
#define PADWIRE_REQUIRE_TOOL(name)                      \
  do {                                                  \
    if (!::padwire::testing::ToolInstalled(name)) {     \
      PADWIRE_UNAVAILABLE(name << " is not installed"); \
    }                                                   \
  } while (0)
