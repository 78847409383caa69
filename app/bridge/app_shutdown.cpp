/*
 * Turns a termination signal into an ordinary call on the event loop and lets the repository's
 * shutdown run once. The signal handler writes the signal number into a pipe, a socket notifier on
 * the read end wakes the loop, and the slot then runs shutdown, disposal of the repository and the
 * final callback, in that order. A normal quit sets the same once-only mark, so whichever comes
 * first does the work.
 */
#include "app/bridge/app_shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

namespace kavora {
namespace {

int g_signal_pipe[2] = {-1, -1};

// Only async-signal-safe work here: the number goes down the pipe and the event loop
// does the rest.
void onTerminationSignal(int signal) {
  // write() can change errno, and the interrupted code may be about to read it, so the old value
  // is put back.
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &number, 1);
  errno = saved;
}

}  // namespace

AppShutdown& AppShutdown::instance() {
  static AppShutdown* shutdown = new AppShutdown();
  return *shutdown;
}

void AppShutdown::setRepository(BridgeRepository* repository) { repository_ = repository; }

void AppShutdown::shutdown(std::function<void()> done) {
  if (done_ || repository_ == nullptr) {
    done_ = true;
    if (done) done();
    return;
  }
  done_ = true;
  repository_->shutdown(std::move(done));
}

void AppShutdown::resetForTest() {
  done_ = false;
  repository_ = nullptr;
}

void AppShutdown::installSignalHandlers(std::function<void(int)> after) {
  after_signal_ = after ? std::move(after) : [](int signal) {
    if (QCoreApplication::instance() != nullptr) QCoreApplication::exit(128 + signal);
  };
  if (notifier_ != nullptr) return;
  // Without O_NONBLOCK the drain loop in onSignalPipe() would hang on the empty pipe.
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    qWarning().noquote() << "[shutdown] cannot watch termination signals:" << strerror(errno);
    return;
  }
  notifier_ = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &AppShutdown::onSignalPipe);
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

void AppShutdown::onSignalPipe() {
  unsigned char number = 0;
  int last = 0;
  while (read(g_signal_pipe[0], &number, 1) == 1) last = number;
  if (last == 0) return;
  // A logout ends the session with SIGHUP or SIGTERM: the bridge closes its port and its
  // plugin processes before the app goes.
  QPointer<BridgeRepository> repository = repository_;
  shutdown([this, repository, last] {
    auto finish = [this, last] {
      if (after_signal_) after_signal_(last);
    };
    if (repository != nullptr) {
      repository->dispose(finish);
    } else {
      finish();
    }
  });
}

}  // namespace kavora
