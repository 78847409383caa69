/*
 * Ends the application once, whether code or a termination signal asks for it. The signal handler
 * only writes a byte to a pipe; a notifier on the event loop reads it and calls Request, which
 * starts a time limit and runs the optional hook. Whichever completes first reaches Finish.
 */
#include "app/ui/app_exit.h"

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

namespace kavora {

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnTerminationSignal(int signo) {
  // write may be called in a signal handler but can change errno, which the interrupted code may
  // be about to read.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

AppExit::AppExit(QObject* parent)
    : QObject(parent), exit_([](int code) { QCoreApplication::exit(code); }) {}

AppExit::~AppExit() {
  if (signal_notifier_ != nullptr) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::signal(signo, SIG_DFL);
  }
}

bool AppExit::WatchTerminationSignals() {
  if (signal_notifier_ != nullptr) return true;
  if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &action, nullptr);
  signal_notifier_ = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, this);
  connect(signal_notifier_, &QSocketNotifier::activated, this, [this] {
    unsigned char buffer[16];
    // Draining the non-blocking pipe merges several signals into one request.
    while (read(g_signal_pipe[0], buffer, sizeof buffer) > 0) {
    }
    Request(0);
  });
  return true;
}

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
    // Queued, so Finish runs from the event loop and not inside the hook.
    if (self) QMetaObject::invokeMethod(self, &AppExit::Finish, Qt::QueuedConnection);
  });
}

void AppExit::Finish() {
  if (finished_) return;
  finished_ = true;
  exit_(exit_code_);
}

}  // namespace kavora
