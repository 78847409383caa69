// The phone-facing half of the bridge library: one Server per start of the UDP service.
// It owns the UDP port with its demultiplexer, the plaintext receive loop, the envelope
// version check, the dispatch of every message type and the send path with chunking.
//
// Handlers live in one file per area: dispatch.cpp (table, ping, host settings,
// diagnostics, unknown types), pairing.cpp (connect, proofs, approval, rejection,
// disconnect, key registration), capability_routes.cpp and plugin_routes.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/base/clock.h"
#include "firmware/base/deadline.h"
#include "firmware/base/error.h"
#include "firmware/clientauth/clientauth.h"
#include "firmware/dtlsidentity/dtlsidentity.h"
#include "firmware/capability/gateway.h"
#include "firmware/core/core.h"
#include "firmware/plugin/plugin.h"
#include "firmware/poll/poll.h"
#include "firmware/protocol/protocol.h"
#include "firmware/base/task_list.h"
#include "firmware/session/session.h"
#include "firmware/transport/demux.h"
#include "firmware/transport/udp_addr.h"

namespace padwire::server {

inline constexpr int kDefaultPort = 55555;
inline constexpr int kProtocolVersion = 6;
// The default of Config::update_url.
inline constexpr const char* kUpdateURL = "https://kavora.app/download";

// Points a thread's `slot` at `value` while the scope lives: what the request this thread
// handles carries along without passing it through every handler.
template <typename T>
class ThreadSlotScope {
 public:
  ThreadSlotScope(T*& slot, T* value) : slot_(slot), saved_(slot) { slot_ = value; }
  ~ThreadSlotScope() { slot_ = saved_; }
  ThreadSlotScope(const ThreadSlotScope&) = delete;
  ThreadSlotScope& operator=(const ThreadSlotScope&) = delete;

 private:
  T*& slot_;
  T* saved_;
};

// The waits of pairing and of the DTLS channel. Tests shorten them; the defaults are
// the protocol's.
struct Timing {
  std::chrono::milliseconds handshake{15000};        // DTLS handshake of an approved phone
  std::chrono::milliseconds channel_proof{10000};    // the whole in-channel proof
  std::chrono::milliseconds challenge_resend{1000};  // channel challenge repeated this often
  std::chrono::milliseconds reject_interval{400};    // "session.rejected" repeated this often
  int reject_resends = 12;
  // Waits before each "session.rejected" resend in place of reject_interval: true when
  // the copy is due, false once `resends` is done. Tests pace the copies with it.
  std::function<bool(const Deadline& resends)> reject_pace;
};

// Trusted-reconnect challenges live this long (measured on Config::clock).
inline constexpr std::chrono::seconds kChallengeLife{10};
// At most this many devices hold open challenges, each from at most this many addresses.
inline constexpr size_t kMaxOpenChallenges = 8;
inline constexpr size_t kMaxChallengeAddresses = 8;

// Names longer than this are cut (at a character boundary) as the envelope is read.
inline constexpr size_t kMaxDeviceName = 128;
// The plaintext replies to one datagram from a sender without a session weigh at most
// this many times the datagram (both counted with their IP and UDP headers), and are
// never chunked.
inline constexpr size_t kMaxReplyFactor = 3;
// "incompatible" events for the app: at most one per source address and side to update
// in this time, and no more of those remembered than this.
inline constexpr std::chrono::seconds kIncompatibleEventGap{10};
inline constexpr size_t kMaxIncompatibleSources = 1024;

// The start settings, copied into the server.
struct Config {
  int port = 0;  // 0 means 55555
  bool debug = false;
  std::string plugins_path;
  std::string data_path;
  poll::Policy polling{0, 0, 0};  // all zero means the default policy
  Timing timing;
  // The phone app's release page, sent as "update_url" with every incompatibility answer.
  std::string update_url = kUpdateURL;
  // Measures challenge lifetimes and the gap between "incompatible" events; null means
  // the real clock.
  std::shared_ptr<Clock> clock;
  // Opens the UDP socket at Start; null means transport::UdpSocket::Listen. The sequence
  // fuzzer hands in a double that never touches the network.
  std::function<Result<std::shared_ptr<transport::UdpSocket>>(uint16_t port)> listen;
};

// The host settings record that the phone reads and changes.
struct HostSettings {
  std::string mode;
  std::string preset;
  int high_ms = 0;
  int normal_ms = 0;
  int low_ms = 0;
  double mouse_sensitivity = 0;

