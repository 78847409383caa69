// A simulated phone: the phone side of the bridge's wire protocol over its own UDP
// socket. A generic core sends envelopes in plaintext or over the DTLS channel (chunked
// when too large) and awaits messages by type with deadlines; the pairing steps on top
// of it can be driven one by one (tests) or as whole flows (the command-line tool).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/base/deadline.h"
#include "firmware/base/error.h"
#include "firmware/dtlsidentity/dtlsidentity.h"
#include "firmware/protocol/protocol.h"
#include "firmware/transport/udp_addr.h"
#include "tools/phonesim/state.h"
#include "tools/phonesim/udp_port.h"

namespace padwire::phonesim {

inline constexpr const char* kClientVersion = "1.5.0";

// The two digits a phone shows for a match code: the first 8 hex digits as an unsigned
// 32-bit number, modulo 100, padded to two characters. "Expected SHA256 hex" unless the
// code is 64 lower-case hex digits.
Result<std::string> DisplayCode(std::string_view match_code);

enum class Via { kAny, kPlain, kSecure };

// One message the phone received.
struct Message {
  protocol::Envelope env;
  bool secure = false;  // arrived over the DTLS channel
  transport::UdpAddr from;

  const std::string& type() const { return env.type; }
  // The body as JSON; an empty object when it is missing or not JSON.
  nlohmann::json Body() const;
  // A text member of the body, "" when absent.
  std::string Text(const char* key) const;
  bool Flag(const char* key) const;
};

struct PhoneOptions {
  transport::UdpAddr host;
  std::string client_version = kClientVersion;
  std::string min_host;
  std::string min_firmware;
  std::string recommended_host;
  std::string recommended_firmware;
  int client_auth_v = 2;
  // Leaves the extended master secret out of the DTLS ClientHello.
  bool disable_extended_master_secret = false;
  // Answer every "session.rejected" with "session.ack" at once.
  bool auto_ack_rejections = true;
  // When set, the state (with the newly pinned fingerprint) is saved here after a
  // channel has been authenticated.
  std::string state_path;
  // Receives one line per step; may be empty.
  std::function<void(const std::string&)> log;
};

// How a connect/pair flow ended.
struct SessionOutcome {
  bool by_proof = false;     // reconnected by signing a challenge, no dialog
  bool registered = false;   // the key was registered over the channel
  std::string match_code;    // when the host asked for approval by code
  std::string display_code;  // the two digits shown for it
};

class Phone {
 public:
  // Binds a loopback socket of the host's family (127.0.0.1 or ::1) on a free port.
  static Result<std::unique_ptr<Phone>> Open(PhoneState state, PhoneOptions options);
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  const PhoneState& state() const { return state_; }
  transport::UdpAddr LocalAddr() const { return port_->LocalAddr(); }
  const std::string& nonce() const { return nonce_; }
  const std::string& match_code() const { return match_code_; }
  // The host fingerprint this session pins (from the pairing reply, or the stored pin).
  const std::string& fingerprint() const { return fingerprint_; }
  bool channel_open() const;

  // ---- the generic core ----
  Error SendPlain(const std::string& type, const nlohmann::ordered_json& body);
  Error SendPlainText(std::string_view text);
  // Over the DTLS channel; an envelope over 1200 bytes goes as "msg.chunk" pieces.
  Error SendSecure(const std::string& type, const nlohmann::ordered_json& body);
  Error SendSecureText(std::string_view text);
  // An envelope from this phone, stamped now; a null body leaves the body empty.
  protocol::Envelope MakeEnvelope(const std::string& type,
                                  const nlohmann::ordered_json& body) const;
  // The oldest queued message whose type is one of `types` (any type when empty) and
  // that came the way `via` says; other messages stay queued. Fails with "timed out
  // waiting for ..." once `deadline` is done, or "channel closed" when waiting only for
  // channel messages and the channel has ended.
  Result<Message> Await(const std::vector<std::string>& types, Via via,
                        const Deadline& deadline);
  // Every message received so far of this type (including ones taken by Await).
  size_t CountReceived(const std::string& type) const;
  void DiscardQueued();

