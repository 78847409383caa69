// The app's icons: the bundled SVG set drawn in one colour at the size asked for, so
// that every icon follows the theme. QML asks for "image://icon/<name>/<rrggbb>" (or
// <aarrggbb>); AppIcon.qml builds that address.
#pragma once

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QString>

namespace kavora {

inline constexpr char kIconProviderId[] = "icon";

class IconProvider : public QQuickImageProvider {
 public:
  IconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

  // `id` is "<name>/<colour>"; an unknown name or colour gives a null image.
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;

  // The named icon of the bundled set at `size`, every drawn pixel in `colour` (its
  // coverage kept as alpha); null when the set has no such icon.
  static QImage Render(const QString& name, const QColor& colour, QSize size);
};

}  // namespace kavora
