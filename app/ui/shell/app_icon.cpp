#include "app/ui/shell/app_icon.h"

#include <QString>

namespace kavora {
namespace {

// The sizes compiled in (KAVORA_ICON_SIZES in the build).
constexpr int kAppIconSizes[] = {KAVORA_APP_ICON_SIZES};

}  // namespace

// Every rendered size, so that no size is scaled from another.
QIcon AppIcon() {
  QIcon icon;
  for (int size : kAppIconSizes) {
    icon.addFile(QStringLiteral(":/kavora/icons/%1x%1/apps/%2.png").arg(size).arg(kAppId),
                 QSize(size, size));
  }
  return icon;
}

}  // namespace kavora
