// The single record of which phone owns the bridge and how far it has come (idle,
// pending approval by match code, connected), numbered by session generations so that
// long-running tasks can tell whether they still belong to the current session.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/base/clock.h"
#include "firmware/base/error.h"
#include "firmware/transport/udp_addr.h"

namespace padwire::session {

enum class State : int { kIdle = 0, kPending = 1, kConnected = 2 };

// Minimum and recommended phone app version of this host.
inline constexpr const char* kHostMinClient = "1.5.0";
inline constexpr const char* kHostRecommendedClient = "1.5.0";
// A pending request (and a connected phone's second request) lives this long.
inline constexpr std::chrono::seconds kPendingLifetime{60};
// A device whose request a conflicting connect ended is kept for the phone that made it
// (its key, from any address) for kPendingLifetime; at most this many at once.
inline constexpr size_t kMaxContestedDevices = 16;

// Texts of the manager's errors; test them with err.Is(kMatchCodeMismatch).
inline constexpr const char* kMatchCodeMismatch = "match code mismatch";
inline constexpr const char* kMatchLockedOut = "pairing locked out";
inline constexpr const char* kStaleSession = "stale session generation";
inline constexpr const char* kTrustedApprovalRefused =
    "trusted approval requires verified identity proof";
Error ErrMatchCodeMismatch();
Error ErrMatchLockedOut();
Error ErrStaleSession();

// What a connect request carries into the manager.
struct ConnectRequirements {
  std::string device_id;
  std::string public_key_spki;
  std::string client_version;
  std::string min_host;
  std::string min_firmware;
  std::string recommended_host;
  std::string recommended_firmware;
  std::string cert_fingerprint;
  std::string pairing_nonce;
};

// The session event; 14 fields in the order they cross the C interface.
struct Event {
  std::string type;  // "pending", "connected", "rejected", "disconnected", "incompatible"
  std::string device_id;
  std::string device_name;
  std::string message;
  std::string client_version;
  std::string min_host;
  std::string min_firmware;
  std::string recommended_host;
  std::string recommended_firmware;
  std::string which;  // "client", "host" or "firmware"
  std::string host_min_client;
  std::string host_recommended_client;
  std::string match_code;
  uint64_t session_gen = 0;

  // The 14 fields joined by "|", the generation in decimal, nothing escaped.
  std::string ToLine() const;
  bool operator==(const Event&) const = default;
};

using Listener = std::function<void(Event)>;
using ListenerId = uint64_t;

struct ConnectResult {
  bool accepted = false;
  bool busy = false;
  std::string match_code;
};

struct VerifiedResult {
  bool accepted = false;
  bool busy = false;
  uint64_t generation = 0;
};

struct ApproveResult {
  transport::UdpAddr addr;  // invalid when none
  uint64_t generation = 0;
  Error error;
};

struct RejectResult {
  transport::UdpAddr addr;  // invalid when none
  Error error;
};

struct PendingInfo {
  std::string device_id;
  std::string device_name;
  std::string client_version;
  std::string match_code;
  bool found = false;
};

struct Endpoint {
  std::string device_id;
  transport::UdpAddr addr;
  bool found = false;
};

struct PairingIdentityResult {
  std::string public_key_spki;
  std::string pairing_nonce;
  bool ok = false;
};

// Thread-safe. Events are delivered to the listeners outside the manager's lock, one at a
// time and in the order queued, on the thread of whichever call drains first; a listener
// may call back into the manager.
class Manager {
 public:
  explicit Manager(std::shared_ptr<Clock> clock = Clock::Real());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  ConnectResult RequestConnect(const transport::UdpAddr& addr, const std::string& device_id,
                               const std::string& device_name, const ConnectRequirements& req);
  VerifiedResult ConnectVerified(const transport::UdpAddr& addr, const std::string& device_id,
                                 const std::string& device_name, const ConnectRequirements& req);
  void NotifyIncompatible(const std::string& device_id, const std::string& device_name,
                          const std::string& which, const std::string& message,
                          const ConnectRequirements& req);
  ApproveResult Approve(const std::string& device_id, std::string_view code);
  ApproveResult ApproveTrusted(const std::string& device_id);
  RejectResult Reject(const std::string& device_id);
  void Disconnect(const std::string& device_id);
  void Reset();
  PendingInfo Pending();

