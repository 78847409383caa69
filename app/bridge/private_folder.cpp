/*
 * Decides whether a folder is a real directory of the effective user with no access for group or
 * others, and can create it or tighten its mode on the way. Both public checks go through Inspect,
 * which opens the folder once and then judges and changes it through that descriptor, so the
 * answer concerns the folder opened even if the path is renamed meanwhile. The result is a phrase
 * about the subject, or an empty string when nothing is wrong.
 */
#include "app/bridge/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

#include "firmware/base/atomic_file.h"

namespace kavora {
namespace {

QString Inspect(const QString& path, const QString& subject, bool missing_ok, bool make) {
  if (path.isEmpty()) return subject + QStringLiteral(" has no known location");
  const QByteArray native = QFile::encodeName(path);
  // EEXIST is not a failure here: whatever already has the name is judged by the open and the
  // checks below.
  if (make && ::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
    return subject + QStringLiteral(" cannot be created: ") + ErrnoPhrase(errno);
  }
  // O_NOFOLLOW: the mode below changes on this folder, never on what a link points to.
  const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because the lstat below may overwrite errno. It looks at the entry itself, so a
    // link or a plain file gets its own phrase instead of the open's error text.
    const int err = errno;
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return subject + QStringLiteral(" is a symbolic link");
      if (!S_ISDIR(st.st_mode)) return subject + QStringLiteral(" is not a folder");
    }
    // A missing folder passes only in a check; MakePrivateFolder passes false for missing_ok.
    if (err == ENOENT && missing_ok) return QString();
    if (err == ENOENT) return subject + QStringLiteral(" does not exist");
    return subject + QStringLiteral(" cannot be opened: ") + ErrnoPhrase(err);
  }
  QString problem;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    problem = subject + QStringLiteral(" cannot be read: ") + ErrnoPhrase(errno);
  } else if (st.st_uid != ::geteuid()) {
    // Ownership is tested before the mode, so another user's folder is reported and its mode left
    // alone.
    problem = subject + QStringLiteral(" belongs to another user");
  } else if ((st.st_mode & 077) != 0) {
    // Any group or other bit counts: 0755 & 077 is 055, so a check reports the folder, while a
    // make sets it to 0700 and reads the mode back.
    if (!make) {
      problem = subject + QStringLiteral(" is open to other users");
    } else if (::fchmod(fd, 0700) != 0) {
      problem = subject + QStringLiteral(" cannot be made private: ") + ErrnoPhrase(errno);
    } else if (::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
      // A file system without modes accepts the change and keeps the folder open.
      problem = subject + QStringLiteral(" cannot be made private");
    }
  }
  ::close(fd);
  return problem;
}

}  // namespace

QString ErrnoPhrase(int err) { return QString::fromStdString(padwire::ErrnoText(err)); }

QString PrivateFolderProblem(const QString& path, const QString& subject, bool missing_ok) {
  return Inspect(path, subject, missing_ok, false);
}

QString MakePrivateFolder(const QString& path, const QString& subject) {
  return Inspect(path, subject, false, true);
}

// An empty path is left out together with its space, as in "The data folder cannot be used: it has
// no known location".
QString UnusableFolderText(const QString& what, const QString& path, const QString& problem) {
  QString text = QStringLiteral("The ") + what + QStringLiteral(" folder ");
  if (!path.isEmpty()) text += path + QLatin1Char(' ');
  return text + QStringLiteral("cannot be used: ") + problem;
}

}  // namespace kavora
