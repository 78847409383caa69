// The library's runtime: made once at load, it owns the session manager, the queue of
// session events for the app, the advertisement, the settings pushed in by the app and
// the server of the running UDP service. The exported C functions forward here.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firmware/base/error.h"
#include "firmware/bridge/event_queue.h"
#include "firmware/bridge/trusted_ids.h"
#include "firmware/core/core.h"
#include "firmware/discovery/discovery.h"
#include "firmware/poll/poll.h"
#include "firmware/server/server.h"
#include "firmware/session/session.h"

namespace padwire::bridge {

// Status word bits.
inline constexpr int kStatusUDP = 1;
inline constexpr int kStatusAdvertised = 2;
inline constexpr int kStatusConnected = 4;

inline constexpr const char* kPolicyFileName = "polling-policy.json";

struct RuntimeOptions {
  std::shared_ptr<session::Manager> sessions;  // a new one when null
  discovery::RegisterFunc register_service;    // the system registration when empty
  size_t event_capacity = 128;
  std::chrono::milliseconds event_room_wait{250};
};

// The policy stored in "polling-policy.json" under `data_path`, when the file exists,
// parses and passes validation.
std::optional<poll::Policy> ReadPolicyFile(const std::string& data_path);
// Writes the policy file through a ".tmp" companion; failures are only logged.
void SavePolicyFile(const std::string& data_path, const poll::Policy& policy);

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Error StartUDP(int port, bool debug);
  Error StopUDP();
  Error SetLogFileEnabled(bool enabled);
  Error StartMulticast(int port);
  Error StartDiscovery(int port);
  void StopDiscovery();
  void Shutdown();

  Error Approve(const std::string& device_id, const std::string& code);
  Error ApproveTrusted(const std::string& device_id);
  Error Reject(const std::string& device_id);
  session::PendingInfo Pending();
  void SetHostVersion(const std::string& version);
  std::string CertFingerprint();
  int Status();
  std::string PollDiagnostics();
  std::optional<session::Event> PollEvent(std::chrono::milliseconds timeout);
  Error SetPollingPolicy(int high_ms, int normal_ms, int low_ms);
  void SetDataPath(const std::string& path);
  void SetPluginsPath(const std::string& path);
  void SetTrustedClients(std::string_view ids);
  void DropClient(const std::string& device_id);
  Error ReloadPlugins();

  // For tests and the library's own use.
  const std::shared_ptr<session::Manager>& sessions() const { return sessions_; }
  poll::Policy CurrentPolicy();
  std::vector<std::string> TrustedIds();
  std::shared_ptr<server::Server> CurrentServer();
  // Native backends for the built-in capabilities of every later StartUDP, in place of
  // this machine's (benchmarks count gestures instead of posting them); nullopt goes
  // back to this machine's.
  void SetBackendsForTesting(std::optional<core::Backends> backends);

 private:
  std::shared_ptr<server::Server> Srv();
  Error ConfigureLogging(const std::string& data_path, bool on, std::string* path);

  const std::shared_ptr<session::Manager> sessions_;
  EventQueue<session::Event> events_;
  session::ListenerId listener_id_ = 0;

  // Serialises StartUDP and StopUDP as a whole, so that a start never binds while the
  // previous server still holds the port, nor lets an older stop reset its session.
  // Taken before mu_.
  std::mutex lifecycle_mu_;

  std::mutex mu_;
  std::unique_ptr<discovery::Advertiser> advertising_;
  std::shared_ptr<server::Server> srv_;  // set while the UDP service runs
  bool mdns_running_ = false;
  bool log_to_file_ = true;  // on from load; SetLogFileEnabled before a start decides
  std::string data_path_;
  std::string plugins_path_;
  std::vector<std::string> trusted_;
  poll::Policy policy_;
  std::optional<core::Backends> backends_;
};

// The process-wide runtime, made on first use (the library makes it at load).
Runtime& Global();

}  // namespace padwire::bridge
