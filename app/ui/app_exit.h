// The one way the app ends: the menu's "Quit", a termination signal (logout sends
// SIGTERM; SIGINT and SIGHUP too) all run the bridge shutdown once and then leave the
// event loop, within a bound even when the shutdown hangs.
#pragma once

#include <chrono>
#include <functional>

#include <QObject>

class QSocketNotifier;

namespace kavora {

class AppExit : public QObject {
  Q_OBJECT

 public:
  // Runs the shutdown and calls `done` when it has completed (AppShutdown.shutdown()).
  using ShutdownHook = std::function<void(std::function<void()> done)>;
  using ExitFunction = std::function<void(int code)>;

  // Past the worker's 30-second request limit, so a shutdown that still waits on the
  // worker is not cut short.
  static constexpr std::chrono::milliseconds kDefaultBound{35000};

  explicit AppExit(QObject* parent = nullptr);
  ~AppExit() override;

  void SetShutdownHook(ShutdownHook hook) { hook_ = std::move(hook); }
  // Defaults to QCoreApplication::exit.
  void SetExitFunction(ExitFunction exit) { exit_ = std::move(exit); }
  void SetBound(std::chrono::milliseconds bound) { bound_ = bound; }

  // Routes SIGTERM, SIGINT and SIGHUP into Request(0). One AppExit per process may do so.
  bool WatchTerminationSignals();

  // Starts the shutdown once; later requests are ignored.
  void Request(int exit_code = 0);
  bool requested() const { return requested_; }

 signals:
  void shutdownStarted();

 private:
  void Finish();

  ShutdownHook hook_;
  ExitFunction exit_;
  std::chrono::milliseconds bound_ = kDefaultBound;
  bool requested_ = false;
  bool finished_ = false;
  int exit_code_ = 0;
  QSocketNotifier* signal_notifier_ = nullptr;
};

}  // namespace kavora
