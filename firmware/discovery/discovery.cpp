/*
 * Turns an asynchronous publication into a call that succeeds or fails, and keeps at most one such
 * registration for the bridge. RegisterService encodes the TXT records, starts a publisher and
 * blocks until the first result arrives in a shared Reports object or the timeout passes. On
 * success the publisher lives on inside a SystemRegistration, whose Shutdown ends reporting and
 * withdraws the service. Advertiser holds that registration under its mutex and replaces it on
 * Start and Refresh.
 */
#include "firmware/discovery/discovery.h"

#include <condition_variable>
#include <optional>
#include <thread>

#include <avahi-common/error.h>

#include "firmware/compat/compat.h"
#include "firmware/logging/logging.h"

namespace padwire::discovery {

// The host version is read at each call, so a list built earlier goes stale when that version
// changes.
std::vector<std::string> TxtRecords() {
  return {
      "app=tellivo",
      Sprintf("proto=%d", kTxtProtocol),
      Sprintf("fw=%s", std::string(compat::kVersion).c_str()),
      Sprintf("host=%s", compat::HostVersionRuntime().c_str()),
      Sprintf("min_client=%s", std::string(compat::kMinClientVersion).c_str()),
      Sprintf("rec_client=%s", std::string(compat::kRecommendedClientVersion).c_str()),
  };
}

Result<std::string> EncodeTXT(const std::vector<std::string>& records) {
  std::string out;
  for (const auto& record : records) {
    // The length must fit the single byte in front of the record: "proto=6" is written as the byte
    // 7 followed by its 7 characters.
    if (record.size() > 255) return Error("Bonjour TXT entry exceeds 255 bytes");
    // The count includes the length byte. After 255 records of 255 bytes the data holds 65280
    // bytes; one more of 254 bytes just fits at 65535, one of 255 does not.
    if (out.size() + 1 + record.size() > 65535) return Error("Bonjour TXT data exceeds 65535 bytes");
    out.push_back(static_cast<char>(record.size()));
    out += record;
  }
  return out;
}

Error BonjourError(int code) {
  switch (code) {
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_DBUS_ERROR:
      return Error::Format(
          "avahi-daemon is not running or cannot be reached. Start avahi-daemon, then start the "
          "service again (Bonjour (Avahi) daemon unreachable: %d)",
          code);
    default:
      return Error::Format("Bonjour (Avahi) error %d", code);
  }
}

namespace {

constexpr const char* kNotConfirmedText =
    "Bonjour (Avahi) did not confirm publication. Check that avahi-daemon is running and start "
    "the service again";

// The system's results for one publication: the first is handed to the waiting
// RegisterService, later errors are logged and end the reporting.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> first;
  bool ended = false;

  // A first result of 0 leaves reporting open, so that a later failure can still be logged, once.
  // A first result other than 0 ends it, because RegisterService returns that error itself. The
  // log line is written after the lock is released.
  void OnReport(int code) {
    Error late;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      if (!first.has_value()) {
        first = code;
        if (code != 0) ended = true;
      } else if (code != 0) {
        ended = true;
        late = BonjourError(code);
      }
    }
    cv.notify_all();
    if (late) logging::Printf("[discovery] %s", late.message().c_str());
  }

  void End() {
    std::lock_guard lock(mu);
    ended = true;
  }
};

class SystemRegistration : public Registration {
 public:
  SystemRegistration(std::unique_ptr<Publisher> publisher, std::shared_ptr<Reports> reports)
      : publisher_(std::move(publisher)), reports_(std::move(reports)) {}
  ~SystemRegistration() override { Shutdown(); }

  void Shutdown() override {
    // The destructor calls this again after an explicit Shutdown; the flag makes the second call
    // do nothing.
    std::call_once(once_, [this] {
      // Reporting ends first, so errors raised by the withdrawal are not logged. End also releases
      // its lock before Withdraw, which may wait for a thread that is itself inside OnReport and
      // needs that lock.
      reports_->End();
      publisher_->Withdraw();
    });
  }

 private:
  std::unique_ptr<Publisher> publisher_;
  std::shared_ptr<Reports> reports_;
  std::once_flag once_;
};

}  // namespace

