// A datagram connection with deadlines: what the DTLS server reads and writes through.
// The demultiplexer hands one out per DTLS peer lane; tests can use a pair of fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "firmware/base/error.h"
#include "firmware/transport/udp_addr.h"

namespace padwire::transport {

// The error text of an expired deadline.
inline constexpr const char* kTimeoutText = "i/o timeout";
// The error text of an operation on a closed connection.
inline constexpr const char* kClosedText = "use of closed network connection";

inline bool IsTimeout(const Error& err) { return err.Is(kTimeoutText); }
inline bool IsClosed(const Error& err) { return err.Is(kClosedText); }

class PacketConn {
 public:
  using time_point = std::chrono::steady_clock::time_point;  // {} means no deadline

  virtual ~PacketConn() = default;
  // Reads one datagram into `buf` (a longer datagram is cut) and its sender into `from`.
  virtual Result<size_t> ReadFrom(std::span<uint8_t> buf, UdpAddr* from) = 0;
  // Writes one datagram to `to`, or to the connection's peer when `to` is null/invalid.
  virtual Result<size_t> WriteTo(std::span<const uint8_t> data, const UdpAddr* to) = 0;
  virtual Error Close() = 0;
  virtual Error SetDeadline(time_point t) = 0;
  virtual Error SetReadDeadline(time_point t) = 0;
  virtual Error SetWriteDeadline(time_point t) = 0;
};

}  // namespace padwire::transport
