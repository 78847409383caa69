/*
 * Passes one peer's datagrams from delivering threads to a reader, with all mutable state under
 * one mutex and one condition variable for wake-ups. A datagram normally goes through Offer into
 * the queue and out through Read; when a receiver is installed and the reader is idle, Offer calls
 * it on the delivering thread instead. Close ends both paths for good, since done_ is never reset.
 */
#include "firmware/transport/lane_queue.h"

#include <algorithm>
#include <cstring>

namespace padwire::transport {

LaneQueue::Offered LaneQueue::Offer(std::span<const uint8_t> data, const UdpAddr& from) {
  std::unique_lock lock(mu_);
  if (done_) return Offered::kClosed;
  // waiting_ drops only once a woken reader holds the lock again, so it can still be above 0 after
  // a notify. The tests of woken_ and the queue cover that gap: a datagram arriving in it is
  // queued behind what the reader has yet to take.
  if (direct_ && (waiting_ > 0 || timed_out_) && !woken_ && !direct_busy_ && queue_.empty()) {
    // The receiver runs without the lock: it may write, close or set deadlines here.
    // Nothing else is delivered meanwhile, and the reader stays asleep unless asked.
    std::shared_ptr<const PacketConn::DirectReceiver> receive = direct_;
    direct_busy_ = true;
    lock.unlock();
    const bool wake = (*receive)(data, from);
    lock.lock();
    direct_busy_ = false;
    if (!wake || done_) return Offered::kQueued;
    woken_ = true;
    lock.unlock();
    cv_.notify_all();
    return Offered::kQueued;
  }
  if (queue_.size() >= capacity_) return Offered::kFull;
  queue_.push_back(Datagram{std::vector<uint8_t>(data.begin(), data.end()), from});
  lock.unlock();
  cv_.notify_all();
  return Offered::kQueued;
}

Result<size_t> LaneQueue::Read(std::span<uint8_t> buf, UdpAddr* from) {
  std::unique_lock lock(mu_);
  timed_out_ = false;
  for (;;) {
    if (done_) return Error(kClosedText);
    // Re-read on every wake-up: a new deadline wakes a blocked reader.
    time_point deadline = read_deadline_;
    bool has_deadline = deadline != time_point{};
    // Tested before the queue: an expired deadline fails the read even if datagrams wait, and they
    // stay queued for a later Read.
    if (has_deadline && std::chrono::steady_clock::now() >= deadline) {
      timed_out_ = queue_.empty();
      return Error(kTimeoutText);
    }
    if (!queue_.empty()) {
      Datagram d = std::move(queue_.front());
      queue_.pop_front();
      // A 1500-byte datagram read into 1200 bytes returns 1200; the other 300 are lost with the
      // popped entry.
      size_t n = std::min(d.data.size(), buf.size());
      if (n > 0) std::memcpy(buf.data(), d.data.data(), n);
      if (from != nullptr) *from = d.addr;
      woken_ = false;  // awake anyway: it looks for the receiver's work before it waits
      return n;
    }
    if (woken_) {
      woken_ = false;
      if (from != nullptr) *from = UdpAddr();
      return size_t{0};
    }
    ++waiting_;
    if (has_deadline) {
      cv_.wait_until(lock, deadline);
    } else {
      cv_.wait(lock);
    }
    --waiting_;
  }
}

void LaneQueue::Close() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    queue_.clear();
    // A receiver running right now survives this through the shared_ptr Offer holds.
    direct_.reset();
  }
  cv_.notify_all();
}

bool LaneQueue::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

int LaneQueue::IdleReaders() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool LaneQueue::Settled() const {
  std::lock_guard lock(mu_);
  return done_ || (waiting_ > 0 && queue_.empty() && !woken_ && !direct_busy_);
}

void LaneQueue::SetDirectReceiver(PacketConn::DirectReceiver receive) {
  std::lock_guard lock(mu_);
  if (done_) return;
  direct_ =
      receive ? std::make_shared<const PacketConn::DirectReceiver>(std::move(receive)) : nullptr;
}

void LaneQueue::SetReadDeadline(time_point t) {
  {
    std::lock_guard lock(mu_);
    read_deadline_ = t;
  }
  cv_.notify_all();
}

void LaneQueue::SetWriteDeadline(time_point t) {
  std::lock_guard lock(mu_);
  write_deadline_ = t;
}

LaneQueue::time_point LaneQueue::WriteDeadline() const {
  std::lock_guard lock(mu_);
  return write_deadline_;
}

}  // namespace padwire::transport
