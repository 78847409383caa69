#include "app/bridge/data_folder_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// What a path that is not a regular file is, for the message that names it.
QString KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return QStringLiteral("a symbolic link");
  if (S_ISDIR(mode)) return QStringLiteral("a folder");
  if (S_ISFIFO(mode)) return QStringLiteral("a named pipe (FIFO)");
  if (S_ISSOCK(mode)) return QStringLiteral("a socket");
  if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral("a device");
  return QStringLiteral("not a regular file");
}

QString NotAFile(const QString& path, mode_t mode) {
  return path + QStringLiteral(" is ") + KindOf(mode) +
         QStringLiteral(", not the app's lock file: remove it so that the app can make its own");
}

// Opens the lock file as a regular file only: never through a link, and never waiting on
// a FIFO or a device that something put there (a later launch would hang on it). Anything
// else is refused with `error` naming it. -1 when it cannot be used.
int OpenLockFile(const QString& path, int flags, QString* error) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  // What is there is looked at first, so that no device or FIFO is ever opened.
  if (::lstat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *error = NotAFile(path, st.st_mode);
    return -1;
  }
  const int fd = ::open(native.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (::lstat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
      *error = NotAFile(path, st.st_mode);
    } else {
      *error = QStringLiteral("cannot open ") + path + QStringLiteral(": ") + ErrnoPhrase(err);
    }
    return -1;
  }
  // Whatever replaced the file between the look and the open is refused all the same.
  if (::fstat(fd, &st) != 0) {
    *error = QStringLiteral("cannot read ") + path + QStringLiteral(": ") + ErrnoPhrase(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = NotAFile(path, st.st_mode);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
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
    fd_ = OpenLockFile(path_, O_RDWR | O_CREAT, &error_);
    if (fd_ < 0) return false;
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
  QString error;
  const int fd = OpenLockFile(path_, O_RDONLY, &error);
  if (fd < 0) return std::nullopt;
  QByteArray record(kMaxRecord, '\0');
  const ssize_t n = ::pread(fd, record.data(), size_t(record.size()), 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  record.truncate(qsizetype(n));
  const QList<QByteArray> lines = record.split('\n');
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
