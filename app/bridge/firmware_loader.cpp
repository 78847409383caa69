#include "app/bridge/firmware_loader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace kavora {
namespace {

constexpr QFileDevice::Permissions kOwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Creates the folder when missing and keeps it private to the user: it holds the
// phones' keys, the host identity and the plugins.
bool makePrivateDir(const QString& path) {
  if (!QDir().mkpath(path)) return false;
  return QFile::setPermissions(path, kOwnerOnly);
}

QString subDir(const char* name) {
  const QString support = FirmwareLoader::supportDir();
  if (support.isEmpty()) return {};
  const QString path = support + QLatin1Char('/') + QLatin1String(name);
  return makePrivateDir(path) ? path : QString();
}

}  // namespace

QString FirmwareLoader::supportDir() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (base.isEmpty()) return {};
  const QString path = base + QStringLiteral("/com.kavora.pcApp");
  return makePrivateDir(path) ? path : QString();
}

QString FirmwareLoader::firmwareDir() { return subDir("firmware"); }

QString FirmwareLoader::pluginsDir() { return subDir("plugins"); }

QString FirmwareLoader::sidecarPath() {
  const QString dir = firmwareDir();
  if (dir.isEmpty()) return {};
  return dir + QLatin1Char('/') + QLatin1String(kLibraryFileName);
}

QString FirmwareLoader::resolveLibraryPath() {
  return resolveLibraryPath(
      QCoreApplication::instance() != nullptr ? QCoreApplication::applicationDirPath() : QString());
}

QString FirmwareLoader::resolveLibraryPath(const QString& executable_dir) {
  const QString sidecar = sidecarPath();
  if (!sidecar.isEmpty() && QFileInfo::exists(sidecar)) return sidecar;
  if (!executable_dir.isEmpty()) {
    const QString installed = QDir::cleanPath(executable_dir + QStringLiteral("/../lib/") +
                                              QLatin1String(kLibraryFileName));
    if (QFileInfo::exists(installed)) return installed;
  }
  return QLatin1String(kLibraryFileName);
}

}  // namespace kavora
