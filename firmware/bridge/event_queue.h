// The queue of session events waiting for the app to poll them. Lifecycle events
// ("pending", "connected", "rejected", "disconnected") are coalesced so that at most one
// per type and device id is queued, always the latest, placed after everything queued
// before it; other events are dropped when the queue is full.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "firmware/logging/logging.h"

namespace padwire::bridge {

inline bool IsLifecycleEventType(const std::string& type) {
  return type == "pending" || type == "connected" || type == "rejected" ||
         type == "disconnected";
}

template <typename Event>
class EventQueue {
 public:
  static constexpr size_t kDefaultCapacity = 128;

  // `room_wait` bounds how long a lifecycle event waits for the app to make room in a
  // full queue; an app that stopped polling must not stall the thread that produced
  // the event (a receive task or an exported call).
  explicit EventQueue(size_t capacity = kDefaultCapacity,
                      std::chrono::milliseconds room_wait = std::chrono::milliseconds(250))
      : capacity_(capacity), room_wait_(room_wait) {}

  void Enqueue(std::string type, std::string device_id, Event event) {
    // Producers are serialised so that a waiting lifecycle event keeps its place
    // relative to the events produced after it.
    std::lock_guard producer(producers_mu_);
    std::unique_lock lock(mu_);
    Entry entry{std::move(type), std::move(device_id), std::move(event)};
    if (!IsLifecycleEventType(entry.type)) {
      if (items_.size() >= capacity_) {
        // One line per run of drops: a stranger's flood of old-client connects would
        // otherwise write a line for every datagram.
        if (full_drops_++ == 0) {
          logging::Print("[bridge] event queue full, dropping non-lifecycle event");
        }
        return;
      }
      if (full_drops_ > 1) {
        logging::Printf(
            "[bridge] event queue has room again; %zu non-lifecycle events were dropped",
            full_drops_);
      }
      full_drops_ = 0;
      PushLocked(std::move(entry), lock);
      return;
    }

    std::erase_if(items_, [&](const Entry& queued) {
      return queued.type == entry.type && queued.device_id == entry.device_id;
    });
    while (items_.size() > capacity_) {
      logging::Print("[bridge] event queue pressure while coalescing");
      items_.pop_back();
    }

    if (items_.size() >= capacity_) {
      ++room_waiters_;
      not_full_.wait_for(lock, room_wait_, [&] { return items_.size() < capacity_; });
      --room_waiters_;
    }
    if (items_.size() >= capacity_) MakeRoomLocked();
    PushLocked(std::move(entry), lock);
  }

  // Takes the next event; waits at most `timeout` for one (not at all when <= 0).
  std::optional<Event> Poll(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    std::unique_lock lock(mu_);
    if (timeout.count() > 0) {
      not_empty_.wait_for(lock, timeout, [&] { return !items_.empty(); });
    }
    if (items_.empty()) return std::nullopt;
    Event event = std::move(items_.front().event);
    items_.pop_front();
    lock.unlock();
    not_full_.notify_all();
    return event;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // Lifecycle events waiting for room right now.
  size_t RoomWaiters() const {
    std::lock_guard lock(mu_);
    return room_waiters_;
  }

 private:
  struct Entry {
    std::string type;
    std::string device_id;
    Event event;
  };

  void PushLocked(Entry entry, std::unique_lock<std::mutex>& lock) {
    items_.push_back(std::move(entry));
    lock.unlock();
    not_empty_.notify_one();
  }

  // The app has not polled for a while: give up the oldest event that matters least.
  // Non-lifecycle events go first since a lost lifecycle event leaves the app with a
  // wrong picture of the session.
  void MakeRoomLocked() {
    auto victim = items_.begin();
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (!IsLifecycleEventType(it->type)) {
        victim = it;
        break;
      }
    }
    if (victim == items_.end()) return;
    logging::Printf("[bridge] event queue full, dropping oldest %s event for %s",
                    victim->type.c_str(), victim->device_id.c_str());
    items_.erase(victim);
  }

  const size_t capacity_;
  const std::chrono::milliseconds room_wait_;
  std::mutex producers_mu_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  size_t room_waiters_ = 0;
  size_t full_drops_ = 0;  // non-lifecycle events dropped since the queue last had room
  std::deque<Entry> items_;
};

}  // namespace padwire::bridge
