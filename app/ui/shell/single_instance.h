// One running app per user. The first launch holds a lock file and listens on a local
// socket in $XDG_RUNTIME_DIR; a later launch sends it "show" (the Linux stand-in for
// reopening the app from the Dock), or "open plugins" / "open settings" for a window
// named on its command line, and ends.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace kavora {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // kPrimary with a non-empty error(): this launch holds the lock but could not listen, so
  // later launches cannot reach it; it runs all the same.
  enum class Role { kPrimary, kSecondaryNotified, kSecondaryUnreachable };

  // `runtime_dir` empty: $XDG_RUNTIME_DIR, else Qt's runtime location.
  explicit SingleInstance(QString runtime_dir = QString(), QObject* parent = nullptr);
  ~SingleInstance() override;

  // Becomes the primary instance, or tells the running one to show its main window, or
  // with `window` ("plugins" or "settings") to open or raise that window. `wait_ms` bounds
  // how long a secondary launch waits for the primary's answer.
  Role Start(int wait_ms = 5000, const QString& window = QString());

  QString socket_path() const { return socket_path_; }
  QString error() const { return error_; }

 signals:
  // Another launch asked for the main window.
  void showRequested();
  // Another launch asked for the plugins or settings window.
  void openRequested(const QString& window);

 private:
  bool Notify(int wait_ms, const QByteArray& request);
  void OnConnection();

  QString socket_path_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
  QString error_;
};

}  // namespace kavora
