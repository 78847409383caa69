/*
 * Shares one UDP socket between a plaintext queue and per-peer lanes. ReadLoop runs on its own
 * thread, sorts datagrams by their first byte and offers them to the queue or to the sender's
 * lane; what finds no room or no open lane is counted and dropped. PeerConn hands out connections
 * that read from a lane but write straight to the socket. The mutex orders lane lookups and
 * changes against Close, which sets the stop flag and empties the map in one step.
 */
#include "firmware/transport/demux.h"

namespace padwire::transport {
namespace {

Demux::DropCounters process_drops;

}  // namespace

// The three counters are loaded one after another, so drops counted meanwhile may show in one
// field and not in another.
DemuxDrops Demux::DropCounters::Load() const {
  return DemuxDrops{plain_full.load(), lane_full.load(), no_lane.load()};
}

void Demux::CountDrop(std::atomic<uint64_t> DropCounters::*reason) {
  // The process total first: whoever sees this demux's count sees it there too.
  (process_drops.*reason)++;
  (drops_.*reason)++;
}

// The datagram connection the DTLS server reads and writes for one peer.
class PeerPacketConn : public PacketConn {
 public:
  // The demux is held weakly, so a connection does not keep it alive; the lane and the socket are
  // shared and stay valid after the demux is gone.
  PeerPacketConn(std::weak_ptr<Demux> demux, std::shared_ptr<UdpSocket> conn, UdpAddr addr,
                 std::shared_ptr<Demux::Lane> lane)
      : demux_(std::move(demux)),
        conn_(std::move(conn)),
        addr_(addr),
        key_(addr.Key()),
        lane_(std::move(lane)) {}

  Result<size_t> ReadFrom(std::span<uint8_t> buf, UdpAddr* from) override {
    return lane_->Read(buf, from);
  }

  Result<size_t> WriteTo(std::span<const uint8_t> data, const UdpAddr* to) override {
    time_point deadline = lane_->WriteDeadline();
    // A default time_point means no deadline. The check comes before the send, and a deadline
    // equal to now has already expired.
    if (deadline != time_point{} && std::chrono::steady_clock::now() >= deadline)
      return Error(kTimeoutText);
    return conn_->WriteTo(data, (to != nullptr && to->valid()) ? *to : addr_);
  }

  Error Close() override {
    lane_->Close();
    // The lane is closed even when the demux is gone. DropLane compares lane pointers, so a
    // repeated Close leaves a newer lane of the same address in the map.
    if (auto demux = demux_.lock()) demux->DropLane(key_, lane_);
    return Error();
  }

  Error SetDeadline(time_point t) override {
    lane_->SetReadDeadline(t);
    lane_->SetWriteDeadline(t);
    return Error();
  }
  Error SetReadDeadline(time_point t) override {
    lane_->SetReadDeadline(t);
    return Error();
  }
  Error SetWriteDeadline(time_point t) override {
    lane_->SetWriteDeadline(t);
    return Error();
  }
  bool SetDirectReceiver(DirectReceiver receive) override {
    lane_->SetDirectReceiver(std::move(receive));
    return true;
  }

