#include "app/plugins/file_opener.h"

#include <QProcess>

namespace kavora {

FileOpener XdgOpener() {
  return [](const QString& path) -> padwire::Error {
    QProcess process;
    process.setProgram(QStringLiteral("xdg-open"));
    process.setArguments({path});
    process.start();
    if (!process.waitForStarted() || !process.waitForFinished(-1)) {
      return padwire::Error("xdg-open: " + process.errorString().toStdString());
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
      return padwire::Error(QString::fromUtf8(process.readAllStandardError()).toStdString());
    }
    return padwire::Error();
  };
}

}  // namespace kavora
