// A datagram connection with deadlines: what the DTLS server reads and writes through.
// The demultiplexer hands one out per DTLS peer lane; tests can use a pair of fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // Takes one datagram on the thread that delivers it. Returns true when it left work
  // for the reader, which is then woken.
  using DirectReceiver = std::function<bool(std::span<const uint8_t> data, const UdpAddr& from)>;

  virtual ~PacketConn() = default;
  // Reads one datagram into `buf` (a longer datagram is cut) and its sender into `from`.
  virtual Result<size_t> ReadFrom(std::span<uint8_t> buf, UdpAddr* from) = 0;
  // Writes one datagram to `to`, or to the connection's peer when `to` is null/invalid.
  virtual Result<size_t> WriteTo(std::span<const uint8_t> data, const UdpAddr* to) = 0;
  virtual Error Close() = 0;
  virtual Error SetDeadline(time_point t) = 0;
  virtual Error SetReadDeadline(time_point t) = 0;
  virtual Error SetWriteDeadline(time_point t) = 0;

  // From now on a datagram that arrives while a reader waits in ReadFrom with nothing
  // queued before it goes to `receive` on the delivering thread instead of the queue,
  // so that the reader need not be woken for it. A reader woken by `receive` returning
  // true gets 0 bytes and no sender from ReadFrom. Returns false when the connection
  // cannot deliver directly; datagrams then keep going to ReadFrom.
  virtual bool SetDirectReceiver(DirectReceiver receive) {
    (void)receive;
    return false;
  }
};

}  // namespace padwire::transport
