/*
 * Runs xdg-open on a path, blocks the calling thread until it ends and turns a failure into one
 * sentence for the user, while the technical details go to the log.
 */
#include "app/plugins/file_opener.h"

#include <QDebug>
#include <QProcess>

namespace kavora {

QString OpenerFailureText(const QString& path, bool started, int exit_code,
                          const QByteArray& standard_error) {
  qWarning().noquote() << "[open] xdg-open" << path
                       << (started ? QStringLiteral("exited with %1:").arg(exit_code)
                                   : QStringLiteral("could not be started"))
                       << QString::fromUtf8(standard_error).trimmed();
  if (!started) return QStringLiteral("xdg-open is not installed (package xdg-utils)");
  switch (exit_code) {
    case 2:
      return QStringLiteral("it does not exist");
    case 3:
      return QStringLiteral("no application on this desktop is set up to open it");
    default:
      return QStringLiteral("the desktop could not open it");
  }
}

FileOpener XdgOpener() {
  return [](const QString& path) -> padwire::Error {
    QProcess process;
    process.setProgram(QStringLiteral("xdg-open"));
    process.setArguments({path});
    process.start();
    // With `started` false both the log line and the sentence ignore the exit code, so the -1
    // passed here has no effect.
    if (!process.waitForStarted()) {
      return padwire::Error(OpenerFailureText(path, false, -1, {}).toStdString());
    }
    // -1 waits without limit; Qt's default would give up after 30 seconds.
    process.waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
      // A crashed program has no usable exit code; -1 matches no case and gives the general
      // sentence.
      const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
      return padwire::Error(
          OpenerFailureText(path, true, code, process.readAllStandardError()).toStdString());
    }
    return padwire::Error();
  };
}

}  // namespace kavora
