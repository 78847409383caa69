// A loopback HTTP(S) server for the client's tests, with a certificate authority made at
// test time by the openssl command, so no key material lives in the repository.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>

namespace kavora::testing {

// A CA and one server certificate for 127.0.0.1 signed by it.
struct TestPki {
  QSslCertificate ca;
  QSslConfiguration server;  // local certificate and key, for the server side

  static TestPki Make(const QString& name);
};

struct ReceivedRequest {
  QByteArray path;
  QByteArray head;  // request line and headers, as sent
};

class TestHttpServer {
 public:
  // The handler writes the whole answer (or starts timers that do) to the socket.
  using Handler = std::function<void(QTcpSocket* socket, const ReceivedRequest& request)>;

  // With a configuration the server speaks TLS; without one, plain HTTP.
  explicit TestHttpServer(Handler handler, const QSslConfiguration* tls = nullptr);
  ~TestHttpServer();

  QString origin() const;
  const QList<ReceivedRequest>& requests() const { return requests_; }

  // "HTTP/1.1 <status>" with the given extra header lines, a Content-Length unless
  // `close_delimited`, the body, then the connection closes.
  static void Respond(QTcpSocket* socket, int status, const QByteArray& body,
                      const QByteArray& headers = {}, bool close_delimited = false);
  // "HTTP/1.1 200" announcing 1 000 000 bytes, then one byte every 50 ms while the
  // connection lasts: a body that never ends in a test's time.
  static void RespondSlowly(QTcpSocket* socket);

 private:
  void Serve(QTcpSocket* socket);

  Handler handler_;
  std::unique_ptr<QTcpServer> server_;
  bool tls_ = false;
  QList<ReceivedRequest> requests_;
};

// A loopback marketplace answering the catalogue at ".../plugins" and the package at any
// other path. It has a thread of its own, so that it answers while the test's thread
// blocks (in the X tools, say).
class MarketplaceServer {
 public:
  // With a configuration it speaks TLS; without one, plain http (loopback only).
  MarketplaceServer(const QByteArray& catalogue, const QByteArray& package,
                    const QSslConfiguration* tls = nullptr);
  ~MarketplaceServer();

  QString origin() const { return server_->origin(); }

 private:
  void InThread(const std::function<void()>& work);

  QThread thread_;
  QObject in_thread_;
  std::unique_ptr<TestHttpServer> server_;
};

}  // namespace kavora::testing
