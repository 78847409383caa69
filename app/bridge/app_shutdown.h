// Shuts the bridge down exactly once when the app quits, also when the session ends
// (SIGTERM, SIGINT, SIGHUP).
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

#include "app/bridge/bridge_repository.h"

class QSocketNotifier;

namespace kavora {

class AppShutdown : public QObject {
  Q_OBJECT

 public:
  // The one instance of the process, created on first use on the main thread.
  static AppShutdown& instance();

  // The repository that shutdown() stops; the root view puts its own here.
  void setRepository(BridgeRepository* repository);
  BridgeRepository* repository() const { return repository_; }

  // The first call shuts the repository down; every later call completes at once.
  // Never fails.
  void shutdown(std::function<void()> done = {});
  bool isDone() const { return done_; }

  // Routes SIGTERM, SIGINT and SIGHUP through a self-pipe to shutdown(), then disposes
  // of the repository and calls `after` with the signal; by default the application
  // exits with 128 + the signal. Installs once; later calls only replace `after`.
  void installSignalHandlers(std::function<void(int signal)> after = {});

  // Only for tests: forgets the once-only mark and the repository.
  void resetForTest();

 private:
  AppShutdown() = default;
  void onSignalPipe();

  QPointer<BridgeRepository> repository_;
  bool done_ = false;
  QSocketNotifier* notifier_ = nullptr;
  std::function<void(int)> after_signal_;
};

}  // namespace kavora
