#include "firmware/transport/udp_socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "firmware/base/atomic_file.h"
#include "firmware/transport/packet_conn.h"

namespace padwire::transport {
namespace {

Error Fail(const std::string& what, int err) { return Error(what + ": " + ErrnoText(err)); }

// Closes `fd` after a failed step and reports that step's errno.
Error FailClosing(int fd, const std::string& what) {
  int err = errno;
  ::close(fd);
  return Fail(what, err);
}

// Room for bursts: at 50 000 datagrams a second the default buffer (about 200 KB) fills
// within a few milliseconds of the reader being late. The kernel caps the request at
// net.core.rmem_max; what it granted is in ReceiveBufferBytes().
constexpr int kReceiveBufferRequest = 4 << 20;

// Binds `fd` to `sa` and returns the actual port; closes `fd` on failure.
Result<uint16_t> Bind(int fd, const sockaddr* sa, socklen_t sa_len, const std::string& what) {
  // A refused size leaves the default buffer, which still works.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferRequest, sizeof(kReceiveBufferRequest));
  if (::bind(fd, sa, sa_len) != 0) return FailClosing(fd, what);
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return FailClosing(fd, what);
  }
  return UdpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&bound), len).port();
}

}  // namespace

UdpSocket::UdpSocket(int fd, bool v6, uint16_t port) : fd_(fd), v6_(v6), local_port_(port) {}

UdpSocket::~UdpSocket() { UdpSocket::Close(); }

Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(uint16_t port) {
  const std::string what = "listen udp :" + std::to_string(port);
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool v6 = true;
  if (fd < 0 && errno == EAFNOSUPPORT) {
    // A kernel without IPv6 still gets the IPv4 port.
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    v6 = false;
  }
  if (fd < 0) return Fail(what, errno);
  sockaddr_storage any{};
  socklen_t any_len;
  if (v6) {
    int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
      return FailClosing(fd, what);
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&any);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(port);
    any_len = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&any);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(port);
    any_len = sizeof(sockaddr_in);
  }
  Result<uint16_t> bound = Bind(fd, reinterpret_cast<sockaddr*>(&any), any_len, what);
  if (!bound.ok()) return bound.error();
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd, v6, *bound));
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::ListenOn(const UdpAddr& local) {
  const std::string what = "listen udp " + local.ToString();
  if (!local.valid()) return Error("listen udp: invalid address");
  int family = local.is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(what, errno);
  Result<uint16_t> bound = Bind(fd, local.sockaddr_ptr(), local.sockaddr_len(), what);
  if (!bound.ok()) return bound.error();
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd, family == AF_INET6, *bound));
}

Result<size_t> UdpSocket::ReadFrom(std::span<uint8_t> buf, UdpAddr* from,
                                   std::chrono::milliseconds timeout) {
  std::shared_lock lock(fd_mu_);
  if (closed_ || closing_.load()) return Error(kClosedText);
  // One blocking system call per datagram: the wait is the socket's own receive
  // time-out, set again only when a caller asks for another one, and Close ends it by
  // shutting the reading side down.
  const bool wait = timeout.count() > 0;
  if (wait && timeout.count() != receive_timeout_ms_.load()) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
      return Error("read udp: " + ErrnoText(errno));
    }
    receive_timeout_ms_.store(timeout.count());
  }
  for (;;) {
    sockaddr_storage sender{};
    socklen_t len = sizeof(sender);
    ssize_t got = ::recvfrom(fd_, buf.data(), buf.size(), wait ? 0 : MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&sender), &len);
    if (closing_.load()) return Error(kClosedText);
    if (got >= 0) {
      if (from != nullptr) {
        *from = UdpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&sender), len);
      }
      return static_cast<size_t>(got);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error(kTimeoutText);
    return Error("read udp: " + ErrnoText(errno));
  }
}

Result<size_t> UdpSocket::WriteTo(std::span<const uint8_t> data, const UdpAddr& to) {
  if (!to.valid()) return Error("write udp: invalid address");
  std::shared_lock lock(fd_mu_);
  if (closed_) return Error(kClosedText);
  sockaddr_in6 in6{};
  const sockaddr* sa = to.sockaddr_ptr();
  socklen_t len = to.sockaddr_len();
  if (v6_) {
    to.ToSockaddrV6(&in6);
    sa = reinterpret_cast<const sockaddr*>(&in6);
    len = sizeof(in6);
  }
  for (;;) {
    ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, sa, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Error("write udp " + to.ToString() + ": " + ErrnoText(errno));
  }
}

Error UdpSocket::Close() {
  {
    std::shared_lock lock(fd_mu_);
    if (closed_ || closing_.exchange(true)) return Error();
    // Ends a reader blocked in recvfrom, so that the exclusive lock below comes at once.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
  }
  std::unique_lock lock(fd_mu_);
  if (closed_) return Error();
  closed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return Error();
}

int UdpSocket::ReceiveBufferBytes() const {
  std::shared_lock lock(fd_mu_);
  if (closed_) return 0;
  int bytes = 0;
  socklen_t len = sizeof(bytes);
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, &len) != 0) return 0;
  return bytes;
}

bool UdpSocket::Closed() const {
  std::shared_lock lock(fd_mu_);
  return closed_;
}

}  // namespace padwire::transport