  uint64_t Generation() const;
  std::string ClientVersion() const;
  State CurrentState() const;
  bool IsConnected() const;
  bool IsCurrent(const std::string& device_id, uint64_t generation) const;
  bool IsManualCurrent(const std::string& device_id, uint64_t generation) const;
  bool IsAuthorized(const transport::UdpAddr& addr, const std::string& device_id) const;
  bool IsDuplicateConnect(const transport::UdpAddr& addr, const std::string& device_id,
                          const std::string& nonce) const;
  bool IsPendingFrom(const transport::UdpAddr& addr, const std::string& device_id) const;
  Endpoint ClientEndpoint() const;
  PairingIdentityResult PairingIdentity(const std::string& device_id, uint64_t generation) const;

  // Appends a listener; listeners are called in registration order.
  ListenerId OnEvent(Listener listener);
  // After this returns the listener is not running and is never called again (unless
  // called from inside that listener, which then just finishes). Do not call it while
  // holding a lock that the listener itself takes.
  void RemoveListener(ListenerId id);

 private:
  struct ListenerEntry;
  struct Recovery;
  struct QueuedEvent;
  // The phone a contested device is kept for (its key), and since when.
  struct Contest {
    std::string key;
    Clock::time_point at;
  };

  bool PendingExpiredLocked() const;
  bool RecoveryLiveLocked() const;
  void ClearLocked();
  // Whether the device is kept for another phone than the sender of this connect.
  bool HeldForAnotherLocked(const std::string& device_id, const ConnectRequirements& req);
  // Keeps the device for the phone whose request (with `key`) is being ended; false when
  // no room is left for it.
  bool ContestLocked(const std::string& device_id, const std::string& key);
  Event PendingEventLocked(const std::string& device_name, const ConnectRequirements& req,
                           const std::string& code) const;
  void QueueLocked(Event event);
  void DrainEvents();

  std::shared_ptr<Clock> clock_;

  mutable std::shared_mutex mu_;
  State state_ = State::kIdle;
  uint64_t session_gen_ = 0;
  std::string device_id_;
  std::string device_name_;
  // What the phone's connect request declared (versions, key, nonce, fingerprint).
  ConnectRequirements req_;
  std::string match_code_;
  uint64_t manual_gen_ = 0;
  std::unique_ptr<Recovery> recovery_;
  std::map<std::string, Contest, std::less<>> contested_;  // by device id
  Clock::time_point pending_at_{};                         // meaningful while kPending
  transport::UdpAddr addr_;
  std::vector<std::shared_ptr<ListenerEntry>> listeners_;
  ListenerId next_listener_id_ = 1;
  std::deque<QueuedEvent> event_queue_;
  bool dispatching_events_ = false;
};

// The match code: SHA-256 over the SHA-256 digests of "kavora-pairing-v2", the
// normalised fingerprint, the nonce and each further part (device id, then key text),
// as 64 lower-case hex characters.
std::string DeriveMatchCode(std::string_view cert_fingerprint, std::string_view pairing_nonce,
                            std::initializer_list<std::string_view> parts);

// The address without its port: a phone's retry may come from a new source port.
std::string IpText(const transport::UdpAddr& addr);

// Lower-cases 'A'-'F' and keeps only '0'-'9' and 'a'-'f'.
std::string NormalizeHex(std::string_view text);

// Whether a device id can travel in the session event line and the trusted-id list:
// true when it holds no "|", "," or control character and neither starts nor ends with a
// blank (the list trims them). Its length is checked apart.
bool DeviceIDFitsEventLine(std::string_view device_id);

// A device name as the event line can carry it: "|" and control characters become
// blanks.
std::string CleanDeviceName(std::string_view device_name);

// The text cut to at most `max_bytes` bytes, never inside a UTF-8 character.
std::string CutAtCharBoundary(std::string_view text, size_t max_bytes);

// Equal only with the same length and the same bytes; the time taken does not depend on
// where the first difference lies.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace padwire::session
