#include "app/ui/app_icon.h"

#include <QString>

namespace kavora {

// Every rendered size, so that no size is scaled from another (the SVG needs Qt's SVG
// plugin, which the app does not otherwise use).
QIcon AppIcon() {
  QIcon icon;
  for (int size : kAppIconSizes) {
    icon.addFile(QStringLiteral(":/kavora/icons/%1x%1/apps/%2.png").arg(size).arg(kAppId),
                 QSize(size, size));
  }
  return icon;
}

}  // namespace kavora
