/*
 * Resolves the controller's argument to a window kind once, at construction, and answers title and
 * kind from that stored value. The two open methods go through the controller instead and turn a
 * non-empty error string into a transientMessage; a successful open emits nothing.
 */
#include "app/ui/shell/window_view_model.h"

namespace kavora {

// The controller is dereferenced here and again by each open call, so it must be non-null and stay
// alive for as long as windows can be opened through this object.
WindowViewModel::WindowViewModel(WindowController* controller, bool started_at_login,
                                 QObject* parent)
    : QObject(parent),
      controller_(controller),
      kind_(WindowKindFor(controller->argument())),
      started_at_login_(started_at_login) {}

QString WindowViewModel::title() const {
  if (std::optional<WindowOptions> options = SecondaryWindowOptions(kind_)) return options->title;
  return QString::fromLatin1(kMainWindowTitle);
}

QString WindowViewModel::kind() const {
  switch (kind_) {
    case WindowKind::kPlugins:
      return QStringLiteral("plugins");
    case WindowKind::kSettings:
      return QStringLiteral("settings");
    case WindowKind::kMain:
      // Leaves the switch to share the final return, so a value outside the listed kinds also
      // reads as "main".
      break;
  }
  return QStringLiteral("main");
}

void WindowViewModel::openPluginsWindow() {
  const QString error =
      OpenSecondaryWindow(*controller_, QString::fromLatin1(kPluginsWindowArgument));
  if (!error.isEmpty())
    emit transientMessage(QStringLiteral("Could not open Plugins window: ") + error);
}

void WindowViewModel::openSettingsWindow() {
  const QString error =
      OpenSecondaryWindow(*controller_, QString::fromLatin1(kSettingsWindowArgument));
  if (!error.isEmpty()) {
    emit transientMessage(QStringLiteral("Could not open Settings window: ") + error);
  }
}

}  // namespace kavora
