// For tests labelled `service`: scripts/test-services starts Xvfb, Avahi (on a private
// D-Bus system bus) and PulseAudio and exports PADWIRE_SERVICE_X / _AVAHI / _PULSE=1
// with DISPLAY, DBUS_SYSTEM_BUS_ADDRESS and PULSE_SERVER. Without them a test is
// skipped loudly, except under CI=true, where a missing service is a failure.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// A UDP port on 127.0.0.1 that was free a moment ago (0 when none could be had), for a
// server started in another process.
inline int FreeLoopbackUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace padwire::testing

// Use at the top of a TEST body: PADWIRE_REQUIRE_SERVICE("X"), ("AVAHI"), ("PULSE").
#define PADWIRE_REQUIRE_SERVICE(name)                                                   \
  do {                                                                                  \
    if (!::padwire::testing::ServiceAvailable(name)) {                                  \
      if (::padwire::testing::RunningUnderCI()) {                                       \
        FAIL() << "test service " << name << " is not running (scripts/test-services)"; \
      }                                                                                 \
      GTEST_SKIP() << "*** SKIPPED: test service " << name                              \
                   << " is not running; start scripts/test-services ***";               \
    }                                                                                   \
  } while (0)
