/*
 * Exits the application once, when the optional hook reports completion or the time limit expires.
 */
#include "app/ui/shell/app_exit.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace kavora {

AppExit::AppExit(QObject* parent)
    : QObject(parent), exit_([](int code) { QCoreApplication::exit(code); }) {}

void AppExit::Request(int exit_code) {
  if (requested_) return;
  requested_ = true;
  exit_code_ = exit_code;
  emit shutdownStarted();
  QTimer::singleShot(bound_, this, &AppExit::Finish);
  if (!hook_) {
    Finish();
    return;
  }
  QPointer<AppExit> self(this);
  hook_([self] {
    // Queued, so a callback from another thread still runs Finish on this object's thread.
    if (self) QMetaObject::invokeMethod(self, &AppExit::Finish, Qt::QueuedConnection);
  });
}

void AppExit::Finish() {
  // Timer and hook can both get here; the first wins.
  if (finished_) return;
  finished_ = true;
  exit_(exit_code_);
}

}  // namespace kavora
