// Shared by the server accept and the test/simulator client; not part of the package's
// public interface.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "firmware/dtlsidentity/dtlsidentity.h"
#include "firmware/transport/udp_addr.h"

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
#ifdef PADWIRE_FUZZ_CLEAR_DTLS
  // The fuzz build's channel without a handshake (see conn.cpp).
  static Result<std::shared_ptr<Conn>> AcceptClear(std::shared_ptr<transport::PacketConn> lane,
                                                   const Deadline& deadline);
#endif
  static void MarkHelloWithoutEMS(Conn& conn) { conn.hello_without_ems_ = true; }
  static const std::string& ExpectedFingerprint(const Conn& conn) { return conn.expected_fp_; }
  // The sender of the datagram that DTLSv1_listen is answering.
  static const transport::UdpAddr& HelloSender(const Conn& conn) { return conn.hello_sender_; }
};

// HelloVerifyRequest cookies: HMAC-SHA256 over the secret's epoch and the sender's
// address and port, under a key drawn once per instance. The epoch moves every `life`, so
// a cookie is good for the epoch it was made in and the next one, whichever peer object
// answers it, and only for the sender it was issued to.
class CookieKeys {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLife{300};

  explicit CookieKeys(std::chrono::seconds life = kLife);
  std::string Make(const transport::UdpAddr& peer, clock::time_point now) const;
  bool Verify(const transport::UdpAddr& peer, std::string_view cookie, clock::time_point now) const;

 private:
  std::string MakeFor(const transport::UdpAddr& peer, int64_t epoch) const;
  int64_t EpochOf(clock::time_point now) const;

  std::array<unsigned char, 32> key_{};
  std::chrono::seconds life_;
};

// The last OpenSSL error of this thread as text ("" when none); clears the queue.
std::string TakeOpenSSLError();

}  // namespace padwire::dtlsidentity
