/*
 * Uses a lock file to decide whether this launch is the primary, and carries one-line requests
 * from later launches to it over a local socket. Start either takes the lock and listens, or
 * builds a request and hands it to Notify, which blocks until the answer or the deadline. On the
 * primary, OnConnection gathers the line, answers, emits a signal and hangs up. It is driven by
 * socket signals, so the primary answers only while its thread runs an event loop.
 */
#include "app/ui/shell/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include "app/ui/shell/window_methods.h"

namespace kavora {

namespace {

constexpr char kSocketName[] = "kavora-pc.sock";
constexpr QByteArrayView kShow = "show\n";
constexpr QByteArrayView kOpen = "open ";
constexpr QByteArrayView kShown = "ok\n";
// The requests are one short line; anything longer is not ours.
constexpr qint64 kMaxLine = 64;

}  // namespace

SingleInstance::SingleInstance(QString runtime_dir, QObject* parent) : QObject(parent) {
  if (runtime_dir.isEmpty()) runtime_dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime_dir.isEmpty()) {
    runtime_dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  }
  socket_path_ = QDir(runtime_dir).filePath(QString::fromLatin1(kSocketName));
}

SingleInstance::~SingleInstance() {
  // Runs before the members are destroyed, so listening stops before lock_ is released to the next
  // primary.
  if (server_ != nullptr) server_->close();
}

SingleInstance::Role SingleInstance::Start(int wait_ms, const QString& window) {
  lock_ = std::make_unique<QLockFile>(socket_path_ + QStringLiteral(".lock"));
  // The lock is held for the process's life; a lock left by a dead process is taken over.
  lock_->setStaleLockTime(0);
  if (lock_->tryLock(0)) {
    // A socket file left by a dead primary would make listen() fail. Only the lock holder may
    // remove it, or a running primary would lose its socket.
    QLocalServer::removeServer(socket_path_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socket_path_)) {
      error_ = server_->errorString();
      return Role::kPrimary;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::OnConnection);
    return Role::kPrimary;
  }
  lock_.reset();
  const QByteArray request =
      window.isEmpty() ? kShow.toByteArray() : kOpen.toByteArray() + window.toUtf8() + '\n';
  return Notify(wait_ms, request) ? Role::kSecondaryNotified : Role::kSecondaryUnreachable;
}

bool SingleInstance::Notify(int wait_ms, const QByteArray& request) {
  const QDeadlineTimer deadline(wait_ms);
  // The primary may hold the lock but not listen yet: retry until the deadline.
  while (true) {
    QLocalSocket socket;
    socket.connectToServer(socket_path_);
    // At least 1 ms, so even wait_ms 0 makes one attempt before the deadline check below ends the
    // loop.
    if (socket.waitForConnected(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())))) {
      socket.write(request);
      socket.flush();
      QByteArray answer;
      while (!answer.endsWith('\n') && answer.size() < kMaxLine && !deadline.hasExpired()) {
        if (!socket.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())))) {
          break;
        }
        answer += socket.read(kMaxLine - answer.size());
      }
      // The primary hangs up without a word on a request it refuses, so that ends here just as a
      // timeout does.
      if (answer == kShown) return true;
      error_ = QStringLiteral("the running instance did not answer");
      return false;
    }
    if (deadline.hasExpired()) {
      error_ = QStringLiteral("cannot reach the running instance: ") + socket.errorString();
      return false;
    }
    QThread::msleep(50);
  }
}

void SingleInstance::OnConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    socket->setParent(this);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Reads are small and bounded; the partial line is kept on the socket object.
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      QByteArray line = socket->property("kavora_line").toByteArray();
      // Reads one byte past the limit to make an overlong line visible: with 60 bytes kept, up to
      // 5 more are taken, and a total of 65 aborts.
      line += socket->read(kMaxLine + 1 - line.size());
      if (line.size() > kMaxLine) {
        socket->abort();
        return;
      }
      socket->setProperty("kavora_line", line);
      if (!line.endsWith('\n')) return;
      // Only the windows a command line may name (WindowKindFor) are opened.
      QString window;
      if (line.startsWith(kOpen)) {
        // "open plugins\n" loses its 5-byte prefix and the newline, leaving "plugins".
        const QString named = QString::fromUtf8(line.sliced(kOpen.size()).chopped(1));
        if (WindowKindFor(named) != WindowKind::kMain) window = named;
      }
      if (line == kShow || !window.isEmpty()) {
        // Answered before the signal, because directly connected slots run inside the emit and
        // would keep the other launch waiting.
        socket->write(kShown.data(), kShown.size());
        socket->flush();
        if (window.isEmpty()) {
          emit showRequested();
        } else {
          emit openRequested(window);
        }
      }
      socket->disconnectFromServer();
    });
  }
}

}  // namespace kavora
