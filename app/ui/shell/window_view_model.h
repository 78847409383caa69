// What every window's QML binds to: its title and kind, the app bar's actions, and the
// transient messages at the bottom of the window. QML only forwards to it.
#pragma once

#include <QObject>
#include <QString>

#include "app/ui/shell/window_hub.h"
#include "app/ui/shell/window_methods.h"

namespace kavora {

class WindowViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString kind READ kind CONSTANT)
  Q_PROPERTY(bool startedAtLogin READ startedAtLogin CONSTANT)

 public:
  WindowViewModel(WindowController* controller, bool started_at_login = false,
                  QObject* parent = nullptr);

  QString title() const;
  // "main", "plugins" or "settings".
  QString kind() const;
  bool startedAtLogin() const { return started_at_login_; }

  Q_INVOKABLE void openPluginsWindow();
  Q_INVOKABLE void openSettingsWindow();

 signals:
  void transientMessage(const QString& text);

 private:
  WindowController* controller_;
  WindowKind kind_;
  bool started_at_login_;
};

}  // namespace kavora
