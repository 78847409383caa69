// The demultiplexer of the bridge's one UDP port. One task reads every datagram: a
// datagram that begins with "{" goes to the plaintext queue (ReadPlain); anything else
// goes to the lane of its sender, if the server prepared one with PeerConn, and is
// dropped otherwise. Writes go straight to the shared socket.
//
// A re-handshake from the same address must close the old connection BEFORE asking
// PeerConn again: PeerConn reuses a live lane, and closing the old connection afterwards
// would close the lane that the new one reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "firmware/base/bounded_queue.h"
#include "firmware/base/error.h"
#include "firmware/transport/lane_queue.h"
#include "firmware/transport/packet_conn.h"
#include "firmware/transport/udp_addr.h"
#include "firmware/transport/udp_socket.h"

namespace padwire::transport {

inline constexpr size_t kPlainQueueSize = 64;
inline constexpr size_t kLaneQueueSize = 64;
inline constexpr size_t kMaxLanes = 2;
inline constexpr auto kPlainOfferWait = std::chrono::milliseconds(50);
inline constexpr auto kReadInterval = std::chrono::milliseconds(500);
inline constexpr size_t kMaxDatagram = 65535;
inline constexpr const char* kDemuxClosedText = "demux closed";

// Datagrams the reading task dropped, by reason (for diagnostics and tests).
struct DemuxDrops {
  uint64_t plain_full = 0;  // plaintext queue still full after the 50 ms wait
  uint64_t lane_full = 0;   // the sender's lane was full
  uint64_t no_lane = 0;     // not plaintext, and the sender has no open lane
};

// The drops of every demultiplexer of this process since it started, for a caller that
// cannot reach the server's own (the benchmark host drives the bridge through its C
// interface).
DemuxDrops ProcessDrops();

class Demux : public std::enable_shared_from_this<Demux> {
 public:
  // Takes over the reading side of `conn` and starts the reading task. A plaintext
  // datagram waits at most `plain_offer_wait` for room in the plaintext queue.
  static std::shared_ptr<Demux> New(
      std::shared_ptr<UdpSocket> conn,
      std::chrono::milliseconds plain_offer_wait = kPlainOfferWait);
  ~Demux();
  Demux(const Demux&) = delete;
  Demux& operator=(const Demux&) = delete;

  // Waits for the next plaintext datagram; "demux closed" once the demux is closed.
  Result<Datagram> ReadPlain();

  // A packet connection on `addr`'s lane: a live lane is shared, a closed one replaced;
  // a new lane only while fewer than 2 exist. Null when the limit is reached, `addr` is
  // invalid or the demux is closed.
  std::shared_ptr<PacketConn> PeerConn(const UdpAddr& addr);

  // Closes every lane and the socket and waits for the reading task. Idempotent; always
  // returns no error.
  Error Close();

  // One datagram through the shared socket (the server's plaintext send path).
  Result<size_t> WriteTo(std::span<const uint8_t> data, const UdpAddr& to);

  uint16_t LocalPort() const { return conn_->LocalPort(); }
  size_t LaneCount() const;
  // Every lane is closed or has its reader waiting with all it was given read.
  bool LanesSettled() const;
  // Calls of ReadPlain so far: a reader that handled what it took is back for more.
  uint64_t PlainReads() const { return plain_reads_.load(); }
  DemuxDrops Drops() const;

  using Lane = LaneQueue;
  struct DropCounters {
    std::atomic<uint64_t> plain_full{0};
    std::atomic<uint64_t> lane_full{0};
    std::atomic<uint64_t> no_lane{0};
    DemuxDrops Load() const;
  };

 private:
  Demux(std::shared_ptr<UdpSocket> conn, std::chrono::milliseconds plain_offer_wait);
  void ReadLoop(std::stop_token stop);
  // Removes `addr`'s lane only if it is still `lane`.
  void DropLane(const std::string& addr, const std::shared_ptr<Lane>& lane);
  // Counts one dropped datagram here and in ProcessDrops.
  void CountDrop(std::atomic<uint64_t> DropCounters::*reason);

  friend class PeerPacketConn;

  std::shared_ptr<UdpSocket> conn_;
  const std::chrono::milliseconds plain_offer_wait_;
  BoundedQueue<Datagram> plain_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Lane>> lanes_;  // under mu_, by UdpAddr::Key
  std::atomic<bool> stopping_{false};  // set under mu_, so lane lookups see it in order
  std::once_flag close_once_;
  DropCounters drops_;
  std::atomic<uint64_t> plain_reads_{0};
  std::jthread reader_;
};

}  // namespace padwire::transport
