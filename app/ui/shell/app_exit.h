// The menu's "Quit": shuts the bridge down once (AppShutdown), disposes of it and leaves
// the event loop, within a bound even when the shutdown hangs. Termination signals take
// AppShutdown's own path, which ends the same way.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>

namespace kavora {

class AppExit : public QObject {
  Q_OBJECT

 public:
  // Runs the shutdown and calls `done` when it has completed.
  using ShutdownHook = std::function<void(std::function<void()> done)>;
  using ExitFunction = std::function<void(int code)>;

  // Past the repository's own limits (30 s per request, 15 s for the worker to leave the
  // library), so a shutdown that is still making progress is not cut short.
  static constexpr std::chrono::milliseconds kDefaultBound{50000};

  explicit AppExit(QObject* parent = nullptr);

  void SetShutdownHook(ShutdownHook hook) { hook_ = std::move(hook); }
  // Defaults to QCoreApplication::exit.
  void SetExitFunction(ExitFunction exit) { exit_ = std::move(exit); }
  void SetBound(std::chrono::milliseconds bound) { bound_ = bound; }

  // Starts the shutdown once; later requests are ignored.
  Q_INVOKABLE void Request(int exit_code = 0);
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
};

}  // namespace kavora
