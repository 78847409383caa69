// A UDP peer address. IPv4-mapped IPv6 addresses are kept as plain IPv4, so that the
// text form ("a.b.c.d:port", "[v6]:port") is the same key everywhere: lanes, sessions
// and replies.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "firmware/base/error.h"

namespace padwire::transport {

class UdpAddr {
 public:
  UdpAddr() = default;
  // From a socket address as recvfrom fills it; v4-mapped v6 becomes v4.
  static UdpAddr FromSockaddr(const sockaddr* sa, socklen_t len);
  // "127.0.0.1:55555" or "[::1]:55555".
  static Result<UdpAddr> Parse(const std::string& text);

  bool valid() const { return len_ != 0; }
  bool is_v4() const { return valid() && storage_.ss_family == AF_INET; }
  uint16_t port() const;
  std::string ToString() const;  // "" when invalid
  // Equal exactly when ToString is, without formatting text (no interface-name lookup
  // for scoped IPv6): the key of per-datagram lookups. "" when invalid.
  std::string Key() const;
  // For sending on a dual-stack (AF_INET6) socket: v4 addresses come back v4-mapped.
  void ToSockaddrV6(sockaddr_in6* out) const;
  const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t sockaddr_len() const { return len_; }

  bool operator==(const UdpAddr& other) const { return Key() == other.Key(); }

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

}  // namespace padwire::transport
