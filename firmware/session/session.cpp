/*
 * Holds the host's one phone session as a state machine that goes from idle to pending to
 * connected, either by a match code or by a key the caller has verified. A connected device may
 * also have a recovery request open beside its session. Methods that raise events change the state
 * and queue the event under mu_, then call DrainEvents once the lock is released, so listeners run
 * in queue order and may call back in. The session generation rises when a session opens, is
 * approved or ends, which lets callers notice that theirs is over. Helpers ending in Locked rely
 * on the caller holding mu_.
 */
#include "firmware/session/session.h"

#include <openssl/evp.h>

#include <array>
#include <utility>

#include "firmware/base/hex.h"

namespace padwire::session {

using transport::UdpAddr;

Error ErrMatchCodeMismatch() { return Error(kMatchCodeMismatch); }
Error ErrMatchLockedOut() { return Error(kMatchLockedOut); }
Error ErrStaleSession() { return Error(kStaleSession); }

namespace {

using Digest = std::array<unsigned char, 32>;

// The digest has a fixed size of 32 bytes, so the length written to len is not needed.
Digest Sha256(std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Whether a connect comes from the phone that made the open request: the byte-identical
// key from the same IP address (the port and the nonce may change between retries).
bool SameRequester(const UdpAddr& open_addr, std::string_view open_key, const UdpAddr& addr,
                   const ConnectRequirements& req) {
  return IpText(open_addr) == IpText(addr) && open_key == req.public_key_spki;
}

// Two unset addresses do not count as equal, so a cleared session address matches no sender.
bool SameAddr(const UdpAddr& a, const UdpAddr& b) { return a.valid() && b.valid() && a == b; }

}  // namespace

std::string IpText(const UdpAddr& addr) {
  std::string text = addr.ToString();
  size_t colon = text.rfind(':');
  return colon == std::string::npos ? text : text.substr(0, colon);
}

// Lowers the case and drops whatever is not a hex digit, so "AB:0f" and "ab0F" both give "ab0f".
// Bad input is not reported; it only makes the result shorter.
std::string NormalizeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) out.push_back(c);
  }
  return out;
}

// Hashes the hashes of the parts. Each part enters as 32 bytes, so the split between parts counts:
// "ab","c" and "a","bc" give different codes. Whoever computes the same code must keep this order:
// label, fingerprint, nonce, then the further parts.
std::string DeriveMatchCode(std::string_view cert_fingerprint, std::string_view pairing_nonce,
                            std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  auto feed = [&](std::string_view part) {
    Digest d = Sha256(part);
    EVP_DigestUpdate(ctx, d.data(), d.size());
  };
  // The fixed label keeps these digests apart from other uses of the same hash. Changing it
  // changes every code.
  feed("kavora-pairing-v2");
  feed(NormalizeHex(cert_fingerprint));
  feed(pairing_nonce);
  for (std::string_view part : parts) feed(part);
  Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return HexEncode(out);
}

namespace {
// Takes an unsigned char so that the bytes of multi-byte characters, 0x80 and above, do not turn
// negative and count as controls.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
}  // namespace

// Refuses where CleanDeviceName replaces: an id is compared to find its device, so altering it
// could make two ids equal. An empty id passes here.
bool DeviceIDFitsEventLine(std::string_view device_id) {
  for (unsigned char c : device_id) {
    if (c == '|' || c == ',' || IsControl(c)) return false;
  }
  // The trusted-id list trims blanks (the control characters are refused above).
  return device_id.empty() || (device_id.front() != ' ' && device_id.back() != ' ');
}

// Replaces byte for byte, so the length stays the same and characters of several bytes are left
// whole. "A|B" becomes "A B".
std::string CleanDeviceName(std::string_view device_name) {
  std::string out(device_name);
  for (char& c : out) {
    if (c == '|' || IsControl(static_cast<unsigned char>(c))) c = ' ';
  }
  return out;
}

std::string CutAtCharBoundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(text.substr(0, max_bytes));
  size_t keep = out.size();
  while (keep > 0 && (static_cast<unsigned char>(out[keep - 1]) & 0xC0) == 0x80) --keep;
  if (keep > 0) {
    const auto lead = static_cast<unsigned char>(out[keep - 1]);
    const size_t seq = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (out.size() - (keep - 1) < seq) out.resize(keep - 1);
  }
  return out;
}

// Looks at every byte even after a difference, so the time taken does not tell how much of a match
// code was right. Only a difference in length returns early.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Volatile, so that the compiler cannot turn the loop into one that stops at the first
  // difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