Result<Registered> RegisterService(const std::string& name, int port,
                                   const std::vector<std::string>& txt,
                                   const RegisterOptions& options) {
  // Checked before the cast to uint16_t below, which would turn 65537 into port 1.
  if (port < 1 || port > 65535) return Error::Format("invalid Bonjour port: %d", port);
  auto data = EncodeTXT(txt);
  if (!data.ok()) return data.error();
  std::unique_ptr<Publisher> publisher =
      options.publisher ? options.publisher() : NewAvahiPublisher();
  if (!publisher) return Error("allocate Bonjour registration");

  auto reports = std::make_shared<Reports>();
  // The callback shares ownership of the reports, so they stay valid for as long as the publisher
  // keeps the callback.
  int code = publisher->Begin(name, kServiceType, static_cast<uint16_t>(port), *data,
                              [reports](int c) { reports->OnReport(c); });
  if (code != 0) {
    reports->End();
    publisher->Withdraw();
    return BonjourError(code);
  }
  auto registration = std::make_unique<SystemRegistration>(std::move(publisher), reports);

  std::optional<int> first;
  {
    std::unique_lock lock(reports->mu);
    // The predicate covers a result that arrived while Begin was still running, and it ignores
    // spurious wakeups.
    reports->cv.wait_for(lock, options.confirm_timeout,
                         [&] { return reports->first.has_value(); });
    first = reports->first;
  }
  if (!first.has_value()) {
    // Withdrawing here keeps a late confirmation from leaving a service published that the caller
    // was told had failed.
    registration->Shutdown();
    return Error(kNotConfirmedText);
  }
  if (*first != 0) {
    registration->Shutdown();
    return BonjourError(*first);
  }
  return Registered{std::move(registration), {}};
}

Advertiser::Advertiser(RegisterFunc register_func) : register_(std::move(register_func)) {
  if (!register_) {
    register_ = [](const std::string& name, int port, const std::vector<std::string>& txt) {
      return RegisterService(name, port, txt);
    };
  }
}

Advertiser::~Advertiser() {
  std::unique_ptr<Registration> server;
  {
    // The registration is moved out under the lock and shut down after it. Unlike Stop, this
    // neither pauses nor logs.
    std::lock_guard lock(mu_);
    server = std::move(server_);
    running_ = false;
  }
  if (server) server->Shutdown();
}

Error Advertiser::Start(const std::string& name, int port) {
  // A bad port is refused before anything is touched, so a current advertisement stays up.
  if (port < 1 || port > 65535) return Error::Format("invalid discovery port: %d", port);
  // The lock is held through the whole registration, so Running, Name, Port and Stop can block for
  // the confirmation timeout, 8 seconds by default.
  std::lock_guard lock(mu_);
  return StartLocked(name, port);
}

// Expects mu_ to be held by the caller. The mutex is not recursive, so this must not call the
// public methods.
Error Advertiser::StartLocked(const std::string& name, int port) {
  if (server_) {
    server_->Shutdown();
    server_.reset();
    running_ = false;
    // Gives the daemon time to withdraw the old record before the new one.
    std::this_thread::sleep_for(kWithdrawPause);
  }
  name_ = name.empty() ? kDefaultInstanceName : name;
  port_ = port;
  auto registered = register_(name_, port_, TxtRecords());
  if (!registered.ok()) return Error::Wrap("mdns register", registered.error());
  server_ = std::move(registered->registration);
  running_ = true;
  std::string ips;
  // Only a custom register function can supply addresses, since RegisterService returns none. Two
  // addresses a and b are logged as ", ips=a,b".
  if (!registered->addresses.empty()) {
    ips = ", ips=";
    for (size_t i = 0; i < registered->addresses.size(); ++i) {
      if (i > 0) ips += ",";
      ips += registered->addresses[i];
    }
  }
  logging::Printf("[discovery] advertising %s on port %d (fw=%s host=%s%s)", kServiceType, port_,
                  std::string(compat::kVersion).c_str(), compat::HostVersionRuntime().c_str(),
                  ips.c_str());
  return Error();
}

Error Advertiser::Refresh() {
  std::unique_lock lock(mu_);
  // Read before the old registration goes: when nothing was running, Refresh succeeds without
  // publishing.
  bool was_running = running_;
  if (server_) {
    server_->Shutdown();
    server_.reset();
  }
  if (!was_running) return Error();
  std::string name = name_;
  return StartLocked(name, port_);
}

void Advertiser::Stop() {
  std::unique_ptr<Registration> server;
  {
    std::lock_guard lock(mu_);
    // Of two concurrent callers only one gets the registration; the other finds it null and
    // returns. Shutdown and the pause then run without the lock, so the getters are not held up.
    server = std::move(server_);
    running_ = false;
  }
  if (!server) return;
  server->Shutdown();
  std::this_thread::sleep_for(kWithdrawPause);
  logging::Printf("[discovery] mDNS advertisement stopped");
}

bool Advertiser::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string Advertiser::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}

int Advertiser::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

}  // namespace padwire::discovery
