// A small obs-websocket 5 client: connects, identifies (with the challenge-response
// authentication when OBS asks for it) and sends requests one at a time, matching each
// response by its request id. Every network step has a time limit so a stalled OBS
// cannot block the plugin.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "firmware/base/error.h"

namespace obsremote {

struct ObsClientOptions {
  std::chrono::milliseconds dial_timeout{800};
  std::chrono::milliseconds handshake_timeout{800};
  // Covers the Hello/Identify exchange and each request.
  std::chrono::milliseconds request_timeout{5000};
};

class ObsConnection {
 public:
  virtual ~ObsConnection() = default;
  // Sends one request and returns its "responseData" (an empty object when absent). A
  // refused request fails with its status code and comment.
  virtual padwire::Result<nlohmann::json> Request(const std::string& type,
                                                  const nlohmann::json& data) = 0;
  virtual void Close() = 0;
};

// Opens a connection to OBS at host:port. An empty password means no authentication.
padwire::Result<std::unique_ptr<ObsConnection>> DialObs(const std::string& host, int port,
                                                        const std::string& password,
                                                        const ObsClientOptions& options);

// base64(sha256(base64(sha256(password + salt)) + challenge)), as obs-websocket expects.
std::string AuthResponse(const std::string& password, const std::string& salt,
                         const std::string& challenge);

// host:port, with an IPv6 literal in brackets.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace obsremote
