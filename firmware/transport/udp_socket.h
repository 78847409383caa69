// The bridge's UDP socket: bound on every interface, IPv4 and IPv6 at once, opened
// close-on-exec. Senders on IPv4 are reported as plain IPv4 ("a.b.c.d:port").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "firmware/base/error.h"
#include "firmware/transport/udp_addr.h"

namespace padwire::transport {

// The methods a reader and writer use are virtual so that a test double (the sequence
// fuzzer's, which must not open a socket) can stand in for the kernel's socket.
class UdpSocket {
 public:
  // Binds [::]:port dual-stack (IPV6_V6ONLY off); port 0 picks a free port. Errors read
  // "listen udp :<port>: <reason>".
  static Result<std::shared_ptr<UdpSocket>> Listen(uint16_t port);
  // Binds one local address only (tests bind "127.0.0.1:0" or "[::1]:0").
  static Result<std::shared_ptr<UdpSocket>> ListenOn(const UdpAddr& local);

  virtual ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  uint16_t LocalPort() const { return local_port_; }
  // The receive buffer the kernel granted (SO_RCVBUF as read back); 0 once closed.
  int ReceiveBufferBytes() const;

  // Waits at most `timeout` for one datagram (a longer one is cut to `buf`). Fails with
  // "i/o timeout" when none came, and with "use of closed network connection" once
  // closed; Close wakes a waiting reader at once.
  virtual Result<size_t> ReadFrom(std::span<uint8_t> buf, UdpAddr* from,
                                  std::chrono::milliseconds timeout);
  virtual Result<size_t> WriteTo(std::span<const uint8_t> data, const UdpAddr& to);

  // Releases the port. Later calls do nothing and return no error.
  virtual Error Close();
  virtual bool Closed() const;

 protected:
  // A double passes fd -1 and overrides every virtual method.
  UdpSocket(int fd, bool v6, uint16_t port);

 private:

  // Readers and writers hold the shared side for the length of one system call, so
  // the descriptor is never closed (and its number reused) under them.
  mutable std::shared_mutex fd_mu_;
  int fd_;
  bool v6_;
  uint16_t local_port_;
  bool closed_ = false;  // under fd_mu_
  std::atomic<bool> closing_{false};  // set by Close before it shuts the reading side
  std::atomic<int64_t> receive_timeout_ms_{0};  // SO_RCVTIMEO as last set; 0 = none
};

}  // namespace padwire::transport
