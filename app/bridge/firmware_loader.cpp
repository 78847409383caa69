#include "app/bridge/firmware_loader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "app/bridge/private_folder.h"

namespace kavora {
namespace {

// $XDG_DATA_HOME/com.kavora.pcApp; empty when the user's data location is unknown.
QString supportPath() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  return base.isEmpty() ? QString() : base + QStringLiteral("/com.kavora.pcApp");
}

// Creates the support folder and keeps it private: it holds the phones' keys, the host
// identity and the plugins. The data location above it is the user's to arrange (it may
// well be a link) and is only created when missing.
QString prepareSupport(const QString& path, const QString& subject) {
  if (path.isEmpty()) return subject + QStringLiteral(" has no known location");
  QDir().mkpath(QFileInfo(path).path());
  return MakePrivateFolder(path, subject);
}

FirmwareLoader::Folder describe(const QString& path, const char* what, const QString& problem) {
  if (problem.isEmpty()) return {path, QString()};
  return {path, UnusableFolderText(QLatin1String(what), path, problem)};
}

FirmwareLoader::Folder subFolder(const char* name) {
  const QString support = supportPath();
  // Never derived from a support folder that cannot be used: nothing is made inside it.
  if (support.isEmpty()) {
    return describe(QString(), name, QStringLiteral("the user's data location is unknown"));
  }
  const QString path = support + QLatin1Char('/') + QLatin1String(name);
  QString problem = prepareSupport(support, QStringLiteral("its folder ") + support);
  if (problem.isEmpty()) problem = MakePrivateFolder(path);
  return describe(path, name, problem);
}

}  // namespace

FirmwareLoader::Folder FirmwareLoader::supportFolder() {
  const QString path = supportPath();
  if (path.isEmpty()) {
    return describe(path, "support", QStringLiteral("the user's data location is unknown"));
  }
  return describe(path, "support", prepareSupport(path, QStringLiteral("it")));
}

FirmwareLoader::Folder FirmwareLoader::firmwareFolder() { return subFolder("firmware"); }

FirmwareLoader::Folder FirmwareLoader::pluginsFolder() { return subFolder("plugins"); }

QString FirmwareLoader::supportDir() {
  const Folder folder = supportFolder();
  return folder.usable() ? folder.path : QString();
}

QString FirmwareLoader::firmwareDir() {
  const Folder folder = firmwareFolder();
  return folder.usable() ? folder.path : QString();
}

QString FirmwareLoader::pluginsDir() {
  const Folder folder = pluginsFolder();
  return folder.usable() ? folder.path : QString();
}

QString FirmwareLoader::sidecarPath() {
  const QString dir = firmwareDir();
  if (dir.isEmpty()) return {};
  return dir + QLatin1Char('/') + QLatin1String(kLibraryFileName);
}

QString FirmwareLoader::resolveLibraryPath() {
  const QString sidecar = sidecarPath();
  if (!sidecar.isEmpty() && QFileInfo::exists(sidecar)) return sidecar;
  if (QCoreApplication::instance() != nullptr) {
    const QString installed =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/") +
                        QLatin1String(kLibraryFileName));
    if (QFileInfo::exists(installed)) return installed;
  }
  return QLatin1String(kLibraryFileName);
}

}  // namespace kavora
