// Shared by the server accept and the test/simulator client; not part of the package's
// public interface.
#pragma once

#include "firmware/dtlsidentity/dtlsidentity.h"

namespace padwire::dtlsidentity {

struct Conn::Internal {
  // Wraps `ssl` (owned from now on, with `ctx`) around `lane` through the one-datagram BIO.
  static Result<std::shared_ptr<Conn>> Create(std::shared_ptr<transport::PacketConn> lane,
                                              SSL_CTX* ctx, SSL* ssl, size_t mtu);
  static Error Handshake(Conn& conn, const Deadline& deadline, bool require_ems);
  // The server's stateless first step: answers ClientHellos with a cookie and returns
  // once one comes back with it; every other datagram is dropped unanswered.
  static Error Listen(Conn& conn, const Deadline& deadline);
  static void SetExpectedFingerprint(Conn& conn, std::string fp) {
    conn.expected_fp_ = std::move(fp);
  }
  static Conn* FromSSL(SSL* ssl);
  static void MarkHelloWithoutEMS(Conn& conn) { conn.hello_without_ems_ = true; }
  static const std::string& ExpectedFingerprint(const Conn& conn) { return conn.expected_fp_; }
};

// The last OpenSSL error of this thread as text ("" when none); clears the queue.
std::string TakeOpenSSLError();

}  // namespace padwire::dtlsidentity
