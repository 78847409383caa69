// The application icon (data/icons, compiled in): the windows' icon (_NET_WM_ICON on X11)
// and the tray's, the same picture the launcher shows from the installed hicolor theme.
#pragma once

#include <QIcon>

namespace kavora {

inline constexpr char kAppId[] = "com.kavora.pcApp";

QIcon AppIcon();

}  // namespace kavora
