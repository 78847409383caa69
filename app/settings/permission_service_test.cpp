#include <gtest/gtest.h>

#include "app/settings/host_permission.h"
#include "firmware/base/scoped_env.h"
#include "firmware/base/test_services.h"

namespace kavora {
namespace {

// The real probe against the test X server, and without any display at all.
TEST(XTestInputAccessProbe, GrantedWithXtestDeniedWithoutDisplay) {
  PADWIRE_REQUIRE_SERVICE("X");
  PermissionService service(std::make_shared<XTestInputAccessProbe>());
  MethodChannelOsPermissionChannel channel(service.handler());
  EXPECT_EQ(*channel.check("accessibility"), PermissionStatus::granted);

  padwire::testing::ScopedEnv no_display("DISPLAY", nullptr);
  EXPECT_EQ(*channel.check("accessibility"), PermissionStatus::denied);
}

}  // namespace
}  // namespace kavora
