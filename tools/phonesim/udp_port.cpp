/*
 * Shares one UDP socket between plaintext messages and the DTLS records of a single peer. A reader
 * thread takes each datagram and either queues it for ReadPlain or offers it to the current lane,
 * which the DTLS side reads as a packet connection. Sends skip the reader and go straight to the
 * socket. The queue, the current lane and the closed flag are shared between threads under one
 * mutex, which is released before a lane is offered data or closed.
 */
#include "tools/phonesim/udp_port.h"

#include <algorithm>
#include <cstring>

namespace padwire::phonesim {

using transport::PacketConn;
using transport::UdpAddr;

// Reads come from the lane's own queue and writes go out through the port. The port owns its lane,
// so the lane holds the port only weakly; two strong pointers would keep both alive for ever.
class UdpPort::PeerLane : public PacketConn {
 public:
  PeerLane(std::weak_ptr<UdpPort> port, UdpAddr peer)
      : port_(std::move(port)), peer_(peer), lane_(kCapacity) {}

  const UdpAddr& peer() const { return peer_; }

  // Called by the reader; a full lane drops the record as a congested network would.
  void Offer(std::span<const uint8_t> data) { (void)lane_.Offer(data, peer_); }

  Result<size_t> ReadFrom(std::span<uint8_t> buf, UdpAddr* from) override {
    return lane_.Read(buf, from);
  }

  Result<size_t> WriteTo(std::span<const uint8_t> data, const UdpAddr* to) override {
    if (lane_.Done()) return Error(transport::kClosedText);
    time_point wd = lane_.WriteDeadline();
    // A default time_point means no deadline is set.
    if (wd != time_point{} && std::chrono::steady_clock::now() >= wd) {
      return Error(transport::kTimeoutText);
    }
    // Holding the strong pointer keeps the port alive during the send; null means it is already
    // gone.
    std::shared_ptr<UdpPort> port = port_.lock();
    if (!port) return Error(transport::kClosedText);
    const UdpAddr& dest = (to != nullptr && to->valid()) ? *to : peer_;
    Error err = port->WriteTo(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), dest);
    if (err) return err;
    return data.size();
  }

  // Ends this lane only; the port and its socket carry on.
  Error Close() override {
    lane_.Close();
    return Error();
  }

  Error SetDeadline(time_point t) override {
    lane_.SetReadDeadline(t);
    lane_.SetWriteDeadline(t);
    return Error();
  }
  Error SetReadDeadline(time_point t) override {
    lane_.SetReadDeadline(t);
    return Error();
  }
  Error SetWriteDeadline(time_point t) override {
    lane_.SetWriteDeadline(t);
    return Error();
  }
  bool SetDirectReceiver(DirectReceiver receive) override {
    lane_.SetDirectReceiver(std::move(receive));
    return true;
  }

  bool closed() { return lane_.Done(); }

 private:
  static constexpr size_t kCapacity = 64;
  const std::weak_ptr<UdpPort> port_;
  const UdpAddr peer_;
  transport::LaneQueue lane_;
};

UdpPort::UdpPort(std::shared_ptr<transport::UdpSocket> socket, UdpAddr local)
    : socket_(std::move(socket)), local_(local) {}

Result<std::shared_ptr<UdpPort>> UdpPort::Open(const UdpAddr& local) {
  Result<std::shared_ptr<transport::UdpSocket>> socket = transport::UdpSocket::ListenOn(local);
  if (!socket.ok()) return socket.error();
  std::string host = local.ToString();
  host = host.substr(0, host.rfind(':'));
  Result<UdpAddr> bound = UdpAddr::Parse(host + ":" + std::to_string((*socket)->LocalPort()));
  if (!bound.ok()) return bound.error();
  std::shared_ptr<UdpPort> port(new UdpPort(*socket, *bound));
  // The thread gets a raw pointer because a shared one would keep the port from ever being
  // destroyed. Close joins the thread before the members go away.
  port->reader_ = std::jthread([raw = port.get()](std::stop_token stop) { raw->ReadLoop(stop); });
  return port;
}

UdpPort::~UdpPort() { Close(); }

void UdpPort::ReadLoop(std::stop_token stop) {
  std::vector<uint8_t> buf(65535);
  while (!stop.stop_requested()) {
    UdpAddr from;
    // The 200 ms limit lets the loop notice a stop request on a quiet socket. Time-outs and other
    // errors just try again; only a closed socket ends the loop.
    Result<size_t> n = socket_->ReadFrom(buf, &from, std::chrono::milliseconds(200));
    if (!n.ok()) {
      if (transport::IsClosed(n.error())) return;
      continue;
    }
    // An empty datagram has no first byte to sort by.
    if (*n == 0 || !from.valid()) continue;
    std::shared_ptr<PeerLane> lane;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      // '{' is byte 123, which no DTLS record starts with; a handshake record, for example, starts
      // with 22.
      if (buf[0] == '{') {
        // When full, the oldest goes: the 257th waiting datagram pushes out the first.
        if (plain_.size() >= kPlainQueue) plain_.pop_front();
        plain_.push_back(
            Datagram{std::string(reinterpret_cast<const char*>(buf.data()), *n), from});
        plain_cv_.notify_all();
        continue;
      }
      if (lane_ && lane_->peer() == from) lane = lane_;
    }
    // Done without mu_, on a copied pointer that keeps the lane alive even if Lane() replaces it
    // meanwhile.
    if (lane) lane->Offer(std::span<const uint8_t>(buf.data(), *n));
  }
}

std::optional<Datagram> UdpPort::ReadPlain(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  plain_cv_.wait_until(lock, until, [&] { return closed_ || !plain_.empty(); });
  // Tests the queue, not closed_, so datagrams queued before a close are still handed out.
  if (plain_.empty()) return std::nullopt;
  Datagram d = std::move(plain_.front());
  plain_.pop_front();
  return d;
}

Error UdpPort::WriteTo(std::string_view data, const UdpAddr& to) {
  Result<size_t> n = socket_->WriteTo(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), to);
  return n.ok() ? Error() : n.error();
}

std::shared_ptr<PacketConn> UdpPort::Lane(const UdpAddr& peer) {
  auto lane = std::make_shared<PeerLane>(weak_from_this(), peer);
  std::shared_ptr<PeerLane> old;
  {
    std::lock_guard lock(mu_);
    // A closed port gives back a lane that is already closed, not null, so the caller meets the
    // usual closed error on use.
    if (closed_) {
      lane->Close();
      return lane;
    }
    old = std::exchange(lane_, lane);
  }
  if (old) old->Close();
  return lane;
}

// closed_ is set first so that no new lane can be installed. Closing the socket then gets the
// reader out of its loop. The join must happen without mu_, which the reader may be waiting for.
void UdpPort::Close() {
  std::shared_ptr<PeerLane> lane;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    lane = std::move(lane_);
  }
  plain_cv_.notify_all();
  if (lane) lane->Close();
  socket_->Close();
  // A thread cannot join itself, so a Close made on the reader thread skips this and the loop ends
  // by itself.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) {
    reader_.request_stop();
    reader_.join();
  }
}

}  // namespace padwire::phonesim
