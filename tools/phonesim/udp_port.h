// The phone's one UDP socket, shared by its plaintext envelopes and its DTLS records the
// way a real phone shares it: a reader task sorts datagrams by their first byte ("{" is
// plaintext) and hands the DTLS records of one peer to a packet connection that the DTLS
// client runs over. The simulator's tests use the same port for their stand-in host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "firmware/base/error.h"
#include "firmware/transport/lane_queue.h"
#include "firmware/transport/packet_conn.h"
#include "firmware/transport/udp_addr.h"
#include "firmware/transport/udp_socket.h"

namespace padwire::phonesim {

struct Datagram {
  std::string data;
  transport::UdpAddr from;
};

class UdpPort : public std::enable_shared_from_this<UdpPort> {
 public:
  // Binds `local` (a loopback address with port 0 picks a free port) and starts reading.
  static Result<std::shared_ptr<UdpPort>> Open(const transport::UdpAddr& local);
  ~UdpPort();
  UdpPort(const UdpPort&) = delete;
  UdpPort& operator=(const UdpPort&) = delete;

  transport::UdpAddr LocalAddr() const { return local_; }

  // The next plaintext datagram, waiting until `until`; nullopt on time-out or close.
  std::optional<Datagram> ReadPlain(std::chrono::steady_clock::time_point until);
  Error WriteTo(std::string_view data, const transport::UdpAddr& to);

  // A packet connection for the DTLS records of `peer`. Opening a new one closes the
  // previous one; records of other senders are dropped.
  std::shared_ptr<transport::PacketConn> Lane(const transport::UdpAddr& peer);

  // Stops the reader and releases the socket. Idempotent.
  void Close();

  class PeerLane;

 private:
  UdpPort(std::shared_ptr<transport::UdpSocket> socket, transport::UdpAddr local);
  void ReadLoop(std::stop_token stop);

  static constexpr size_t kPlainQueue = 256;

  std::shared_ptr<transport::UdpSocket> socket_;
  transport::UdpAddr local_;
  std::mutex mu_;
  std::condition_variable plain_cv_;
  std::deque<Datagram> plain_;       // under mu_
  std::shared_ptr<PeerLane> lane_;   // under mu_
  bool closed_ = false;              // under mu_
  std::jthread reader_;
};

}  // namespace padwire::phonesim