  nlohmann::ordered_json ToJson() const;
  static Result<HostSettings> FromJson(std::string_view body);
  bool operator==(const HostSettings&) const = default;
};

// The policy a "basic" host settings update selects by its preset.
poll::Policy PresetPolicy(const std::string& preset);

// The established DTLS channel with the connected phone. Made by the DTLS accept code;
// the send path writes whole envelope records through it.
class SecureChannel {
 public:
  virtual ~SecureChannel() = default;
  virtual Error Write(std::string_view record) = 0;
  virtual void Close() = 0;
};

// Applies the version stamp to a session body (a JSON object): "protocol" 6 and the
// library, host and client versions where the body has none.
void StampSessionBody(nlohmann::ordered_json& body);

// A plugin's poll job "plugin:<id>", run while anybody subscribes to one of its
// capabilities.
struct PluginPollJob {
  std::string plugin_id;
  std::string tier;  // "low", "normal" or "high"; any other value: never polled
  std::vector<std::string> capabilities;
  poll::ResultJob job;
};

// The gateway's demand handler (capability_routes.cpp): starts "core:media" (tier
// "normal", a first run at once, the media refresh of `core`) when "core.media" gets its
// first subscriber and removes it with the last one; likewise "plugin:<id>" by the summed
// subscribers of the plugin's capabilities. Runs under the gateway's lock, so it only
// registers and removes jobs and never waits for a run.
capability::DemandHandler NewDemandHandler(std::shared_ptr<poll::Scheduler> poller,
                                           core::Services core,
                                           std::vector<PluginPollJob> plugins);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Never fails. The server registers its session listener here and removes it on Stop
  // (or on destruction when it was never started).
  static std::shared_ptr<Server> New(std::shared_ptr<session::Manager> sessions, Config cfg);
  // The same, with the built-in capabilities over the given native backends in place
  // of this machine's (tests use the recording fakes).
  static std::shared_ptr<Server> New(std::shared_ptr<session::Manager> sessions, Config cfg,
                                     core::Backends backends);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start on a running server and Stop on a stopped one do nothing. A stopped server is
  // never started again.
  Error Start();
  Error Stop();

  void SetDataPath(const std::string& path);
  void SetPluginsPath(const std::string& path);
  Error SetPollingPolicy(const poll::Policy& policy);
  std::string CertFingerprint() const;
  // The UDP port the server listens on (after Start).
  int Port() const;
  HostSettings Settings() const;
  std::map<std::string, poll::Stats> PollSnapshot() const;

  // The desktop side of pairing, rejection and trust (pairing.cpp).
  Error ApproveConnection(const std::string& device_id, const std::string& code);
  Error ApproveTrustedConnection(const std::string& device_id);
  Error RejectConnection(const std::string& device_id);
  void DropClient(const std::string& device_id);
  void SetTrustedClients(const std::vector<std::string>& ids);
  // Plugin reload (plugin_routes.cpp); "server not running" when stopped.
  Error ReloadPlugins();

  // Processes one datagram's text: from the plaintext loop with via_dtls false, from
  // the DTLS read task with via_dtls true. Errors are only logged by the callers.
  Error Handle(std::string_view data, const transport::UdpAddr& addr, bool via_dtls);

  // The capability gateway made by New; shared with the plugin processes.
  std::shared_ptr<capability::Gateway> Capabilities() const { return capabilities_; }

  bool IsTrusted(const std::string& device_id) const;

  // What the server keeps for senders that hold no session, and its demultiplexer while
  // running (the sequence fuzzer checks the one and waits on the other).
  struct Footprint {
    size_t challenges = 0;
    size_t incompatible_sources = 0;
    size_t reject_acks = 0;
    size_t lanes = 0;
  };
  Footprint FootprintForTesting();
  std::shared_ptr<transport::Demux> DemuxForTesting() const;

