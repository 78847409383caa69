/*
 * Writes, replaces or removes the autostart entry that starts the program at login. apply takes
 * the folder and the program from the environment and hands them to configure, which does the file
 * work and can therefore be run on any folder. LoginProgram picks the executable and ExecLine
 * turns it into the entry's command.
 */
#include "app/settings/startup_integration.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace kavora {
namespace {

padwire::Error StateError(const QString& message) {
  return padwire::Error("Bad state: " + message.toStdString());
}

}  // namespace

QString StartupIntegration::EntryPath(const QString& config_home) {
  return config_home + "/autostart/" + kEntryName;
}

padwire::Result<QString> StartupIntegration::ExecLine(const QString& executable) {
  if (executable.isEmpty()) return StateError("the executable path is empty");
  for (QChar c : executable) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control) {
      return StateError("the executable path holds a control character: " + executable);
    }
  }
  // Inside a quoted argument '"', '`', '$' and '\' take a backslash; the value as a whole
  // is then a string value, where a backslash is written twice, and "%" starts a field
  // code, so a literal one is doubled.
  QString quoted = "\"";
  for (QChar c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Has to follow the loop, so that the backslashes added there are doubled as well: "$" becomes
  // "\$" and then "\\$".
  quoted.replace("\\", "\\\\");
  quoted.replace("%", "%%");
  return quoted + " " + kStartupArgument;
}

padwire::Error StartupIntegration::apply(bool enabled) {
  QString config_home = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is treated like an unset one; otherwise the entry would depend on
  // the working directory.
  if (config_home.isEmpty() || !QDir::isAbsolutePath(config_home)) {
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) return StateError("HOME is unavailable");
    config_home = home + "/.config";
  }
  // Symbolic links are resolved, so LoginProgram looks beside the real file and not beside a link
  // to it.
  const QString running = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
  return configure(
      enabled, LoginProgram(running, QStandardPaths::findExecutable(QStringLiteral("kavora-pc"))),
      config_home);
}

QString StartupIntegration::LoginProgram(const QString& running, const QString& on_path) {
  const auto installed = [](const QString& program) {
    // The empty test comes first because PATH may yield no program.
    return !program.isEmpty() &&
           QFileInfo::exists(QFileInfo(program).absolutePath() +
                             QStringLiteral("/../share/applications/com.kavora.pcApp.desktop"));
  };
  if (installed(running)) return running;
  if (installed(on_path)) return on_path;
  return running;
}

padwire::Error StartupIntegration::configure(bool enabled, const QString& executable,
                                             const QString& config_home) {
  if (config_home.isEmpty()) return StateError("HOME is unavailable");
  const QString path = EntryPath(config_home);
  if (!enabled) {
    if (QFile::exists(path) && !QFile::remove(path)) {
      return StateError("could not remove " + path);
    }
    return {};
  }
  // Done before the folder is created, so a refused path leaves nothing on disk.
  padwire::Result<QString> exec = ExecLine(executable);
  if (!exec.ok()) return exec.error();
  if (!QDir().mkpath(QFileInfo(path).path())) {
    return StateError("could not create " + QFileInfo(path).path());
  }
  const QString entry = "[Desktop Entry]\nType=Application\nName=Kavora PC\nExec=" + *exec +
                        "\nIcon=com.kavora.pcApp\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // QSaveFile writes to a temporary file and replaces the entry only in commit(), so a failed
  // write keeps the previous entry whole.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(entry.toUtf8()) < 0 || !file.commit()) {
    return StateError("could not write " + path + ": " + file.errorString());
  }
  return {};
}

bool StartupIntegration::isStartupLaunch(const QStringList& arguments) {
  return arguments.contains(kStartupArgument);
}

}  // namespace kavora