// Thirteen text fields, each followed by a bar, then the generation. Empty fields keep their bar
// because the reader goes by position. Nothing is escaped, so a value containing a bar must be
// cleaned before it is put into the event.
std::string Event::ToLine() const {
  std::string out;
  for (const std::string* f : {&type, &device_id, &device_name, &message, &client_version,
                               &min_host, &min_firmware, &recommended_host, &recommended_firmware,
                               &which, &host_min_client, &host_recommended_client, &match_code}) {
    out += *f;
    out += '|';
  }
  out += std::to_string(session_gen);
  return out;
}

struct Manager::ListenerEntry {
  ListenerId id = 0;
  Listener fn;
  // Held while the listener runs, so that removal can wait for a running call; recursive
  // so that a listener may remove itself.
  std::recursive_mutex run_mu;
  // An event already queued holds its own reference to this entry and can reach it after the
  // removal. The flag, read under run_mu, turns that late call into nothing.
  bool removed = false;

  void Call(const Event& event) {
    std::lock_guard lock(run_mu);
    if (!removed) fn(event);
  }
};

// A request from the device that is already connected. It waits beside the live session, which
// goes on unchanged until the code is approved.
struct Manager::Recovery {
  UdpAddr addr;
  std::string device_name;
  ConnectRequirements req;
  std::string code;
  // Start of the request's lifetime, renewed when the same requester asks again.
  Clock::time_point at;
};

// Carries the listeners as they were when the event was queued. Shared ownership keeps an entry
// alive even if it is removed before delivery.
struct Manager::QueuedEvent {
  Event event;
  std::vector<std::shared_ptr<ListenerEntry>> listeners;
};

