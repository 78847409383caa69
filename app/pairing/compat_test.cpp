/*
 * Checks version comparison, the two evaluation functions and the state the cubit publishes. The
 * first three tests run tables with exact expected results, message texts included, so rewording a
 * message fails here. The expectations for the host side rest on kHostAppVersion being 1.5.0 and
 * must be revised with it. The cubit test applies a series of peers to one object, so each step
 * starts from the state the previous one left.
 */
#include "app/pairing/compat.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/pairing/sem_ver.h"

namespace kavora {
namespace {

TEST(SemVer, Comparisons) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"1.5.0", "1.5.0", 0},
      {"v1.5.0-beta.2", "1.5.0", 0},
      {" V1.5.0+build.7 ", "1.5.0", 0},
      {"1.5", "1.5.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"1.4.99", "1.5.0", -1},
      {"2", "1.99.99", 1},
      {"1.5.0.9", "1.5.0", 0},  // parts past the third are ignored
      {"1.x.3", "1.0.3", 0},    // a part that is not a number is 0
      {"1.-1.0", "1.0.0", 0},   // cut at "-"
      {"1.+2.0", "1.0.0", 0},
      {"", "0.0.0", 0},
      {"garbage", "0.0.0", 0},
      {"vv1.2.3", "0.2.3", 0},                      // one "v" is dropped
      {"1.99999999999999999999999.0", "1.0.0", 0},  // too large for any integer
      {"1.4294967296.0", "1.0.0", 0},               // one past 32 bits
      {"1.4294967295.0", "1.4294967294.0", 1},
      {"1. 5.0", "1.0.0", 0},
      {"1..5", "1.0.5", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SemVer::compare(c.a, c.b), c.result) << c.a << " vs " << c.b;
    // The swapped order must give the negated result, so the row 1.10.0 against 1.9.9 demands 1
    // and then -1. That row would fail if parts were compared as text, where "10" sorts before
    // "9".
    EXPECT_EQ(SemVer::compare(c.b, c.a), -c.result) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(SemVer::meetsMin("1.5.0", "1.5"));
  EXPECT_TRUE(SemVer::needsForceUpdate("1.4.9", "1.5.0"));
  EXPECT_TRUE(SemVer::needsSoftUpdate("1.5.0", "1.4.0", "1.6.0"));
  // Below the minimum there is no soft update, because the forced check already covers that range:
  // 1.3.0 is under 1.4.0, so the recommended 1.6.0 does not matter.
  EXPECT_FALSE(SemVer::needsSoftUpdate("1.3.0", "1.4.0", "1.6.0"));
}

using Issue = std::optional<CompatIssue>;
constexpr auto kForce = CompatSeverity::force;
constexpr auto kSoft = CompatSeverity::soft;

// The first two rows lack the version or the minimum and give nothing despite a recommendation of
// 2.0.0. The others walk the thresholds: below the minimum is forced, exactly at it is not, and
// exactly at the recommendation nothing is left to report.
TEST(Compat, EvaluateClient) {
  struct Case {
    const char* version;
    const char* min;
    const char* recommended;
    Issue issue;
  } cases[] = {
      {"", "1.5.0", "2.0.0", std::nullopt},
      {"1.0.0", "", "2.0.0", std::nullopt},
      {"1.4.0", "1.5.0", "",
       CompatIssue{kForce, CompatWhich::client,
                   "Phone app v1.4.0 is too old. Update Kavora on the phone to v1.5.0+."}},
      {"1.5.0", "1.5.0", "1.6.0",
       CompatIssue{kSoft, CompatWhich::client,
                   "Phone app update recommended (v1.6.0). Ask the user to update Kavora."}},
      {"1.6.0", "1.5.0", "1.6.0", std::nullopt},
      {"1.5.0", "1.5.0", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evaluateClient(c.version, c.min, c.recommended), c.issue) << c.version;
  }
}

// The app's own version is not a column, so min_host and rec_host are chosen around the constant.
// The second row misses both minimums and expects the host issue alone. The row with 1.6.0 and
// 1.7.0 shows a forced firmware issue hiding the soft one.
TEST(Compat, EvaluateHostSelf) {
  struct Case {
    const char* firmware;
    const char* min_firmware;
    const char* min_host;
    const char* rec_firmware;
    const char* rec_host;
    Issue issue;
  } cases[] = {
      {"1.5.0", "", "", "", "", std::nullopt},
      {"1.5.0", "9.0.0", "2.0.0", "", "",
       CompatIssue{kForce, CompatWhich::host,
                   "This Kavora PC app (v1.5.0) is outdated. Update to v2.0.0+."}},
      {"1.4.0", "1.5.0", "1.0.0", "", "",
       CompatIssue{kForce, CompatWhich::firmware,
                   "Kavora PC firmware (v1.4.0) is outdated. Update to v1.5.0+."}},
      // An empty library version counts as the app's own.
      {"", "1.5.0", "", "", "", std::nullopt},
      {"", "1.6.0", "", "", "",
       CompatIssue{kForce, CompatWhich::firmware,
                   "Kavora PC firmware (v1.5.0) is outdated. Update to v1.6.0+."}},
      {"1.5.0", "", "", "1.7.0", "1.6.0",
       CompatIssue{kSoft, CompatWhich::host, "Kavora PC update recommended (v1.6.0)."}},
      {"1.5.0", "", "", "1.7.0", "",
       CompatIssue{kSoft, CompatWhich::firmware, "Firmware update recommended (v1.7.0)."}},
      {"1.5.0", "1.6.0", "", "1.7.0", "",
       CompatIssue{kForce, CompatWhich::firmware,
                   "Kavora PC firmware (v1.5.0) is outdated. Update to v1.6.0+."}},
      {"1.5.0", "", "", "1.5.0", "1.5.0", std::nullopt},
  };
  for (const Case& c : cases) {
    // The label leaves out the recommended versions, so rows that differ only in those print the
    // same text on failure.
    EXPECT_EQ(evaluateHostSelf(c.firmware, c.min_firmware, c.min_host, c.rec_firmware, c.rec_host),
              c.issue)
        << c.firmware << " " << c.min_firmware << " " << c.min_host;
  }
}

// Leaves the firmware fields untouched, so version-based host issues in the cubit test come from
// minHost and recommendedHost.
Device Peer(const char* client, const char* min_client, const char* rec_client,
            const char* min_host = "", const char* rec_host = "") {
  Device device;
  device.deviceId = "phone";
  device.clientVersion = client;
  device.hostMinClient = min_client;
  device.hostRecommendedClient = rec_client;
  device.minHost = min_host;
  device.recommendedHost = rec_host;
  return device;
}

TEST(CompatCubit, PublishesOneIssuePerSideForcedFirst) {
  QString firmware = "1.5.0";
  // Captures the local by reference; it is declared before the cubit and therefore outlives it.
  CompatCubit cubit([&] { return firmware; });
  QSignalSpy spy(&cubit, &CompatCubit::stateChanged);

  // A soft host issue and a forced client issue: the forced one comes first.
  cubit.applyPeerCompat(Peer("1.0.0", "1.5.0", "", "", "1.6.0"));
  ASSERT_EQ(spy.count(), 1);
  // ASSERT rather than EXPECT, because the indexing below needs both entries to exist.
  ASSERT_EQ(cubit.state().issues.size(), 2);
  EXPECT_EQ(cubit.state().issues[0].which, CompatWhich::client);
  EXPECT_EQ(cubit.state().issues[0].severity, kForce);
  EXPECT_EQ(cubit.state().issues[1].which, CompatWhich::host);
  EXPECT_EQ(cubit.state().forceIssues().size(), 1);

  cubit.applyPeerCompat(Peer("1.0.0", "1.5.0", "", "", "1.6.0"));
  EXPECT_EQ(spy.count(), 1);  // the same state is not published again

  // An "incompatible" event naming a side with no issue of its own.
  cubit.applyPeerCompat(Peer("", "", ""), "client");
  // With every version empty neither evaluation finds anything, so the generic issue stands alone.
  // The two issues from the previous call are gone, since each call rebuilds the list.
  EXPECT_EQ(cubit.state().issues,
            (QList<CompatIssue>{{kForce, CompatWhich::client,
                                 "Phone app is outdated for this Kavora PC host. Update Kavora "
                                 "on the phone."}}));
  cubit.applyPeerCompat(Peer("", "", ""), "firmware");
  EXPECT_EQ(cubit.state().issues,
            (QList<CompatIssue>{{kForce, CompatWhich::firmware,
                                 "Kavora PC firmware is outdated for the connecting phone."}}));
  cubit.applyPeerCompat(Peer("", "", ""), "host");
  EXPECT_EQ(cubit.state().issues,
            (QList<CompatIssue>{{kForce, CompatWhich::host,
                                 "This Kavora PC app is outdated for the connecting phone."}}));
  // A side's own issue is kept over the generic one.
  cubit.applyPeerCompat(Peer("1.5.0", "1.5.0", "1.6.0"), "client");
  EXPECT_EQ(cubit.state().issues.size(), 1);
  // The phone is at the minimum but below the recommendation, so its own issue is soft, and it
  // stays soft although the event named the client.
  EXPECT_EQ(cubit.state().issues[0].severity, kSoft);

  cubit.applyPeerCompat(Peer("", "", ""));
  // With no versions and no side named the list becomes empty, which shows that a later peer
  // without issues clears what an earlier one left.
  EXPECT_TRUE(cubit.state().issues.isEmpty());
}

}  // namespace
}  // namespace kavora
