/*
 * Fixes the environment variables for a test process, then checks the marketplace origin that
 * results and aborts if its host is not loopback.
 */
#include "app/testing/test_environment.h"

#include <QByteArray>
#include <QUrl>
#include <cstdio>
#include <cstdlib>

#include "app/marketplace/network_client.h"
#include "app/marketplace/plugin_marketplace_repository.h"

namespace kavora::testing {

TestEnvironment::TestEnvironment() {
  qputenv("QML_DISABLE_DISK_CACHE", "1");
  qputenv("KAVORA_SITE_URL", kTestSiteUrl);
  const QString origin = PluginMarketplaceRepository::resolveSiteUrl();
  // The resolved origin is checked because it need not be the value set above.
  if (!IsLoopbackHost(QUrl(origin).host())) {
    std::fprintf(stderr,
                 "test environment: the marketplace origin %s is not a loopback address; "
                 "tests must not reach it (configure with -DKAVORA_SITE_URL= empty)\n",
                 origin.toUtf8().constData());
    std::abort();
  }
}

}  // namespace kavora::testing
