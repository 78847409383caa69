// WCAG 2.x contrast between two sRGB colours, for the tests that check the theme and what
// reaches the screen against the 4.5:1 of body text.
#pragma once

#include <QColor>
#include <algorithm>
#include <cmath>

namespace kavora::testing {

// The relative luminance of an sRGB colour.
inline double Luminance(const QColor& c) {
  auto channel = [](double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

inline double Contrast(const QColor& a, const QColor& b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace kavora::testing
