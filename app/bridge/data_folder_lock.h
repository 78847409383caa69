// One running app per data folder, whatever runtime folder each copy has: the holder
// keeps an advisory lock on a file in the data folder for its whole life, and records in
// it where it can be reached. The system drops the lock when the process ends, however it
// ends, so no stale lock is ever left to clean up.
#pragma once

#include <QString>
#include <optional>

namespace kavora {

class DataFolderLock {
 public:
  static constexpr char kFileName[] = "kavora-pc.lock";

  // Who holds the lock, as the holder recorded it.
  struct Holder {
    qint64 pid = 0;
    QString host;
    QString socket;  // the holder's single-instance socket; empty when it has none
  };

  explicit DataFolderLock(QString folder);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  // Takes the lock and records this process (and `socket`, where later launches reach it).
  // False when another process holds it (holder() then says who) or the file cannot be
  // used (error() says why; anything but a regular file at its path is refused, named, and
  // never opened to wait on).
  bool TryLock(const QString& socket);
  bool locked() const { return fd_ >= 0 && locked_; }
  std::optional<Holder> holder() const;
  QString error() const { return error_; }
  QString path() const { return path_; }

  // This machine's name, as holders record it.
  static QString HostName();

 private:
  QString path_;
  int fd_ = -1;
  bool locked_ = false;
  QString error_;
};

}  // namespace kavora