 private:
  std::weak_ptr<Demux> demux_;
  std::shared_ptr<UdpSocket> conn_;
  UdpAddr addr_;
  std::string key_;
  std::shared_ptr<Demux::Lane> lane_;
};

Demux::Demux(std::shared_ptr<UdpSocket> conn, std::chrono::milliseconds plain_offer_wait)
    : conn_(std::move(conn)), plain_offer_wait_(plain_offer_wait), plain_(kPlainQueueSize) {}

std::shared_ptr<Demux> Demux::New(std::shared_ptr<UdpSocket> conn,
                                  std::chrono::milliseconds plain_offer_wait) {
  std::shared_ptr<Demux> demux(new Demux(std::move(conn), plain_offer_wait));
  Demux* raw = demux.get();
  // The thread gets a raw pointer because a shared_ptr held by the loop would keep the demux from
  // being destroyed. Close joins the thread before the members go away.
  demux->reader_ = std::jthread([raw](std::stop_token stop) { raw->ReadLoop(stop); });
  return demux;
}

Demux::~Demux() { Close(); }

void Demux::ReadLoop(std::stop_token stop) {
  std::vector<uint8_t> buf(kMaxDatagram);
  for (;;) {
    UdpAddr from;
    auto got = conn_->ReadFrom(buf, &from, kReadInterval);
    if (!got.ok()) {
      // With no traffic the read gives up after kReadInterval, so a stop is noticed within about
      // 500 ms even without a socket error.
      if (stop.stop_requested() || stopping_.load()) return;
      // A socket closed under us cannot come back; anything else is retried.
      if (IsClosed(got.error())) return;
      continue;
    }
    size_t n = *got;
    // The empty case must be skipped before buf[0] is used, which would still hold a byte of an
    // earlier datagram.
    if (n == 0 || !from.valid()) continue;
    bool plaintext = buf[0] == '{';

    std::shared_ptr<Lane> lane;
    bool closed;
    bool lane_open = false;
    {
      std::lock_guard lock(mu_);
      // Read under the same lock as the map: after Close has emptied it, a missing lane must end
      // the loop and not count as no_lane.
      closed = stopping_.load();
      if (!plaintext) {
        auto it = lanes_.find(from.Key());
        if (it != lanes_.end()) lane = it->second;
      } else {
        for (const auto& [key, l] : lanes_) lane_open = lane_open || !l->Done();
      }
    }
    if (closed) return;
    if (!plaintext && (lane == nullptr || lane->Done())) {
      CountDrop(&DropCounters::no_lane);
      continue;
    }

    if (plaintext) {
      Datagram d{std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n)), from};
      // While a phone's channel is open the reader never waits for plaintext room:
      // anybody can send plaintext faster than it is handled, and waiting would let
      // the socket buffer overflow and drop the phone's records with the junk.
      // PushFor looks at the queue once more when the wait runs out.
      bool queued = lane_open ? plain_.TryPush(std::move(d))
                              : plain_.PushFor(std::move(d), plain_offer_wait_);
      if (!queued) CountDrop(&DropCounters::plain_full);
      continue;
    }
    // Offered without mu_, because a direct receiver runs inside this call. The lane can close
    // after the check above, hence the kClosed case.
    switch (lane->Offer(std::span<const uint8_t>(buf.data(), n), from)) {
      case Lane::Offered::kQueued:
        break;
      case Lane::Offered::kFull:
        CountDrop(&DropCounters::lane_full);
        break;
      case Lane::Offered::kClosed:
        CountDrop(&DropCounters::no_lane);
        break;
    }
  }
}

Result<Datagram> Demux::ReadPlain() {
  plain_reads_++;
  // Checked before the queue, so plaintext still queued at Close is not handed out.
  if (stopping_.load()) return Error(kDemuxClosedText);
  auto d = plain_.Pop();
  if (!d.has_value()) return Error(kDemuxClosedText);
  return std::move(*d);
}

std::shared_ptr<PacketConn> Demux::PeerConn(const UdpAddr& addr) {
  if (!addr.valid()) return nullptr;
  std::string key = addr.Key();
  std::shared_ptr<Lane> lane;
  {
    std::lock_guard lock(mu_);
    if (stopping_.load()) return nullptr;
    auto it = lanes_.find(key);
    if (it != lanes_.end()) {
      if (!it->second->Done()) {
        lane = it->second;
      } else {
        // Erasing before the size check lets a closed lane be replaced at the limit: 2 lanes
        // become 1, then 2 again.
        lanes_.erase(it);
      }
    }
    if (lane == nullptr) {
      if (lanes_.size() >= kMaxLanes) return nullptr;
      lane = std::make_shared<Lane>(kLaneQueueSize);
      lanes_[key] = lane;
    }
  }
  return std::make_shared<PeerPacketConn>(weak_from_this(), conn_, addr, lane);
}

void Demux::DropLane(const std::string& addr, const std::shared_ptr<Lane>& lane) {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(addr);
  if (it != lanes_.end() && it->second == lane) lanes_.erase(it);
}

Error Demux::Close() {
  std::call_once(close_once_, [this] {
    std::map<std::string, std::shared_ptr<Lane>> lanes;
    {
      std::lock_guard lock(mu_);
      // Set together with the swap, so PeerConn cannot add a lane that the loop below would miss.
      stopping_.store(true);
      lanes.swap(lanes_);
    }
    for (auto& [key, lane] : lanes) lane->Close();
    plain_.Close();
    conn_->Close();
    reader_.request_stop();
    // The queue and the socket are closed first because the reader may be waiting on either. A
    // thread cannot join itself, hence the id check.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  });
  return Error();
}

Result<size_t> Demux::WriteTo(std::span<const uint8_t> data, const UdpAddr& to) {
  return conn_->WriteTo(data, to);
}

size_t Demux::LaneCount() const {
  std::lock_guard lock(mu_);
  return lanes_.size();
}

bool Demux::LanesSettled() const {
  std::lock_guard lock(mu_);
  for (const auto& [key, lane] : lanes_) {
    if (!lane->Settled()) return false;
  }
  return true;
}

DemuxDrops Demux::Drops() const { return drops_.Load(); }

DemuxDrops ProcessDrops() { return process_drops.Load(); }

}  // namespace padwire::transport