  // Installs a channel as if a DTLS handshake had completed (tests only).
  void AttachChannelForTesting(std::shared_ptr<SecureChannel> channel);

  // The send path. Push goes over DTLS when a channel exists, else in plaintext.
  Error Push(const transport::UdpAddr& addr, const std::string& type,
             const std::string& device_id, const std::string& device_name,
             const nlohmann::ordered_json& body);
  Error PushEnv(const transport::UdpAddr& addr, const std::string& type,
                const std::string& device_id, const std::string& device_name, bool via_dtls,
                const nlohmann::ordered_json& body);

 private:
  Server(std::shared_ptr<session::Manager> sessions, Config cfg);

  // server.cpp
  // Starts a background task that Stop requests to end and joins; false once stopping.
  bool StartTask(std::function<void(std::stop_token)> task);
  void PlaintextLoop(std::stop_token stop);
  Error OpenSocketLocked(int port, int* fd);
  Error AnswerVersionMismatch(const transport::UdpAddr& addr, const protocol::Envelope& env,
                              bool via_dtls);
  Error OnChunk(const transport::UdpAddr& addr, bool via_dtls, const protocol::Envelope& env);
  // `dtls_gen`, when given, binds the write to that channel: a later channel gets nothing.
  Error WriteRecord(const std::string& text, const transport::UdpAddr& addr, bool via_dtls,
                    std::optional<uint64_t> dtls_gen = std::nullopt);
  // `body` is compact, valid UTF-8 JSON text of our own making, written as it stands.
  Error SendEnvelope(const transport::UdpAddr& addr, const std::string& type,
                     const std::string& device_id, const std::string& device_name, bool via_dtls,
                     std::optional<uint64_t> dtls_gen, std::string body);
  // Sends over the DTLS channel of generation `dtls_gen` only ("dtls channel changed" once
  // another channel has taken its place): capability results and states go back only to
  // the channel their request came on.
  Error PushOnChannel(uint64_t dtls_gen, const transport::UdpAddr& addr, const std::string& type,
                      const std::string& device_id, const nlohmann::ordered_json& body);
  // PushOnChannel for a body already written as text, as SendEnvelope takes it.
  Error PushTextOnChannel(uint64_t dtls_gen, const transport::UdpAddr& addr,
                          const std::string& type, const std::string& device_id, std::string body);
  std::string IdentityDir() const;

  // dispatch.cpp
  Error Dispatch(const transport::UdpAddr& addr, bool via_dtls, const protocol::Envelope& env);
  Error AuthorizeSession(const transport::UdpAddr& addr, const protocol::Envelope& env);
  Error ReplyUnknownType(const transport::UdpAddr& addr, bool via_dtls,
                         const protocol::Envelope& env);
  Error OnPing(const transport::UdpAddr& addr, bool via_dtls, const protocol::Envelope& env);
  Error OnHostDiagnostics(const transport::UdpAddr& addr, const protocol::Envelope& env);
  Error OnHostSettingsUpdate(const transport::UdpAddr& addr, const protocol::Envelope& env);
  Error OnHostSettingsRequest(const transport::UdpAddr& addr, const protocol::Envelope& env);
  Error OnChannelProof(const transport::UdpAddr& addr, bool via_dtls,
                       const protocol::Envelope& env);

  // pairing.cpp: pairing, proofs, rejection, disconnect, key registration, the session
  // listener and the host identity and key store loaded at start.
  Error OnConnect(const transport::UdpAddr& addr, bool via_dtls, const protocol::Envelope& env);
  Error OnProof(const transport::UdpAddr& addr, const protocol::Envelope& env);
  Error OnDisconnect(const transport::UdpAddr& addr, bool via_dtls,
                     const protocol::Envelope& env);
  Error OnSessionAck(const transport::UdpAddr& addr, const protocol::Envelope& env);
  Error OnIdentityRegister(const transport::UdpAddr& addr, const protocol::Envelope& env);
  void OnSessionEvent(const session::Event& event);
  // Start steps 2 to 6, with mu_ held: host certificate, key store, grants.
  Error LoadIdentityLocked();
  // Stop's teardown of pairing state after the receive tasks have ended.
  void DropPairingState();

