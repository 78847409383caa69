// Version texts as phones, the library and plugins write them ("v1.5.0-beta", "1.5").
// Reading never fails: a part that is missing, not a number or too large counts as 0.
#pragma once

#include <QString>
#include <array>

namespace kavora {

class SemVer {
 public:
  static std::array<quint32, 3> parse(const QString& text);
  static int compare(const QString& a, const QString& b);
  static bool meetsMin(const QString& version, const QString& min) {
    return compare(version, min) >= 0;
  }
  static bool needsForceUpdate(const QString& version, const QString& min) {
    return !meetsMin(version, min);
  }
  static bool needsSoftUpdate(const QString& version, const QString& min,
                              const QString& recommended) {
    return meetsMin(version, min) && compare(version, recommended) < 0;
  }
};

}  // namespace kavora
