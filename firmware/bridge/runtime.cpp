/*
 * Ties the app's calls to one server, one session manager, one event queue and one advertiser.
 * Settings are stored in the Runtime under mu_; StartUDP builds a server from them, and most later
 * setters also pass the change to a running one. Calls that need the server take a shared copy
 * through Srv() and use it without holding mu_. Session events travel the other way, from the
 * manager's listener into the queue that PollEvent reads. Where both mutexes are needed,
 * lifecycle_mu_ is taken before mu_.
 */
#include "firmware/bridge/runtime.h"

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "firmware/base/atomic_file.h"
#include "firmware/base/json.h"
#include "firmware/compat/compat.h"
#include "firmware/logging/logging.h"

namespace padwire::bridge {
namespace {

bool AllZero(const poll::Policy& p) { return p.high_ms == 0 && p.normal_ms == 0 && p.low_ms == 0; }

// The path must not be empty, since back() on an empty string is undefined; both callers return
// early in that case. "/a" and "/a/" give the same file.
std::string PolicyPath(const std::string& data_path) {
  std::string path = data_path;
  if (path.back() != '/') path.push_back('/');
  return path + kPolicyFileName;
}

// Accepts 0 as well, which StartUDP later turns into the default port.
Error ValidatePort(int port) {
  if (port < 0 || port > 65535) {
    return Error::Format("invalid udp port: %d (must be 1-65535, or 0 for %d)", port,
                         server::kDefaultPort);
  }
  return Error();
}

// A peer closing its end of a pipe or socket must give an error, not end the host app.
void IgnoreSigpipe() {
  struct sigaction current {};
  // The disposition is process-wide, so it is replaced only while it is still the default; a
  // handler the host app has installed stays in place.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

}  // namespace

// An absent, unreadable, malformed or invalid file gives the same nullopt, so the caller keeps the
// policy it already has.
std::optional<poll::Policy> ReadPolicyFile(const std::string& data_path) {
  if (data_path.empty()) return std::nullopt;
  auto data = ReadFile(PolicyPath(data_path), 64 * 1024);
  if (!data.ok()) return std::nullopt;
  Result<poll::Policy> policy = poll::PolicyFromJson(ParseJsonOrDiscarded(*data));
  if (!policy.ok() || poll::Validate(*policy)) return std::nullopt;
  return *policy;
}

void SavePolicyFile(const std::string& data_path, const poll::Policy& policy) {
  if (data_path.empty()) return;
  if (Error err = MakeDirs(data_path, 0700)) {
    logging::Printf("[bridge] create settings directory: %s", err.message().c_str());
    return;
  }
  // Receives the step that failed, so the log can tell a failure to commit the new file from a
  // failure to prepare it.
  AtomicWriteStep failed = AtomicWriteStep::kNone;
  if (Error err =
          WriteFileAtomic(PolicyPath(data_path), poll::PolicyToJson(policy).dump(), {}, &failed)) {
    if (failed == AtomicWriteStep::kCommit) {
      logging::Printf("[bridge] commit polling policy: %s", err.message().c_str());
    } else {
      logging::Printf("[bridge] save polling policy: %s", err.message().c_str());
    }
  }
}

Runtime::Runtime(RuntimeOptions options)
    : sessions_(options.sessions ? std::move(options.sessions)
                                 : std::make_shared<session::Manager>()),
      events_(options.event_capacity, options.event_room_wait),
      advertising_(std::make_unique<discovery::Advertiser>(std::move(options.register_service))),
      policy_(poll::DefaultPolicy()) {
  IgnoreSigpipe();
  listener_id_ = sessions_->OnEvent([this](session::Event event) {
    // The strings are copied first because the event itself is moved in the same call, and the
    // order in which arguments are evaluated is not fixed.
    std::string type = event.type;
    std::string device_id = event.device_id;
    events_.Enqueue(std::move(type), std::move(device_id), std::move(event));
  });
}

// The listener captures this, and the session manager may be shared and outlive the runtime, so it
// has to be removed before the members go. Stopping first lets events raised by the stop still
// reach the queue.
Runtime::~Runtime() {
  Shutdown();
  sessions_->RemoveListener(listener_id_);
}

// The returned copy keeps the server alive for the caller even if StopUDP lets go of srv_
// meanwhile. It is null while the service is stopped.
std::shared_ptr<server::Server> Runtime::Srv() {
  std::lock_guard lock(mu_);
  return srv_;
}

std::shared_ptr<server::Server> Runtime::CurrentServer() { return Srv(); }

Error Runtime::ConfigureLogging(const std::string& data_path, bool on, std::string* path) {
  auto result = logging::Configure(data_path, on);
  if (!result.ok()) return result.error();
  if (path) *path = *result;
  return Error();
}

// Holds mu_ through the whole start, so Status and the setters wait until it has succeeded or
// failed. srv_ is set only after Start succeeds, so a failed start leaves the runtime stopped and
// able to start again.
Error Runtime::StartUDP(int port, bool debug) {
  std::lock_guard lifecycle(lifecycle_mu_);
  std::lock_guard lock(mu_);
  if (srv_) return Error("udp already running");
  if (Error err = ValidatePort(port)) return err;

  // A usable file replaces the policy in memory at each start; otherwise the current one stays.
  if (auto stored = ReadPolicyFile(data_path_)) policy_ = *stored;

  server::Config cfg;
  cfg.port = port == 0 ? server::kDefaultPort : port;
  cfg.debug = debug;
  cfg.plugins_path = plugins_path_;
  cfg.data_path = data_path_;
  cfg.polling = AllZero(policy_) ? poll::DefaultPolicy() : policy_;

  std::string log_path;
  // A logging failure is reported but does not prevent the service from starting.
  if (Error err = ConfigureLogging(data_path_, log_to_file_, &log_path)) {
    logging::Printf("[bridge] configure persistent logging: %s", err.message().c_str());
  } else if (!log_path.empty()) {
    logging::Printf("[bridge] persistent log file: %s", log_path.c_str());
  }

  auto srv = backends_ ? server::Server::New(sessions_, cfg, *backends_)
                       : server::Server::New(sessions_, cfg);
  // Set before Start so that the list is in place when the first request can arrive.
  srv->SetTrustedClients(trusted_);
  if (Error err = srv->Start()) {
    logging::Printf("[bridge] UDP server startup failed: %s", err.message().c_str());
    ConfigureLogging("", false, nullptr);
    return err;
  }
  srv_ = std::move(srv);
  return Error();
}

// Also ends the advertisement, even when no server is running. Stopping twice is no error.
Error Runtime::StopUDP() {
  std::lock_guard lifecycle(lifecycle_mu_);
  std::shared_ptr<server::Server> srv;
  {
    std::lock_guard lock(mu_);
    advertising_->Stop();
    mdns_running_ = false;
    if (!srv_) return Error();
    // Emptying srv_ under mu_ makes Status and Srv() report a stopped service at once, while the
    // slow Stop below runs without mu_. lifecycle_mu_ stays held, so a new start waits for the old
    // server to finish.
    srv = std::move(srv_);
  }
  Error stop_err = srv->Stop();
  Error log_err = ConfigureLogging("", false, nullptr);
  // File logging is closed even when the stop failed; the stop error takes precedence.
  if (stop_err) return stop_err;
  return log_err;
}

Error Runtime::SetLogFileEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  log_to_file_ = enabled;
  // While stopped the choice is only stored, and the next StartUDP applies it.
  if (!srv_) return Error();
  std::string path;
  if (Error err = ConfigureLogging(data_path_, enabled, &path)) {
    logging::Printf("[bridge] update persistent logging: %s", err.message().c_str());
    return err;
  }
  if (enabled && !path.empty()) {
    logging::Printf("[bridge] persistent log file enabled: %s", path.c_str());
  }
  return Error();
}

// Replaces a running advertisement. mu_ is released between the two calls, since each locks it
// itself.
Error Runtime::StartMulticast(int port) {
  StopDiscovery();
  return StartDiscovery(port);
}

Error Runtime::StartDiscovery(int port) {
  std::lock_guard lock(mu_);
  char host[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even if the name is cut off.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  int shown = port == 0 ? server::kDefaultPort : port;
  logging::Printf("[discovery] starting mDNS advertisement on port %d", shown);
  if (Error err = advertising_->Start(host, shown)) {
    logging::Printf("[discovery] mDNS advertisement start failed: %s", err.message().c_str());
    return err;
  }
  mdns_running_ = true;
  return Error();
}

void Runtime::StopDiscovery() {
  std::lock_guard lock(mu_);
  advertising_->Stop();
  mdns_running_ = false;
}

void Runtime::Shutdown() {
  StopDiscovery();
  StopUDP();
}

Error Runtime::Approve(const std::string& device_id, const std::string& code) {
  auto srv = Srv();
  if (!srv) return Error("server not running");
  return srv->ApproveConnection(device_id, code);
}

Error Runtime::ApproveTrusted(const std::string& device_id) {
  auto srv = Srv();
  if (!srv) return Error("server not running");
  return srv->ApproveTrustedConnection(device_id);
}

Error Runtime::Reject(const std::string& device_id) {
  auto srv = Srv();
  if (!srv) return Error("server not running");
  return srv->RejectConnection(device_id);
}

session::PendingInfo Runtime::Pending() { return sessions_->Pending(); }

void Runtime::SetHostVersion(const std::string& version) {
  compat::SetHostVersion(version);
  std::lock_guard lock(mu_);
  // Without an advertisement there is nothing to refresh.
  if (!mdns_running_) return;
  if (Error err = advertising_->Refresh()) {
    logging::Printf("[discovery] mDNS advertisement refresh failed: %s", err.message().c_str());
  }
}

std::string Runtime::CertFingerprint() {
  auto srv = Srv();
  return srv ? srv->CertFingerprint() : std::string();
}

// Combines the bits under mu_; a running, advertised service without a session gives 1 | 2 = 3.
int Runtime::Status() {
  std::lock_guard lock(mu_);
  int status = 0;
  if (srv_) status |= kStatusUDP;
  if (mdns_running_) status |= kStatusAdvertised;
  if (sessions_->IsConnected()) status |= kStatusConnected;
  return status;
}

std::string Runtime::PollDiagnostics() {
  auto srv = Srv();
  if (!srv) return "{}";
  nlohmann::json doc = nlohmann::json::object();  // sorted keys at every level
  for (const auto& [name, stats] : srv->PollSnapshot()) {
    doc[name] = poll::StatsToJson(stats);
  }
  // dump() throws when a string is not valid UTF-8; the caller then gets an empty object instead
  // of an exception.
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

std::optional<session::Event> Runtime::PollEvent(std::chrono::milliseconds timeout) {
  return events_.Poll(timeout);
}

Error Runtime::SetPollingPolicy(int high_ms, int normal_ms, int low_ms) {
  poll::Policy policy{high_ms, normal_ms, low_ms};
  if (Error err = poll::Validate(policy)) return err;
  std::shared_ptr<server::Server> srv;
  {
    // Storing and saving under one lock keeps the file in step with policy_ when two callers race.
    // The server is updated after mu_ is released.
    std::lock_guard lock(mu_);
    policy_ = policy;
    SavePolicyFile(data_path_, policy);
    srv = srv_;
  }
  if (srv) return srv->SetPollingPolicy(policy);
  return Error();
}

// Does not load the policy file in the new folder; the next StartUDP does that.
void Runtime::SetDataPath(const std::string& path) {
  std::lock_guard lock(mu_);
  data_path_ = path;
  if (srv_) srv_->SetDataPath(path);
}

void Runtime::SetPluginsPath(const std::string& path) {
  std::lock_guard lock(mu_);
  plugins_path_ = path;
  if (srv_) srv_->SetPluginsPath(path);
}

void Runtime::SetTrustedClients(std::string_view ids) {
  std::lock_guard lock(mu_);
  trusted_ = ParseTrustedIds(ids);
  if (srv_) srv_->SetTrustedClients(trusted_);
}

void Runtime::DropClient(const std::string& device_id) {
  auto srv = Srv();
  if (srv) srv->DropClient(device_id);
}

Error Runtime::ReloadPlugins() {
  auto srv = Srv();
  if (!srv) return Error("server not running");
  return srv->ReloadPlugins();
}

poll::Policy Runtime::CurrentPolicy() {
  std::lock_guard lock(mu_);
  return policy_;
}

void Runtime::SetBackendsForTesting(std::optional<core::Backends> backends) {
  std::lock_guard lock(mu_);
  backends_ = std::move(backends);
}

std::vector<std::string> Runtime::TrustedIds() {
  std::lock_guard lock(mu_);
  return trusted_;
}

Runtime& Global() {
  // Never destroyed: exported calls may still arrive from other threads while the
  // process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace padwire::bridge
