// Shuts the bridge down exactly once when the app quits, also when the session ends
// (SIGTERM, SIGINT, SIGHUP).
#pragma once

#include <functional>

#include <QObject>
#include <QPointer>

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
  // of the repository and quits the application's event loop. Idempotent.
  void installSignalHandlers();

  // Only for tests: forgets the once-only mark and the repository.
  void resetForTest();

 signals:
  // A termination signal arrived and the bridge has been shut down.
  void terminationHandled(int signal);

 private:
  AppShutdown() = default;
  void onSignalPipe();

  QPointer<BridgeRepository> repository_;
  bool done_ = false;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kavora
