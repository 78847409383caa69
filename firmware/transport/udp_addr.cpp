/*
 * Converts a UDP endpoint between socket structures, text and a binary key. FromSockaddr is the
 * way in, for Parse too: it turns IPv4-mapped IPv6 addresses into plain IPv4, so one peer has the
 * same text and key whichever socket family reported it. The other methods branch on the stored
 * family, and ToSockaddrV6 maps IPv4 back into the IPv6 form.
 */
#include "firmware/transport/udp_addr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

namespace padwire::transport {

UdpAddr UdpAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  UdpAddr out;
  if (sa == nullptr) return out;
  // The length is checked before the copy so that a short structure is not read past its end; it
  // yields the default address, as does any other family.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&out.storage_, sa, sizeof(sockaddr_in));
    out.len_ = sizeof(sockaddr_in);
    return out;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof(in6));
    // The last 4 of the 16 address bytes are the IPv4 address. The port needs no conversion, as
    // both structures hold it in network order.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      sockaddr_in in4{};
      in4.sin_family = AF_INET;
      in4.sin_port = in6.sin6_port;
      std::memcpy(&in4.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
      std::memcpy(&out.storage_, &in4, sizeof(in4));
      out.len_ = sizeof(in4);
      return out;
    }
    std::memcpy(&out.storage_, &in6, sizeof(in6));
    out.len_ = sizeof(in6);
  }
  return out;
}

Result<UdpAddr> UdpAddr::Parse(const std::string& text) {
  auto bad = [&] { return Error::Format("invalid udp address: %s", text.c_str()); };
  std::string host;
  std::string port_text;
  bool bracketed = !text.empty() && text[0] == '[';
  if (bracketed) {
    auto close = text.find(']');
    // For "[::]:80" close is 3: the host is the 2 characters from index 1, and the port text
    // starts at index 5.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad();
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // A second colon means IPv6 without brackets, where the port could not be told from the
    // address.
    if (colon == std::string::npos || text.find(':') != colon) return bad();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // At most five digits keep the sum from overflowing; 99999 passes here and fails the range check
  // below.
  if (port_text.empty() || port_text.size() > 5) return bad();
  unsigned long port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return bad();
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) return bad();

  sockaddr_in in4{};
  if (!bracketed && inet_pton(AF_INET, host.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    in4.sin_port = htons(static_cast<uint16_t>(port));
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&in4), sizeof(in4));
  }
  sockaddr_in6 in6{};
  std::string zone;
  // inet_pton takes no zone, so it is cut off first.
  auto pct = host.find('%');
  if (pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
    if (zone.empty()) return bad();
  }
  if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) return bad();
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(static_cast<uint16_t>(port));
  if (!zone.empty()) {
    unsigned index = if_nametoindex(zone.c_str());
    // Not a known interface name: a decimal index is accepted instead, except 0, which means no
    // scope.
    if (index == 0) {
      char* end = nullptr;
      unsigned long n = std::strtoul(zone.c_str(), &end, 10);
      if (end == nullptr || *end != '\0' || n == 0) return bad();
      index = static_cast<unsigned>(n);
    }
    in6.sin6_scope_id = index;
  }
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof(in6));
}

uint16_t UdpAddr::port() const {
  if (!valid()) return 0;
  if (storage_.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
}

std::string UdpAddr::ToString() const {
  if (!valid()) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage_);
    inet_ntop(AF_INET, &in4->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(port());
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
  std::string host(buf);
  if (in6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    // Falls back to the number when the index has no interface name; Parse reads either form.
    if (if_indextoname(in6->sin6_scope_id, name) != nullptr) {
      host += "%" + std::string(name);
    } else {
      host += "%" + std::to_string(in6->sin6_scope_id);
    }
  }
  return "[" + host + "]:" + std::to_string(port());
}

// Raw bytes, zeros included: 7 for IPv4 (1 family, 2 port, 4 address), 23 for IPv6 (1, 2, 16 and 4
// of scope). The scope keeps equal link-local addresses on different interfaces apart.
std::string UdpAddr::Key() const {
  if (!valid()) return "";
  auto append = [](std::string* out, const void* data, size_t n) {
    out->append(static_cast<const char*>(data), n);
  };
  std::string key(1, static_cast<char>(storage_.ss_family));
  if (storage_.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage_);
    append(&key, &in4->sin_port, sizeof(in4->sin_port));
    append(&key, &in4->sin_addr, sizeof(in4->sin_addr));
    return key;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
  append(&key, &in6->sin6_port, sizeof(in6->sin6_port));
  append(&key, &in6->sin6_addr, sizeof(in6->sin6_addr));
  append(&key, &in6->sin6_scope_id, sizeof(in6->sin6_scope_id));
  return key;
}

void UdpAddr::ToSockaddrV6(sockaddr_in6* out) const {
  *out = sockaddr_in6{};
  out->sin6_family = AF_INET6;
  // An invalid address gives the IPv6 wildcard with port 0.
  if (!valid()) return;
  if (storage_.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage_);
    out->sin6_port = in4->sin_port;
    // Bytes 0 to 9 are already zero, so these two complete the IPv4-mapped prefix.
    out->sin6_addr.s6_addr[10] = 0xff;
    out->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&out->sin6_addr.s6_addr[12], &in4->sin_addr, 4);
    return;
  }
  std::memcpy(out, &storage_, sizeof(sockaddr_in6));
}

}  // namespace padwire::transport
