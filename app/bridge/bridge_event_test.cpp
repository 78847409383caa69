/*
 * Checks the parser against a table of lines and the events they should give, field by field, so
 * that a failure names the field that differs. The table covers the part counts where the parser
 * changes its reading: up to 4, 5 to 9, 10, 12, 13 and 14. A separate test covers the lines that
 * give no event.
 */
#include "app/bridge/bridge_event.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace kavora {
namespace {

// One row of the table; `want` is a complete event, so a field that the line does not carry is
// expected to be empty.
struct ParseCase {
  const char* line;
  BridgeEvent want;
};

class BridgeEventParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(BridgeEventParseTest, FillsTheFieldsItsCountCarries) {
  const std::optional<BridgeEvent> got = BridgeEvent::parse(QString::fromUtf8(GetParam().line));
  // Must stop the test on failure, since the lines below dereference the optional.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->type, GetParam().want.type);
  EXPECT_EQ(got->deviceId, GetParam().want.deviceId);
  EXPECT_EQ(got->deviceName, GetParam().want.deviceName);
  EXPECT_EQ(got->clientVersion, GetParam().want.clientVersion);
  EXPECT_EQ(got->minHost, GetParam().want.minHost);
  EXPECT_EQ(got->minFirmware, GetParam().want.minFirmware);
  EXPECT_EQ(got->recommendedHost, GetParam().want.recommendedHost);
  EXPECT_EQ(got->recommendedFirmware, GetParam().want.recommendedFirmware);
  EXPECT_EQ(got->which, GetParam().want.which);
  EXPECT_EQ(got->hostMinClient, GetParam().want.hostMinClient);
  EXPECT_EQ(got->hostRecommendedClient, GetParam().want.hostRecommendedClient);
  EXPECT_EQ(got->matchCode, GetParam().want.matchCode);
}

// Builds an expected event from its leading fields and leaves the rest empty. There is no slot for
// the message: in ev({"pending", "id1", "Pixel", "2.0.0"}) the fourth entry is the client version,
// though in the line it is the fifth part.
BridgeEvent ev(std::initializer_list<const char*> fields) {
  QStringList f;
  for (const char* s : fields) f.append(QString::fromUtf8(s));
  while (f.size() < 12) f.append(QString());
  // Fills the struct by position. All members are strings, so reordering them in BridgeEvent would
  // still compile here and shift the expected values.
  return BridgeEvent{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11]};
}

// Fields of ev(): type, id, name, clientVersion, minHost, minFirmware, recHost, recFirmware,
// which, hostMinClient, hostRecommendedClient, matchCode.
INSTANTIATE_TEST_SUITE_P(
    EveryFieldCount, BridgeEventParseTest,
    ::testing::Values(
        ParseCase{"", ev({})}, ParseCase{"connected", ev({"connected"})},
        ParseCase{"pending|id1", ev({"pending", "id1"})},
        ParseCase{"pending|id1|Pixel", ev({"pending", "id1", "Pixel"})},
        ParseCase{"pending|id1|Pixel|msg", ev({"pending", "id1", "Pixel"})},
        ParseCase{"pending|id1|Pixel|msg|2.0.0", ev({"pending", "id1", "Pixel", "2.0.0"})},
        // The message may itself hold "|": the last part is the client version.
        ParseCase{"pending|id1|Pixel|a|b|3.1.0", ev({"pending", "id1", "Pixel", "3.1.0"})},
        ParseCase{"pending|id1|Pixel|a|b|c|3.1.0", ev({"pending", "id1", "Pixel", "3.1.0"})},
        ParseCase{"pending|id1|Pixel|a|b|c|d|e|9", ev({"pending", "id1", "Pixel", "9"})},
        ParseCase{"incompatible|id|N|m|1.0|2.0|1.1|2.1|1.2|host",
                  ev({"incompatible", "id", "N", "1.0", "2.0", "1.1", "2.1", "1.2", "host"})},
        ParseCase{"incompatible|id|N|m|1.0|2.0|1.1|2.1|1.2|host|extra",
                  ev({"incompatible", "id", "N", "1.0", "2.0", "1.1", "2.1", "1.2", "host"})},
        ParseCase{"incompatible|id|N|m|1.0|2.0|1.1|2.1|1.2|client|0.9|1.0",
                  ev({"incompatible", "id", "N", "1.0", "2.0", "1.1", "2.1", "1.2", "client", "0.9",
                      "1.0"})},
        ParseCase{"pending|id|N|m|1.0||||||||abc",
                  ev({"pending", "id", "N", "1.0", "", "", "", "", "", "", "", "abc"})},
        ParseCase{"pending|id|N|m|1.0|a|b|c|d|e|f|g|code|18446744073709551615",
                  ev({"pending", "id", "N", "1.0", "a", "b", "c", "d", "e", "f", "g", "code"})},
        ParseCase{"pending|id|N|m|1.0|a|b|c|d|e|f|g|code|7|later|fields",
                  ev({"pending", "id", "N", "1.0", "a", "b", "c", "d", "e", "f", "g", "code"})}));

TEST(BridgeEventParse, AGenerationThatIsNotANumberGivesNoEvent) {
  EXPECT_FALSE(BridgeEvent::parse(QStringLiteral("pending|id|N|m|1|a|b|c|d|e|f|g|code|x")));
  // The closing "|" yields an empty 14th part, so the generation counts as present and fails the
  // number check; without that "|" the line would have 13 parts and parse.
  EXPECT_FALSE(BridgeEvent::parse(QStringLiteral("pending|id|N|m|1|a|b|c|d|e|f|g|code|")));
  EXPECT_FALSE(BridgeEvent::parse(QStringLiteral("pending|id|N|m|1|a|b|c|d|e|f|g|code|-1")));
}

}  // namespace
}  // namespace kavora
