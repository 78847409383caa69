// Every text colour of the theme against every surface it is drawn on reaches the WCAG AA
// ratio for body text (4.5:1).
#include "app/ui/theme/app_theme.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QVariant>
#include <algorithm>
#include <cmath>
#include <vector>

namespace kavora {
namespace {

// WCAG 2.x relative luminance of an sRGB colour.
double Luminance(const QColor& c) {
  auto channel = [](double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double Contrast(const QColor& a, const QColor& b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor Role(const AppTheme& theme, const char* name) {
  const QVariant value = theme.property(name);
  EXPECT_TRUE(value.isValid()) << "no theme colour " << name;
  return value.value<QColor>();
}

TEST(AppThemeTest, ContrastFormulaMatchesKnownValues) {
  EXPECT_NEAR(Contrast(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(Contrast(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
  // The muted grey the theme first had, on a card.
  EXPECT_NEAR(Contrast(QColor(0x4B, 0x55, 0x63), QColor(0x1E, 0x1E, 0x1E)), 2.21, 0.01);
}

TEST(AppThemeTest, EveryTextReadsOnWhatItStandsOn) {
  // Foreground role, then the surfaces the windows draw it on.
  const struct {
    const char* text;
    std::vector<const char*> on;
  } pairs[] = {
      {"text", {"background", "surface", "surfaceLow"}},
      {"muted", {"background", "surface", "surfaceLow"}},
      {"accent", {"background", "surface", "surfaceLow"}},  // tabs, text buttons, links
      {"error", {"background", "surface", "surfaceLow", "errorFill"}},
      {"warning", {"surface"}},      // validation warnings in dialogs
      {"onAccent", {"accentFill"}},  // filled buttons, the selected segment, the bubble
  };
  const AppTheme theme;
  for (const auto& pair : pairs) {
    for (const char* background : pair.on) {
      const QColor fg = Role(theme, pair.text);
      const QColor bg = Role(theme, background);
      EXPECT_GE(Contrast(fg, bg), 4.5)
          << pair.text << " " << fg.name().toStdString() << " on " << background << " "
          << bg.name().toStdString() << ": " << Contrast(fg, bg);
    }
  }
}

}  // namespace
}  // namespace kavora
