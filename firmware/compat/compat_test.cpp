/*
 * Checks version comparison, update advice and ranges with tables of cases, and the host version
 * with a set and reset sequence. Each table loop prints its inputs on failure, so a broken row can
 * be found without a debugger. The host version test changes process-wide state and puts the
 * default back at its end.
 */
#include "firmware/compat/compat.h"

#include <gtest/gtest.h>

namespace padwire::compat {
namespace {

TEST(CompareTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Rows that want 0 pair different spellings that reduce to the same three numbers; the others
  // show that parts are compared as numbers.
  const Case cases[] = {
      {"1.5.0", "1.5", 0},
      {"V2", "1.99.99", 1},
      {"", "0.0.0", 0},
      {"1.x.3", "1.0.3", 0},
      {"v1.5", "1.5.0", 0},
      {"1.5.0-beta", "1.5.0", 0},
      {"1.5.0+build.7", "1.5.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"1.9.9", "1.10.0", -1},
      {"  1.5.1\t", "1.5.0", 1},
      {"1.4.9", "1.5.0", -1},
      {"1.5.0.9", "1.5.0", 0},           // parts after the third are ignored
      {"1..2", "1.0.2", 0},              // an empty part counts as 0
      {"1.-2.0", "1.0.0", 0},            // cut at "-" leaves "1."
      {"99999999999999999999", "0", 0},  // out of range counts as 0
      {"1.+2", "1.0.0", 0},
      {"vv1", "0", 0},  // only one leading v is dropped
      {"2.0.0", "10.0.0", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row tests both directions and a wanted 0
    // stays 0.
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(NeedsSoftUpdateTest, Table) {
  struct Case {
    const char* version;
    const char* minimum;
    const char* recommended;
    bool want;
  };
  // The first row is false because 1.5.0 is not below a recommended 1.5.0. The last shows the same
  // upper edge with a lower minimum.
  const Case cases[] = {
      {"1.5.0", "1.5.0", "1.5.0", false},
      {"1.5.0", "1.4.0", "1.6.0", true},
      {"1.3.0", "1.4.0", "1.6.0", false},  // below the minimum is a forced update
      {"1.6.0", "1.4.0", "1.6.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NeedsSoftUpdate(c.version, c.minimum, c.recommended), c.want)
        << c.version << " " << c.minimum << " " << c.recommended;
  }
}

TEST(InRangeTest, Table) {
  struct Case {
    const char* version;
    const char* min;
    const char* max;
    bool want;
  };
  // An empty bound leaves that side open. The lower edge belongs to the range and the upper does
  // not: 1.1.0 passes as its own minimum but fails as its own maximum.
  const Case cases[] = {
      {"1.1.9", "1.2.0", "", false}, {"1.2.0", "1.2.0", "", true},   {"1.1.0", "1.1.0", "", true},
      {"1.1.0", "", "1.1.0", false}, {"1.0.9", "", "1.1.0", true},   {"5.0.0", "", "", true},
      {"1.5", "1.0", "2.0", true},   {"2.0.0", "1.0", "2.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InRange(c.version, c.min, c.max), c.want)
        << c.version << " [" << c.min << ", " << c.max << ")";
  }
}

TEST(HostVersionTest, EmptyRestoresDefault) {
  // Holds only while nothing earlier in the process has set another host version.
  EXPECT_EQ(HostVersionRuntime(), "1.5.0");
  SetHostVersion("2.1.0");
  EXPECT_EQ(HostVersionRuntime(), "2.1.0");
  // Tests the reset and also restores the default for tests that run later in this process.
  SetHostVersion("");
  EXPECT_EQ(HostVersionRuntime(), "1.5.0");
}

}  // namespace
}  // namespace padwire::compat
