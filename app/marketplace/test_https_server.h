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

 private:
  void Serve(QTcpSocket* socket);

  Handler handler_;
  std::unique_ptr<QTcpServer> server_;
  bool tls_ = false;
  QList<ReceivedRequest> requests_;
};

}  // namespace kavora::testing
