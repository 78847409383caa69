// The environment every test process of the app runs in, set up first thing in its main:
// a private HOME and XDG folders, no QML disk cache, and the marketplace on a loopback
// address that nothing answers, so that a window opened by a test never reaches the
// public site. A test that needs a catalogue points KAVORA_SITE_URL at its own loopback
// server.
#pragma once

#include "firmware/base/test_process_home.h"

namespace kavora::testing {

// Refused at once: nothing listens on the discard port of the loopback interface.
inline constexpr char kTestSiteUrl[] = "http://127.0.0.1:9";

class TestEnvironment {
 public:
  // Aborts the process when the marketplace origin the app would use (the build setting
  // comes before the environment) is not a loopback address.
  TestEnvironment();

 private:
  padwire::testing::TestProcessHome home_;
};

}  // namespace kavora::testing
