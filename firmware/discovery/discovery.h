// The Bonjour (DNS Service Discovery) advertisement of the bridge's UDP port, published
// through avahi-daemon. Phones browse for "_tellivo._udp" in "local." and read the
// versions from the TXT records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "firmware/base/error.h"

namespace padwire::discovery {

inline constexpr const char* kServiceType = "_tellivo._udp";
inline constexpr const char* kDomain = "local.";
inline constexpr const char* kDefaultInstanceName = "Tellivo";
inline constexpr int kTxtProtocol = 6;
inline constexpr auto kConfirmTimeout = std::chrono::seconds(8);
inline constexpr auto kWithdrawPause = std::chrono::milliseconds(150);

// The six TXT records in their order: app, proto, fw, host, min_client, rec_client.
std::vector<std::string> TxtRecords();

// DNS TXT data: per record a length byte and the bytes. "Bonjour TXT entry exceeds 255
// bytes", "Bonjour TXT data exceeds 65535 bytes".
Result<std::string> EncodeTXT(const std::vector<std::string>& records);

// The error for an Avahi error code: daemon unreachable (no daemon, no bus, connection
// lost) says that avahi-daemon must be running; anything else "Bonjour (Avahi) error %d".
Error BonjourError(int code);

// A live service registration.
class Registration {
 public:
  virtual ~Registration() = default;
  // Withdraws the service; safe to call more than once.
  virtual void Shutdown() = 0;
};

struct Registered {
  std::unique_ptr<Registration> registration;
  std::vector<std::string> addresses;  // logged as ", ips=…" when not empty
};

// name, port, TXT records → a confirmed registration.
using RegisterFunc = std::function<Result<Registered>(
    const std::string& name, int port, const std::vector<std::string>& txt)>;

// The system side of one publication (Avahi in production, fakes in tests).
class Publisher {
 public:
  // A result from the system: 0 = published, else an error code. May be called from any
  // thread, any number of times, until Withdraw returns.
  using Report = std::function<void(int code)>;
  virtual ~Publisher() = default;
  // Starts publishing; returns 0, or the code with which the system refused at once.
  virtual int Begin(const std::string& name, const std::string& type, uint16_t port,
                    const std::string& txt_data, Report report) = 0;
  // Withdraws the service and stops reporting.
  virtual void Withdraw() = 0;
};

// The Avahi client publisher (threaded poll).
std::unique_ptr<Publisher> NewAvahiPublisher();

struct RegisterOptions {
  // Makes the publisher; the Avahi one when empty.
  std::function<std::unique_ptr<Publisher>()> publisher;
  std::chrono::milliseconds confirm_timeout = kConfirmTimeout;
};

// Publishes and waits for the system's first result, at most confirm_timeout. Later
// error results are logged. "invalid Bonjour port: %d", the TXT errors, BonjourError,
// or the "did not confirm publication" text.
Result<Registered> RegisterService(const std::string& name, int port,
                                   const std::vector<std::string>& txt,
                                   const RegisterOptions& options = {});

class Advertiser {
 public:
  // With no register function, RegisterService with the Avahi publisher is used.
  explicit Advertiser(RegisterFunc register_func = nullptr);
  ~Advertiser();  // Stop()
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;

  // Registers (replacing any registration) "name" ("Tellivo" when empty) on `port`
  // (1–65535, else "invalid discovery port: %d"). Errors of the registration are
  // returned as "mdns register: <cause>".
  Error Start(const std::string& name, int port);
  // Registers again with fresh TXT records (the host version changed) when running.
  Error Refresh();
  // Withdraws the service; a second Stop does nothing and logs nothing.
  void Stop();

  bool Running() const;
  std::string Name() const;
  int Port() const;

 private:
  Error StartLocked(const std::string& name, int port);

  RegisterFunc register_;
  mutable std::mutex mu_;
  std::unique_ptr<Registration> server_;
  bool running_ = false;
  int port_ = 0;
  std::string name_;
};

}  // namespace padwire::discovery
