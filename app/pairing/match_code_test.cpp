/*
 * Checks the two-digit number derived from a commitment, the four options offered for it, and
 * session equality. The options are tested twice: against scripted bytes that fix each draw and
 * the final order, and against the system source, where only the properties common to all results
 * and the spread over the places can be checked.
 */
#include "app/pairing/match_code.h"

#include <gtest/gtest.h>

#include <QSet>
#include <deque>
#include <memory>

namespace kavora {
namespace {

TEST(PairingDisplayCode, FirstEightDigitsModHundred) {
  // 56 digits, so that the eight leading digits of a row complete the required 64.
  const QString tail = QString(56, 'a');
  struct Case {
    QString commitment;
    const char* code;  // null: refused
  } cases[] = {
      {"ffffffff" + tail, "95"},  // 4294967295 % 100
      {"00000000" + tail, "00"},
      {"00000007" + tail, "07"},
      {"0000000a" + tail, "10"},
      {"80000000" + tail, "48"},                 // 2147483648: above the signed range
      {"FFFFFFFF" + tail, nullptr},              // upper case
      {"ffffffff" + QString(55, 'a'), nullptr},  // 63 digits
      {"ffffffff" + tail + "a", nullptr},        // 65 digits
      {"ffffffff" + tail + "\n", nullptr},       // a trailing line feed
      {"ffffffff" + tail.left(55) + "\n", nullptr},
      {"\nffffffff" + tail, nullptr},
      {"fffffffg" + tail, nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commitment.toStdString());
    padwire::Result<QString> code = pairingDisplayCode(c.commitment);
    if (c.code == nullptr) {
      ASSERT_FALSE(code.ok());
      EXPECT_EQ(code.error().message(), "Invalid argument (commitment): Expected SHA256 hex");
    } else {
      ASSERT_TRUE(code.ok());
      EXPECT_EQ(*code, c.code);
    }
  }
}

// Plays back the given bytes, then fails the test if more are asked for.
RandomByteSource Bytes(std::vector<int> bytes) {
  // Shared, so that copies of the returned function continue one sequence instead of each
  // replaying it from the start.
  auto queue = std::make_shared<std::deque<int>>(bytes.begin(), bytes.end());
  return [queue] {
    if (queue->empty()) {
      ADD_FAILURE() << "more random bytes drawn than expected";
      return quint8(0);
    }
    int b = queue->front();
    queue->pop_front();
    return static_cast<quint8>(b);
  };
}

TEST(MatchCodeOptions, DrawsRedrawsAndShuffles) {
  // 200..255 are drawn again, a repeat does not count, the code is padded; then three
  // shuffle positions (below 4, 3 and 2).
  QStringList options = buildMatchCodeOptions("7", Bytes({200, 255, 7, 107, 12, 199, 0, 0, 0, 0}));
  // Before the shuffle: 07, 12, 99 (from 199), 00. Swaps: (0,3), (0,2), (0,1).
  EXPECT_EQ(options, (QStringList{"12", "99", "00", "07"}));
}

TEST(MatchCodeOptions, SystemSourceGivesFourDistinctWithTheCodeAnywhere) {
  QSet<int> places;
  // With the four places equally likely, the chance that 400 rounds miss one of them is below 4 *
  // 0.75^400, so the count of places at the end does not fail by bad luck.
  for (int i = 0; i < 400; ++i) {
    QStringList options = buildMatchCodeOptions("42");
    ASSERT_EQ(options.size(), 4);
    ASSERT_EQ(QSet<QString>(options.begin(), options.end()).size(), 4);
    for (const QString& option : options) {
      ASSERT_EQ(option.size(), 2);
      ASSERT_TRUE(option[0].isDigit() && option[1].isDigit());
    }
    ASSERT_TRUE(options.contains("42"));
    places.insert(options.indexOf("42"));
  }
  EXPECT_EQ(places.size(), 4);
}

// The renamed device differs only inside `device`, which equality ignores. Generation, warnings
// and commitment are then each changed alone, and each must make the sessions unequal.
TEST(PairingSession, ComparesByRequestGenerationAndWarnings) {
  Device a;
  a.deviceId = "d";
  Device renamed = a;
  renamed.deviceName = "other";
  PairingSession s{"d", "c", 1, a, {}};
  EXPECT_EQ(s, (PairingSession{"d", "c", 1, renamed, {}}));
  EXPECT_FALSE(s == (PairingSession{"d", "c", 2, a, {}}));
  EXPECT_FALSE(s == (PairingSession{"d", "c", 1, a, {"w"}}));
  EXPECT_FALSE(s == (PairingSession{"d", "c2", 1, a, {}}));
  EXPECT_EQ(s.key(), "d|c");
}

}  // namespace
}  // namespace kavora
