#include "app/bridge/data_folder_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <cerrno>
#include <climits>

#include "app/bridge/private_folder.h"

namespace kavora {
namespace {

constexpr qint64 kMaxRecord = 4096;

// A write lock on the whole file. An open-file-description lock belongs to this one
// descriptor (another open of the file in this process neither shares nor drops it);
// where the kernel lacks those, a process lock serves.
bool LockWhole(int fd, int* err) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  if (errno == EINVAL) {
    lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) == 0) return true;
  }
  *err = errno;
  return false;
}

}  // namespace

DataFolderLock::DataFolderLock(QString folder)
    : path_(QDir(folder).filePath(QString::fromLatin1(kFileName))) {}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

QString DataFolderLock::HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return QString();
  return QString::fromLocal8Bit(name);
}

bool DataFolderLock::TryLock(const QString& socket) {
  if (locked()) return true;
  error_.clear();
  if (fd_ < 0) {
    // Never through a link: the file is ours, in our private folder.
    fd_ = ::open(QFile::encodeName(path_).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                 0600);
    if (fd_ < 0) {
      error_ = QStringLiteral("cannot open ") + path_ + QStringLiteral(": ") + ErrnoPhrase(errno);
      return false;
    }
  }
  int err = 0;
  if (!LockWhole(fd_, &err)) {
    if (err != EAGAIN && err != EACCES) {
      error_ = QStringLiteral("cannot lock ") + path_ + QStringLiteral(": ") + ErrnoPhrase(err);
    }
    // Kept open only while locked: a process lock would go with any close.
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  locked_ = true;
  // pid, host and socket, one a line: what a later launch needs to reach or name us.
  const QByteArray record = QByteArray::number(qint64(::getpid())) + '\n' +
                            HostName().toLocal8Bit() + '\n' + QFile::encodeName(socket) + '\n';
  if (::ftruncate(fd_, 0) != 0 ||
      ::pwrite(fd_, record.constData(), size_t(record.size()), 0) != ssize_t(record.size())) {
    // The lock holds all the same; a later launch then only cannot say who holds it.
    error_ = QStringLiteral("cannot record this process in ") + path_ + QStringLiteral(": ") +
             ErrnoPhrase(errno);
  }
  return true;
}

std::optional<DataFolderLock::Holder> DataFolderLock::holder() const {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QList<QByteArray> lines = file.read(kMaxRecord).split('\n');
  if (lines.size() < 3) return std::nullopt;
  bool ok = false;
  Holder h;
  h.pid = lines[0].toLongLong(&ok);
  if (!ok || h.pid <= 0) return std::nullopt;
  h.host = QString::fromLocal8Bit(lines[1]);
  h.socket = QFile::decodeName(lines[2]);
  return h;
}

}  // namespace kavora
