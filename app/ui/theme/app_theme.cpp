/*
 * Publishes the theme to QML as a singleton, built by a factory when an engine first uses it.
 */
#include "app/ui/theme/app_theme.h"

#include <QQmlEngine>

namespace kavora {

void AppTheme::RegisterQmlType() {
  qmlRegisterSingletonType<AppTheme>("Kavora", 1, 0, "AppTheme",
                                     [](QQmlEngine*, QJSEngine*) -> QObject* {
                                       return new AppTheme();  // owned by the engine
                                     });
}

}  // namespace kavora
