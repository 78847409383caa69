// The accessibility check against a real X server: granted with an X display that has
// XTEST, denied without one.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/ui/permission_service.h"
#include "firmware/base/test_services.h"

namespace kavora {
namespace {

TEST(PermissionX11ServiceTest, AccessibilityFollowsTheXDisplay) {
  PADWIRE_REQUIRE_SERVICE("X");
  const PermissionService::Platform platform = LinuxPermissionPlatform();
  EXPECT_TRUE(platform.accessibility_granted());

  const std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  EXPECT_FALSE(platform.accessibility_granted());
  setenv("DISPLAY", ":9999", 1);  // no such server
  EXPECT_FALSE(platform.accessibility_granted());
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(platform.accessibility_granted());
}

}  // namespace
}  // namespace kavora
