// The phone-facing half of the bridge library: one Server per start of the UDP service.
// It owns the UDP port with its demultiplexer, the plaintext receive loop, the envelope
// version check, the dispatch of every message type and the send path with chunking.
//
// Handlers live in one file per area: dispatch.cpp (table, ping, host settings,
// diagnostics, unknown types), pairing.cpp (connect, proofs, approval, rejection,
// disconnect, key registration), capability_routes.cpp and plugin_routes.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/base/deadline.h"
#include "firmware/base/error.h"
#include "firmware/poll/poll.h"
#include "firmware/protocol/protocol.h"
#include "firmware/session/session.h"
#include "firmware/transport/demux.h"
#include "firmware/transport/udp_addr.h"

namespace padwire::server {

inline constexpr int kDefaultPort = 55555;
inline constexpr int kProtocolVersion = 6;
// The phone app's release page, sent as "update_url" with every incompatibility answer.
inline constexpr const char* kUpdateURL = "https://kavora.app/download";

// The start settings, copied into the server.
struct Config {
  int port = 0;  // 0 means 55555
  bool debug = false;
  std::string plugins_path;
  std::string data_path;
  poll::Policy polling{0, 0, 0};  // all zero means the default policy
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

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Never fails. The server registers its session listener here and removes it on Stop
  // (or on destruction when it was never started).
  static std::shared_ptr<Server> New(std::shared_ptr<session::Manager> sessions, Config cfg);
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
  bool Go(std::function<void(std::stop_token)> task);
  void PlaintextLoop(std::stop_token stop);
  Error OpenSocketLocked(int port, int* fd);
  Error AnswerVersionMismatch(const transport::UdpAddr& addr, const protocol::Envelope& env,
                              bool via_dtls);
  Error OnChunk(const transport::UdpAddr& addr, bool via_dtls, const protocol::Envelope& env);
  Error WriteRecord(const std::string& text, const transport::UdpAddr& addr, bool via_dtls);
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

  // capability_routes.cpp
  Error OnCapability(const transport::UdpAddr& addr, bool via_dtls,
                     const protocol::Envelope& env);

  // plugin_routes.cpp
  Error OnPluginRoute(const transport::UdpAddr& addr, bool via_dtls,
                      const protocol::Envelope& env);
  // Start step 9 and ReloadPlugins, with mu_ held.
  void LoadPluginsLocked();
  // Stop step 2, with mu_ held.
  void StopPluginsLocked();

  const std::shared_ptr<session::Manager> session_;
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

  mutable std::shared_mutex settings_mu_;
  HostSettings settings_;

  session::ListenerId listener_id_ = 0;
  std::atomic<bool> listener_registered_{false};

  // Background tasks (the plaintext loop; the DTLS read task and the rejection resend
  // tasks join here too). Stop requests stop on all of them and joins them.
  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
  Deadline stop_ctx_;
};

}  // namespace padwire::server
