#include <gtest/gtest.h>

#include "app/settings/host_permission.h"
#include "firmware/base/test_services.h"

namespace kavora {
namespace {

// The real probe against the test X server, and without any display at all.
TEST(XTestInputAccessProbe, GrantedWithXtestDeniedWithoutDisplay) {
  PADWIRE_REQUIRE_SERVICE("X");
  PermissionService service(std::make_shared<XTestInputAccessProbe>());
  MethodChannelOsPermissionChannel channel(service.handler());
  EXPECT_EQ(*channel.check("accessibility"), PermissionStatus::granted);

  const QByteArray display = qgetenv("DISPLAY");
  qunsetenv("DISPLAY");
  padwire::Result<PermissionStatus> without = channel.check("accessibility");
  qputenv("DISPLAY", display);
  EXPECT_EQ(*without, PermissionStatus::denied);
}

}  // namespace
}  // namespace kavora
