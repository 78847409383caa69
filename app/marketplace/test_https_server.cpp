/*
 * Provides loopback HTTP and HTTPS servers for tests, with certificates generated on the spot by
 * the openssl command. Make creates a CA and a server certificate; the resulting configuration
 * switches TestHttpServer to TLS. That server cuts incoming bytes into requests, records each and
 * hands it to the handler, which answers on the socket. MarketplaceServer runs one such server in
 * its own thread and must create and destroy it there.
 */
#include "app/marketplace/test_https_server.h"

#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <stdexcept>

namespace kavora::testing {
namespace {

// Arguments go to the program directly, with no shell quoting. A program that does not start, runs
// past 60 seconds or exits non-zero throws.
void RunOpenssl(const QString& dir, const QStringList& args) {
  QProcess process;
  process.setWorkingDirectory(dir);
  process.start("openssl", args);
  if (!process.waitForFinished(60'000) || process.exitCode() != 0) {
    throw std::runtime_error("openssl failed: " + process.readAllStandardError().toStdString());
  }
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error("cannot read " + path.toStdString());
  return file.readAll();
}

}  // namespace

// The files live in a temporary directory that is deleted on return, so everything needed is
// loaded into `pki` before then.
TestPki TestPki::Make(const QString& name) {
  QTemporaryDir dir;
  const QString d = dir.path();
  // -nodes leaves the keys unencrypted, so QSslKey can read them below without a passphrase.
  const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  RunOpenssl(
      d, QStringList{"req", "-x509"} + ec +
             QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj",
                         "/CN=" + name + " test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  RunOpenssl(
      d, QStringList{"req"} + ec +
             QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
  QFile ext(d + "/ext.cnf");
  ext.open(QIODevice::WriteOnly);
  ext.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  // Closing flushes the text to disk before openssl reads it.
  ext.close();
  // The address is added at signing through the extension file; a client connecting by IP matches
  // it against this subjectAltName entry.
  RunOpenssl(d, {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf"});
  TestPki pki;
  pki.ca = QSslCertificate(ReadAll(d + "/ca.crt"));
  pki.server = QSslConfiguration::defaultConfiguration();
  pki.server.setLocalCertificate(QSslCertificate(ReadAll(d + "/server.crt")));
  pki.server.setPrivateKey(QSslKey(ReadAll(d + "/server.key"), QSsl::Ec));
  // The server asks for no client certificate; the client's check of the server is unaffected.
  pki.server.setPeerVerifyMode(QSslSocket::VerifyNone);
  return pki;
}

TestHttpServer::TestHttpServer(Handler handler, const QSslConfiguration* tls)
    : handler_(std::move(handler)), tls_(tls != nullptr) {
  if (tls) {
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(*tls);
    server_ = std::move(server);
  } else {
    server_ = std::make_unique<QTcpServer>();
  }
  // QSslServer queues a connection only once its handshake is done, so Serve can treat both kinds
  // of socket alike.
  QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, [this] {
    while (QTcpSocket* socket = server_->nextPendingConnection()) Serve(socket);
  });
  // Port 0 lets the system pick a free port, which origin() then reports.
  if (!server_->listen(QHostAddress::LocalHost, 0)) {
    throw std::runtime_error("cannot listen on loopback");
  }
}

TestHttpServer::~TestHttpServer() { server_->close(); }

QString TestHttpServer::origin() const {
  return QString("%1://127.0.0.1:%2").arg(tls_ ? "https" : "http").arg(server_->serverPort());
}

void TestHttpServer::Serve(QTcpSocket* socket) {
  // Shared by successive readyRead calls, because a request head may arrive in pieces.
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
    buffer->append(socket->readAll());
    qsizetype end;
    // Handles several heads in one read and leaves an unfinished one for the next. Bodies are not
    // parsed, so requests must have none, as with GET.
    while ((end = buffer->indexOf("\r\n\r\n")) >= 0) {
      ReceivedRequest request;
      request.head = buffer->left(end + 4);
      buffer->remove(0, end + 4);
      // "GET /a HTTP/1.1" splits at its spaces and gives the path "/a".
      QList<QByteArray> line = request.head.left(request.head.indexOf("\r\n")).split(' ');
      request.path = line.size() > 1 ? line[1] : QByteArray();
      requests_.append(request);
      handler_(socket, request);
    }
  });
}

// Each line in `headers` must end with its own CRLF, as only the closing blank line is added here.
// Without a Content-Length the client learns the body's end from the close.
void TestHttpServer::Respond(QTcpSocket* socket, int status, const QByteArray& body,
                             const QByteArray& headers, bool close_delimited) {
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\nConnection: close\r\n";
  if (!close_delimited) head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  head += headers + "\r\n";
  socket->write(head + body);
  // Pending bytes are still written before the socket closes.
  socket->disconnectFromHost();
}

void TestHttpServer::RespondSlowly(QTcpSocket* socket) {
  socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
  // Owned by the socket, so it stops when the socket is deleted. At 20 bytes a second the
  // announced body would take nearly 14 hours.
  auto* trickle = new QTimer(socket);
  QObject::connect(trickle, &QTimer::timeout, socket, [socket] { socket->write("."); });
  trickle->start(50);
}

MarketplaceServer::MarketplaceServer(const QByteArray& catalogue, const QByteArray& package,
                                     const QSslConfiguration* tls) {
  // The thread must run before InThread is used, since that call blocks until the thread's event
  // loop does the work.
  thread_.start();
  in_thread_.moveToThread(&thread_);
  InThread([&] {
    server_ = std::make_unique<TestHttpServer>(
        [catalogue, package](QTcpSocket* socket, const ReceivedRequest& request) {
          TestHttpServer::Respond(socket, 200,
                                  request.path.endsWith("/plugins") ? catalogue : package);
        },
        tls);
  });
}

MarketplaceServer::~MarketplaceServer() {
  // The server is destroyed in the thread that owns its sockets, before that event loop ends.
  InThread([&] { server_.reset(); });
  thread_.quit();
  thread_.wait();
}

// Returns only when `work` has finished, which lets callers capture locals by reference. Calling
// it from the server's own thread would deadlock.
void MarketplaceServer::InThread(const std::function<void()>& work) {
  QMetaObject::invokeMethod(&in_thread_, work, Qt::BlockingQueuedConnection);
}

}  // namespace kavora::testing