Manager::Manager(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
// Defined here because the recovery pointer needs the complete type to destroy it, and Recovery is
// complete only in this file.
Manager::~Manager() = default;

// There is no timer: an old request stays in place until a method that checks the time comes
// across it. A request of exactly the lifetime's age still counts as live.
bool Manager::PendingExpiredLocked() const {
  return state_ == State::kPending && clock_->Now() - pending_at_ > kPendingLifetime;
}

bool Manager::RecoveryLiveLocked() const {
  return recovery_ && clock_->Now() - recovery_->at <= kPendingLifetime;
}

// Ends the session but raises the generation instead of resetting it, so a number handed out
// earlier cannot become current again. Callers must copy the name and address they still need
// first. The contested devices stay, since that hold has to outlast the request it came from.
void Manager::ClearLocked() {
  state_ = State::kIdle;
  ++session_gen_;
  device_id_.clear();
  device_name_.clear();
  req_ = {};
  match_code_.clear();
  manual_gen_ = 0;
  recovery_.reset();
  pending_at_ = {};
  addr_ = UdpAddr();
}

// True when the device id is reserved for a key other than the one in this request. An outdated
// reservation is removed on the way.
bool Manager::HeldForAnotherLocked(const std::string& device_id, const ConnectRequirements& req) {
  auto it = contested_.find(device_id);
  if (it == contested_.end()) return false;
  if (clock_->Now() - it->second.at > kPendingLifetime) {
    contested_.erase(it);
    return false;
  }
  // Held for a key, not an address: the phone may come back from another network, and
  // its key from elsewhere proves nothing without the private key (the channel proof).
  return it->second.key != req.public_key_spki;
}

// Reserves the id for the given key. False means that the table is full and the id is not in it,
// and the callers in RequestConnect then leave the open request alone.
bool Manager::ContestLocked(const std::string& device_id, const std::string& key) {
  const Clock::time_point now = clock_->Now();
  // Outdated entries go first, so that they do not use up the room.
  std::erase_if(contested_,
                [&](const auto& entry) { return now - entry.second.at > kPendingLifetime; });
  auto it = contested_.find(device_id);
  if (it == contested_.end()) {
    if (contested_.size() >= kMaxContestedDevices) return false;
    it = contested_.emplace(device_id, Contest{}).first;
  }
  // A repeated contest renews the time and takes over the given key.
  it->second = Contest{key, now};
  return true;
}

namespace {

// An event that carries the phone's declared versions beside the host's own.
Event VersionEvent(const char* type, const std::string& device_id, const std::string& device_name,
                   const std::string& message, const ConnectRequirements& req, uint64_t gen) {
  Event e;
  e.type = type;
  e.device_id = device_id;
  e.device_name = device_name;
  e.message = message;
  e.client_version = req.client_version;
  e.min_host = req.min_host;
  e.min_firmware = req.min_firmware;
  e.recommended_host = req.recommended_host;
  e.recommended_firmware = req.recommended_firmware;
  e.host_min_client = kHostMinClient;
  e.host_recommended_client = kHostRecommendedClient;
  e.session_gen = gen;
  return e;
}

}  // namespace

// The id and the generation come from the current state, so both must be set before the call.
// Name, request and code are passed in because those of a recovery differ from the live session's.
Event Manager::PendingEventLocked(const std::string& device_name, const ConnectRequirements& req,
                                  const std::string& code) const {
  Event e =
      VersionEvent("pending", device_id_, device_name, "awaiting approval", req, session_gen_);
  e.match_code = code;
  return e;
}

// The listener list is copied at this moment: one added later does not see this event.
void Manager::QueueLocked(Event event) {
  std::vector<std::shared_ptr<ListenerEntry>> copy = listeners_;
  event_queue_.push_back(QueuedEvent{std::move(event), std::move(copy)});
}

// Must be called without mu_. One thread at a time delivers, which keeps the order across threads
// and stops a listener that calls back in from nesting deliveries. A caller may therefore return
// before its own event has been delivered.
void Manager::DrainEvents() {
  std::unique_lock lock(mu_);
  if (dispatching_events_) return;  // that thread delivers ours too
  dispatching_events_ = true;
  while (!event_queue_.empty()) {
    QueuedEvent next = std::move(event_queue_.front());
    event_queue_.pop_front();
    // Released during the calls, so that a listener can use the manager.
    lock.unlock();
    for (const auto& entry : next.listeners) entry->Call(next.event);
    lock.lock();
  }
  // Cleared under the same lock that saw the queue empty. An event queued after this finds the
  // flag down, and its own thread delivers it.
  dispatching_events_ = false;
}

namespace {
Event SimpleEvent(const char* type, const char* message, const std::string& id,
                  const std::string& name, uint64_t gen) {
  Event e;
  e.type = type;
  e.device_id = id;
  e.device_name = name;
  e.message = message;
  e.session_gen = gen;
  return e;
}
}  // namespace

ConnectResult Manager::RequestConnect(const UdpAddr& addr, const std::string& device_id,
                                      const std::string& device_name,
                                      const ConnectRequirements& req) {
  ConnectResult result{false, true, ""};  // busy unless admitted below
  {
    std::unique_lock lock(mu_);
    // A request that ran out ends here without an event, so the new one finds the manager idle.
    if (PendingExpiredLocked()) ClearLocked();
    const std::string code = DeriveMatchCode(req.cert_fingerprint, req.pairing_nonce,
                                             {req.device_id, req.public_key_spki});
    // Also restarts the lifetime, so a phone that keeps retrying does not run out.
    auto store_request = [&] {
      device_name_ = device_name;
      req_ = req;
      addr_ = addr;
      pending_at_ = clock_->Now();
    };
    if (HeldForAnotherLocked(device_id, req)) {
      // A stranger who ended the phone's request must not open its own in its place,
      // showing digits ground to equal the phone's.
    } else if (state_ == State::kIdle) {
      state_ = State::kPending;
      ++session_gen_;
      device_id_ = device_id;
      store_request();
      match_code_ = code;
      QueueLocked(PendingEventLocked(device_name, req, code));
      result = {true, false, code};
    } else if (state_ == State::kPending && device_id == device_id_) {
      if (req.public_key_spki == req_.public_key_spki) {
        // The phone's own retry, also from a new IP address (it changed networks). Its key
        // sent from elsewhere takes nothing over: an approval of that address still needs
        // the channel proof, which only the key's owner can give.
        const bool moved = IpText(addr) != IpText(addr_);
        // Both comparisons must come before store_request, which overwrites the address. A plain
        // retry changes neither and only renews the lifetime, so the app is not told again.
        const bool code_changed = code != match_code_;
        store_request();
        if (moved || code_changed) {
          match_code_ = code;
          QueueLocked(PendingEventLocked(device_name, req, code));
        }
        result = {true, false, match_code_};
      } else if (ContestLocked(device_id, req_.public_key_spki)) {
        // Anyone who saw the request could otherwise put a code of its choosing in its
        // place; the request ends and the app's dialog closes. (With no room to keep the
        // device for its phone, the request stays instead.)
        std::string old_name = device_name_;
        // Wipes the name, which is why it is copied first. The key was reserved before this, while
        // the old request was still stored.
        ClearLocked();
        QueueLocked(SimpleEvent("rejected", "rejected", device_id, old_name, session_gen_));
      }
    } else if (state_ == State::kConnected && device_id == device_id_) {
      // The live session is not touched by a new request from its own device id: anyone can send
      // that id, so the request waits for a code. Once the earlier recovery has run out, the new
      // one simply takes its place.
      if (!RecoveryLiveLocked()) {
        recovery_ =
            std::make_unique<Recovery>(Recovery{addr, device_name, req, code, clock_->Now()});
        QueueLocked(PendingEventLocked(device_name, req, code));
        result = {true, false, code};
      } else if (SameRequester(recovery_->addr, recovery_->req.public_key_spki, addr, req)) {
        // Here the IP address has to match as well as the key, unlike for a first request. The
        // same key from another address goes to the branch below.
        const bool code_changed = code != recovery_->code;
        *recovery_ = Recovery{addr, device_name, req, code, clock_->Now()};
        if (code_changed) QueueLocked(PendingEventLocked(device_name, req, code));
        result = {true, false, code};
      } else if (ContestLocked(device_id, recovery_->req.public_key_spki)) {
        // Only the recovery ends. The session stays connected, and the newcomer is told busy.
        std::unique_ptr<Recovery> rec = std::move(recovery_);
        QueueLocked(
            SimpleEvent("rejected", "rejected", device_id_, rec->device_name, session_gen_));
      }
    }
  }
  // Outside the block, so that mu_ is free when the listeners run.
  DrainEvents();
  return result;
}

// For a phone whose key the caller has already verified, so no code is asked for. It pushes aside
// another device's pending request but not another device's connection, which makes it return
// busy. The same device gets a new generation even if it was connected.
VerifiedResult Manager::ConnectVerified(const UdpAddr& addr, const std::string& device_id,
                                        const std::string& device_name,
                                        const ConnectRequirements& req) {
  VerifiedResult result;
  {
    std::unique_lock lock(mu_);
    if (PendingExpiredLocked()) ClearLocked();
    if (state_ == State::kPending && device_id_ != device_id) {
      // Nobody verified that request; it must not hold out a phone that proved its key.
      // (Its device is kept for its phone when there is room.)
      ContestLocked(device_id_, req_.public_key_spki);
      std::string name = device_name_;
      std::string other = device_id_;
      ClearLocked();
      QueueLocked(SimpleEvent("rejected", "rejected", other, name, session_gen_));
    }
    if (state_ != State::kIdle && device_id_ != device_id) {
      result.busy = true;
    } else {
      state_ = State::kConnected;
      ++session_gen_;
      device_id_ = device_id;
      device_name_ = device_name;
      req_ = req;
      match_code_.clear();
      // Marks the session as not approved by hand, so IsManualCurrent stays false for it.
      manual_gen_ = 0;
      recovery_.reset();
      pending_at_ = {};
      addr_ = addr;
      QueueLocked(SimpleEvent("connected", "verified", device_id_, device_name_, session_gen_));
      result = {true, false, session_gen_};
    }
  }
  DrainEvents();
  return result;
}

// Only reports. The state is left alone, and the event carries the generation of whatever session
// is there.
void Manager::NotifyIncompatible(const std::string& device_id, const std::string& device_name,
                                 const std::string& which, const std::string& message,
                                 const ConnectRequirements& req) {
  {
    std::unique_lock lock(mu_);
    Event e = VersionEvent("incompatible", device_id, device_name, message, req, session_gen_);
    e.which = which;
    QueueLocked(std::move(e));
  }
  DrainEvents();
}

// One try for each request: a wrong code ends it, so guessing on needs a new request from the
// phone. When a recovery is open the code is checked against that, and a failure there leaves the
// session connected.
ApproveResult Manager::Approve(const std::string& device_id, std::string_view code) {
  ApproveResult result;
  {
    std::unique_lock lock(mu_);
    if (state_ == State::kConnected && device_id == device_id_ && recovery_) {
      // Taken out before the check, so the recovery is used up whichever way it goes.
      std::unique_ptr<Recovery> rec = std::move(recovery_);
      const bool live = clock_->Now() - rec->at <= kPendingLifetime;
      if (live && ConstantTimeEqual(code, rec->code)) {
        device_name_ = rec->device_name;
        req_ = rec->req;
        addr_ = rec->addr;
        // The recovered session counts as a new one: checks made with the old generation fail from
        // here on.
        ++session_gen_;
        manual_gen_ = session_gen_;
        QueueLocked(SimpleEvent("connected", "connected", device_id_, device_name_, session_gen_));
        result.addr = addr_;
        result.generation = session_gen_;
      } else {
        QueueLocked(SimpleEvent("rejected", live ? "incorrect match code" : kMatchLockedOut,
                                device_id_, rec->device_name, session_gen_));
        // The address of the request that failed, which may not be that of the live session.
        result.addr = rec->addr;
        result.generation = session_gen_;
        result.error = live ? ErrMatchCodeMismatch() : ErrMatchLockedOut();
      }
    } else if (state_ != State::kPending || device_id != device_id_) {
      result.error = Error::Format("no pending connection for %s", device_id.c_str());
    } else if (const bool expired = PendingExpiredLocked();
               !expired && ConstantTimeEqual(code, match_code_)) {
      state_ = State::kConnected;
      ++session_gen_;
      manual_gen_ = session_gen_;
      match_code_.clear();
      pending_at_ = {};
      QueueLocked(SimpleEvent("connected", "connected", device_id_, device_name_, session_gen_));
      result.addr = addr_;
      result.generation = session_gen_;
    } else {
      UdpAddr addr = addr_;
      std::string name = device_name_;
      ClearLocked();
      QueueLocked(SimpleEvent("rejected", expired ? kMatchLockedOut : "incorrect match code",
                              device_id, name, session_gen_));
      result.addr = addr;
      result.generation = session_gen_;
      result.error = expired ? ErrMatchLockedOut() : ErrMatchCodeMismatch();
    }
  }
  DrainEvents();
  return result;
}

// Refuses every device without looking at the state, so an approval can come only through a code.
ApproveResult Manager::ApproveTrusted(const std::string& /*device_id*/) {
  ApproveResult result;
  result.error = Error(kTrustedApprovalRefused);
  return result;
}

// Takes back an open recovery and keeps the session, or ends a pending request. The age is not
// checked, so a request that has run out but is still stored is rejected in the usual way.
RejectResult Manager::Reject(const std::string& device_id) {
  RejectResult result;
  {
    std::unique_lock lock(mu_);
    if (state_ == State::kConnected && device_id == device_id_ && recovery_) {
      std::unique_ptr<Recovery> rec = std::move(recovery_);
      QueueLocked(SimpleEvent("rejected", "rejected", device_id_, rec->device_name, session_gen_));
      result.addr = rec->addr;
    } else if (state_ == State::kPending && device_id == device_id_) {
      UdpAddr addr = addr_;
      std::string name = device_name_;
      ClearLocked();
      QueueLocked(SimpleEvent("rejected", "rejected", device_id, name, session_gen_));
      result.addr = addr;
    } else {
      result.error = Error::Format("no pending connection for %s", device_id.c_str());
    }
  }
  DrainEvents();
  return result;
}

// Ends a pending request as well as a connection. If the device had a live recovery open, that
// becomes the pending request, so the user can still approve it.
void Manager::Disconnect(const std::string& device_id) {
  {
    std::unique_lock lock(mu_);
    if (device_id.empty() || state_ == State::kIdle || device_id != device_id_) return;
    std::string name = device_name_;
    // Must be asked before the recovery is moved out on the next line.
    const bool recovery_live = RecoveryLiveLocked();
    std::unique_ptr<Recovery> rec = std::move(recovery_);
    ClearLocked();
    QueueLocked(SimpleEvent("disconnected", "disconnected", device_id, name, session_gen_));
    if (recovery_live) {
      state_ = State::kPending;
      device_id_ = device_id;
      device_name_ = rec->device_name;
      req_ = rec->req;
      match_code_ = rec->code;
      // Keeps the original time: the change of state does not extend the request's life.
      pending_at_ = rec->at;
      addr_ = rec->addr;
      QueueLocked(PendingEventLocked(rec->device_name, rec->req, rec->code));
    }
  }
  DrainEvents();
}

// Raises no event, and unlike ClearLocked it also forgets the contested devices.
void Manager::Reset() {
  std::unique_lock lock(mu_);
  ClearLocked();
  contested_.clear();
}

// Not a pure read: a request that has run out is dropped here, without an event. In the connected
// state it reports the recovery, if one is open.
PendingInfo Manager::Pending() {
  std::unique_lock lock(mu_);
  PendingInfo info;
  if (state_ == State::kConnected && recovery_) {
    if (RecoveryLiveLocked()) {
      info = {device_id_, recovery_->device_name, recovery_->req.client_version, recovery_->code,
              true};
    } else {
      recovery_.reset();
    }
  } else if (state_ == State::kPending) {
    if (PendingExpiredLocked()) {
      ClearLocked();
    } else {
      info = {device_id_, device_name_, req_.client_version, match_code_, true};
    }
  }
  return info;
}

uint64_t Manager::Generation() const {
  std::shared_lock lock(mu_);
  return session_gen_;
}

std::string Manager::ClientVersion() const {
  std::shared_lock lock(mu_);
  return req_.client_version;
}

State Manager::CurrentState() const {
  std::shared_lock lock(mu_);
  return state_;
}

bool Manager::IsConnected() const {
  std::shared_lock lock(mu_);
  return state_ == State::kConnected;
}

// The generation catches a session that was replaced by another of the same device. If an approval
// gave 2 and a verified connect then made it 3, asking with 2 is false.
bool Manager::IsCurrent(const std::string& device_id, uint64_t generation) const {
  std::shared_lock lock(mu_);
  return state_ == State::kConnected && device_id == device_id_ && generation == session_gen_;
}

// True only for a session approved with a code, since both approval paths in Approve set the two
// generations equal.
bool Manager::IsManualCurrent(const std::string& device_id, uint64_t generation) const {
  std::shared_lock lock(mu_);
  return state_ == State::kConnected && device_id == device_id_ && generation == session_gen_ &&
         generation == manual_gen_;
}

// Compares the whole address, not just the IP text used to recognise retries.
bool Manager::IsAuthorized(const UdpAddr& addr, const std::string& device_id) const {
  std::shared_lock lock(mu_);
  return state_ == State::kConnected && device_id == device_id_ && SameAddr(addr_, addr);
}

bool Manager::IsDuplicateConnect(const UdpAddr& addr, const std::string& device_id,
                                 const std::string& nonce) const {
  std::shared_lock lock(mu_);
  // An empty nonce is not a duplicate, or every connect without one would match a session that had
  // none.
  return !nonce.empty() && state_ == State::kConnected && device_id == device_id_ &&
         nonce == req_.pairing_nonce && SameAddr(addr_, addr);
}

bool Manager::IsPendingFrom(const UdpAddr& addr, const std::string& device_id) const {
  std::shared_lock lock(mu_);
  // While a live recovery is open only its address counts, not the one the session is connected
  // from.
  if (state_ == State::kConnected && device_id == device_id_ && RecoveryLiveLocked() &&
      recovery_->addr.valid()) {
    return recovery_->addr == addr;
  }
  return state_ == State::kPending && device_id == device_id_ && SameAddr(addr_, addr);
}

Endpoint Manager::ClientEndpoint() const {
  std::shared_lock lock(mu_);
  if (state_ != State::kConnected || !addr_.valid()) return {};
  return {device_id_, addr_, true};
}

PairingIdentityResult Manager::PairingIdentity(const std::string& device_id,
                                               uint64_t generation) const {
  std::shared_lock lock(mu_);
  // Key and nonce are read under one lock, so they belong together. They are filled in even when
  // ok is false, so the caller has to look at ok first.
  PairingIdentityResult r{req_.public_key_spki, req_.pairing_nonce, false};
  r.ok = state_ == State::kConnected && device_id == device_id_ && generation == session_gen_;
  return r;
}

ListenerId Manager::OnEvent(Listener listener) {
  auto entry = std::make_shared<ListenerEntry>();
  entry->fn = std::move(listener);
  // The entry is complete before it enters the list, where a dispatching thread may pick it up.
  std::unique_lock lock(mu_);
  entry->id = next_listener_id_++;
  listeners_.push_back(entry);
  return entry->id;
}

// Once this returns, no new call to the listener begins. A listener that removes itself still
// finishes the call it is in. An unknown id does nothing.
void Manager::RemoveListener(ListenerId id) {
  std::shared_ptr<ListenerEntry> entry;
  {
    std::unique_lock lock(mu_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if ((*it)->id == id) {
        entry = *it;
        listeners_.erase(it);
        break;
      }
    }
  }
  if (!entry) return;
  // Taken after mu_ is released. Waiting here with mu_ held would deadlock with a running listener
  // that calls the manager.
  std::lock_guard run(entry->run_mu);
  entry->removed = true;
}

}  // namespace padwire::session
