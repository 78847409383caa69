// The datagrams of one peer between the task that delivers them and the one that reads
// them: a bounded queue with read and write deadlines, and the direct hand-over by which
// the delivering task does the reader's work itself while the reader waits idle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "firmware/base/error.h"
#include "firmware/transport/packet_conn.h"
#include "firmware/transport/udp_addr.h"

namespace padwire::transport {

struct Datagram {
  std::vector<uint8_t> data;
  UdpAddr addr;
};

class LaneQueue {
 public:
  using time_point = PacketConn::time_point;
  enum class Offered { kQueued, kFull, kClosed };

  explicit LaneQueue(size_t capacity) : capacity_(capacity) {}

  // Queues a copy of `data` (kFull when `capacity` datagrams wait already, kClosed once
  // closed), or, while a reader waits in Read with nothing queued, hands it to the direct
  // receiver on this thread: it then never takes the queue's room. A reader whose read
  // deadline passed with nothing queued counts as waiting until it reads again: it is
  // only on its way back, and under a steady stream the queue would otherwise take over
  // at every deadline.
  Offered Offer(std::span<const uint8_t> data, const UdpAddr& from);
  // Waits for the next datagram (a longer one is cut to `buf`) until the read deadline;
  // "i/o timeout" once it has passed, "use of closed network connection" once closed.
  // 0 bytes and no sender when the direct receiver woke the reader.
  Result<size_t> Read(std::span<uint8_t> buf, UdpAddr* from);
  // Drops what is queued, wakes the readers and ends the direct hand-over. Idempotent.
  void Close();
  bool Done() const;
  // Readers blocked in Read with nothing queued (tests wait for one).
  int IdleReaders() const;
  // Closed, or a reader waits in Read with nothing queued and nothing handed over: all
  // that was delivered has been read (the fuzzer waits for it between datagrams).
  bool Settled() const;

  void SetDirectReceiver(PacketConn::DirectReceiver receive);
  // A new read deadline wakes a blocked reader, which then waits for the new one.
  void SetReadDeadline(time_point t);
  void SetWriteDeadline(time_point t);
  time_point WriteDeadline() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> queue_;
  bool done_ = false;
  // The direct hand-over: readers blocked in Read with nothing queued, whether the
  // receiver runs now, and a wake-up the receiver asked for that no reader has taken.
  std::shared_ptr<const PacketConn::DirectReceiver> direct_;
  int waiting_ = 0;
  bool timed_out_ = false;  // the last Read ended at its deadline with nothing queued
  bool direct_busy_ = false;
  bool woken_ = false;
  time_point read_deadline_{};
  time_point write_deadline_{};
};

}  // namespace padwire::transport
