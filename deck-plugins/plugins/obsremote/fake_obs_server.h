// A scripted obs-websocket 5 server on loopback for tests: Hello (with or without the
// authentication challenge), Identify checking, then one response per request from a
// handler, with an event sent ahead of every response so clients must skip events.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace obsremote::testing {

struct FakeReply {
  bool ok = true;
  int code = 100;
  std::string comment;
  nlohmann::json data = nlohmann::json::object();
  bool stall = false;  // never answer this request
  // Raw text frames sent ahead of the response, for clients that must skip them.
  std::vector<std::string> before;
  // Sent as "requestStatus" verbatim instead of the one built from ok/code/comment.
  std::optional<nlohmann::json> status;
};

struct RecordedRequest {
  int connection;  // 1 for the first accepted connection
  std::string type;
  nlohmann::json data;  // null when the request carried none
};

class FakeObsServer {
 public:
  using Handler = std::function<FakeReply(const std::string& type, const nlohmann::json& data)>;

  // Listens on 127.0.0.1 (or ::1) on an ephemeral port.
  explicit FakeObsServer(bool ipv6 = false);
  ~FakeObsServer();

  int port() const { return port_; }
  void SetPassword(std::string password);
  void SetHandler(Handler handler);

  std::vector<RecordedRequest> Requests();
  std::vector<std::string> RequestTypes();
  int Connections() const { return connections_; }
  int Identified() const { return identified_; }
  int AuthFailures() const { return auth_failures_; }

 private:
  void AcceptLoop();
  void Serve(int fd, int index);

  bool ipv6_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> identified_{0};
  std::atomic<int> auth_failures_{0};
  std::mutex mu_;
  std::string password_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace obsremote::testing