  // ---- benchmarks ----
  // Each record read from the channel is first offered to the tap, in order: on the
  // socket's reading task while the channel's reader waits idle, else on the channel's
  // reading task; a record it takes (returns true) is neither decoded nor queued. A
  // benchmark's call loop answers from there, with no thread hand-over on the phone's
  // side. An empty function removes the tap.
  using RecordTap = std::function<bool(std::string_view record)>;
  void SetRecordTap(RecordTap tap);

  // ---- pairing steps ----
  // Draws a new pairing nonce (32 lower-case hex characters) for the next connect.
  void NewNonce();
  void SetNonce(std::string nonce) { nonce_ = std::move(nonce); }
  // The "connect" body this phone sends.
  nlohmann::ordered_json ConnectBody() const;
  Error SendConnect();
  // Sends "connect" and waits for the session reply. A "session.pending" is checked: its
  // match code must be the one derived from its fingerprint, this nonce, id and key. A
  // "session.challenge" must name the pinned fingerprint.
  Result<Message> Connect(const Deadline& deadline);
  // Checks a "session.pending" reply and takes its code and fingerprint for this session.
  Error AcceptPending(const Message& pending);
  // Answers a "session.challenge" with "session.proof".
  Error SendProof(const Message& challenge);
  // Waits for the user's decision: "session.connected" or "session.rejected".
  Result<Message> AwaitApproval(const Deadline& deadline);
  Error Ack();
  // The DTLS handshake to the host, pinning fingerprint().
  Error OpenChannel(const Deadline& deadline);
  // Answers the host's channel challenge; ends when "session.channel.authenticated"
  // arrives. Saves the pin (state_path) on success.
  Error AuthenticateChannel(const Deadline& deadline);
  // "client.identity.register" with this phone's key; waits for the confirmation.
  Error RegisterIdentity(const Deadline& deadline);
  // "disconnect" over the channel (or in plaintext) and the host's answer.
  Result<Message> Disconnect(const Deadline& deadline, bool plaintext = false);
  // Waits until the host has closed the channel (true) or the deadline is done.
  bool WaitChannelClosed(const Deadline& deadline);
  void CloseChannel();

  // ---- whole flows ----
  // Connects; reconnects by proof when the host challenges, otherwise shows the number
  // (`on_code` gets the match code and the two digits) and waits for the approval; then
  // opens and authenticates the channel and registers the key when asked to.
  Result<SessionOutcome> Pair(
      const std::function<void(const std::string& match_code, const std::string& digits)>&
          on_code,
      const Deadline& deadline);

 private:
  Phone(PhoneState state, PhoneOptions options, std::shared_ptr<UdpPort> port);
  void Log(const std::string& line) const;
  void PlainPump(std::stop_token stop);
  void SecureReader(std::stop_token stop, std::shared_ptr<dtlsidentity::Conn> conn);
  bool OfferToTap(std::string_view record);
  void Deliver(Message message);
  // Closes the channel and joins its reader; the caller holds channel_mu_.
  void StopChannel();
  std::string ExpectedMatchCode(const std::string& fingerprint) const;

  PhoneState state_;
  const PhoneOptions options_;
  std::shared_ptr<UdpPort> port_;
  std::string nonce_;
  std::string match_code_;
  std::string fingerprint_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> inbox_;             // under mu_
  std::map<std::string, size_t> counts_;  // under mu_
  bool channel_closed_ = true;            // under mu_

  std::mutex tap_mu_;
  std::shared_ptr<const RecordTap> tap_;  // under tap_mu_

  std::mutex channel_mu_;  // serialises opening and closing the channel
  std::shared_ptr<dtlsidentity::Conn> conn_;  // set under channel_mu_ and mu_
  std::jthread secure_reader_;
  std::jthread plain_pump_;
};

}  // namespace padwire::phonesim