  // pairing.cpp
  struct ClientChallenge {
    std::string value;
    std::string endpoint;
    std::string nonce;
    transport::UdpAddr addr;
    std::string name;
    session::ConnectRequirements req;
    Clock::time_point expires;
  };
  Error IssueChallenge(const transport::UdpAddr& addr, const std::string& device_id,
                       const std::string& device_name, const session::ConnectRequirements& req);
  // Whether an "incompatible" event naming `which` side may go to the app for a request
  // from this address.
  bool TakeIncompatibleEvent(const transport::UdpAddr& addr, const std::string& which);
  std::optional<ClientChallenge> ConsumeChallenge(const std::string& device_id,
                                                  const std::string& endpoint,
                                                  const std::string& value);
  Error FinishApproved(const transport::UdpAddr& addr, const std::string& device_id,
                       uint64_t generation);
  // A session body with the version stamp, in plaintext.
  Error SendSession(const transport::UdpAddr& addr, const std::string& type,
                    const std::string& device_id, const std::string& device_name,
                    nlohmann::ordered_json body);
  std::shared_ptr<clientauth::Store> IdentityStore() const;
  std::shared_ptr<clientauth::PhoneGrants> Grants() const;

  // dtls_channel.cpp
  bool StartDTLSHandshake(const transport::UdpAddr& addr, const std::string& device_id,
                          uint64_t session_gen);
  uint64_t BeginDTLSAccept(uint64_t session_gen);
  // Closes the channel unless it was started for a session at or after `session_gen`.
  void CloseDTLSBefore(uint64_t session_gen);
  std::shared_ptr<transport::PacketConn> PrepareAcceptPeer(const transport::UdpAddr& addr,
                                                           uint64_t dtls_gen);
  void AcceptDTLSAndCatalog(std::stop_token stop, transport::UdpAddr addr, std::string device_id,
                            uint64_t dtls_gen, uint64_t session_gen);
  Error AuthenticateDTLSClient(dtlsidentity::Conn& conn, const std::string& device_id,
                               uint64_t session_gen);
  void DTLSReadLoop(std::stop_token stop, std::shared_ptr<dtlsidentity::Conn> conn,
                    transport::UdpAddr addr, std::string device_id, uint64_t session_gen);
  void CloseDTLS();
  void TeardownDTLSIfCurrent(const std::string& device_id, uint64_t session_gen);
  bool IsDTLSGen(uint64_t dtls_gen) const;
  // A request of the connected phone is handled on the socket's reading task when the
  // channel's read task is idle. Handlers of requests that may wait (plugins, files,
  // other tasks) call this before the request has any effect: true means the request
  // moves to the read task, which handles it from the start, and the caller returns at
  // once. Anywhere else it is false.
  static bool MovesOffReadingTask();

  // rejection.cpp
  void SendRejectedReliable(const transport::UdpAddr& addr, const std::string& device_id,
                            const std::string& reason);

  // capability_routes.cpp
  Error OnCapability(const transport::UdpAddr& addr, bool via_dtls,
                     const protocol::Envelope& env);
  // Ends every capability subscription of the phone. Called whenever the DTLS channel
  // closes, after dtls_gen_ has moved on and without mu_ held (it takes mu_ inside
  // cap_subs_mu_ to check the generation of a subscription being kept).
  void ClearCapabilitySubscriptions();
  // Installs the gateway's demand handler that starts and stops "core:media" and the
  // plugins' jobs "plugin:<id>". Called by New and after every plugin load.
  void ConfigureCapabilityPolling(std::vector<PluginPollJob> plugins = {});

  // plugin_routes.cpp
  Error OnPluginRoute(const transport::UdpAddr& addr, bool via_dtls,
                      const protocol::Envelope& env);
  // Start step 9 and ReloadPlugins, with mu_ held: stops the running plugin processes,
  // loads the approved ones afresh and reinstalls the poll demand handler. The error is a
  // scan that could not read the plugins folder or the approvals file (then none runs).
  Error LoadSidecarsLocked();
  // Stop step 2, with mu_ held.
  void StopPluginsLocked();
  // Takes the plugin out of the host, the gateway and the poll scheduler (mu_ held).
  void DetachSidecarLocked(const std::shared_ptr<plugin::Sidecar>& sidecar);
  // The ended plugin with every plugin that depends on it, directly or not, taken out
  // of the list; nothing when the list was reloaded meanwhile. The caller stops them.
  std::vector<std::shared_ptr<plugin::Sidecar>> RemoveSidecarTreeLocked(
      const std::shared_ptr<plugin::Sidecar>& ended);
  // The exit monitor's work once the process has ended.
  void OnSidecarExit(const std::shared_ptr<plugin::Sidecar>& sidecar);

 public:
  // Sends "plugin.catalog" to the phone, only over the authenticated DTLS channel.
  // Called after the channel proof and by ReloadPlugins.
  Error PushCatalog(const transport::UdpAddr& addr, const std::string& device_id);

 private:

  // The plugin host of this server and the running plugin processes in load order
  // (both under mu_); the plugin side's tasks, joined by Stop.
  std::shared_ptr<plugin::Host> plugins_;
  std::vector<std::shared_ptr<plugin::Sidecar>> sidecars_;
  std::shared_ptr<TaskList> plugin_tasks_ = std::make_shared<TaskList>();

  // Made by New before anything else; core_ refers to the gateway.
  std::shared_ptr<capability::Gateway> capabilities_;
  core::Services core_;
  // The phone's capability subscriptions: "phone:<id>/<request id>" -> cancel.
  std::mutex cap_subs_mu_;
  std::map<std::string, std::function<void()>> cap_subs_;

  const std::shared_ptr<session::Manager> session_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<poll::Scheduler> poller_;
  Deadline poller_ctx_;
  std::shared_ptr<protocol::Reassembler> chunks_;

  mutable std::mutex mu_;
  Config cfg_;
  std::shared_ptr<transport::Demux> demux_;
  int socket_fd_ = -1;
  int bound_port_ = 0;
  std::string cert_fp_;
  std::set<std::string> trusted_;
  std::shared_ptr<SecureChannel> dtls_conn_;
  std::shared_ptr<transport::PacketConn> dtls_peer_;
  uint64_t dtls_gen_ = 0;
  bool running_ = false;
  bool stopped_ = false;

  // Serialises pairing, rejection and disconnection; taken before mu_.
  std::mutex pairing_mu_;

  // Set by Start under mu_ (pairing.cpp).
  dtlsidentity::HostCert host_cert_;
  std::shared_ptr<clientauth::Store> auth_store_;
  std::shared_ptr<clientauth::PhoneGrants> phone_grants_;

  std::mutex auth_mu_;  // over challenges_
  // By device id and the endpoint the connect came from, so that a connect naming the
  // device from elsewhere cannot replace the phone's own challenge.
  std::map<std::pair<std::string, std::string>, ClientChallenge> challenges_;

  // When the last "incompatible" event for each source IP address and side was queued.
  std::mutex incompatible_mu_;
  std::map<std::pair<std::string, std::string>, Clock::time_point> incompatible_at_;

  // One-shot acknowledgement signals of the reliable rejection, by device id.
  struct RejectAck {
    std::shared_ptr<Deadline> signal;  // cancelled by the acknowledgement
    transport::UdpAddr addr;           // only the rejected phone's address may acknowledge
  };
  std::mutex reject_ack_mu_;
  std::map<std::string, RejectAck> reject_acks_;
  // The session generation the current DTLS generation was started for (under mu_), so
  // that a late session event of an older session cannot close a newer channel.
  uint64_t dtls_session_gen_ = 0;

  mutable std::shared_mutex settings_mu_;
  HostSettings settings_;

  session::ListenerId listener_id_ = 0;
  std::atomic<bool> listener_registered_{false};

  // Background tasks (the plaintext loop; the DTLS read task and the rejection resend
  // tasks join here too). Stop requests stop on all of them and joins them.
  // Finished tasks are joined as new ones start, so a long run does not pile them up.
  TaskList tasks_;
  Deadline stop_ctx_;

  // The forwarders of the phone's capability subscriptions (capability_routes.cpp).
  // Stop joins them; declared last, so that they end before anything they use.
  TaskList cap_forwarders_;
};

}  // namespace padwire::server
