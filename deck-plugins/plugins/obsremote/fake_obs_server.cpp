/*
 * Plays the server side of an OBS websocket session on a loopback port, so that client code can be
 * tested without OBS. An accept thread gives each connection its own thread, which runs the
 * handshake, checks the password answer and then replies to requests through the test's handler.
 * The password, handler, recorded requests and open descriptors are shared between these threads
 * and the test under mu_, while the counters are atomics. The destructor wakes and joins the
 * threads in a fixed order.
 */
#include "deck-plugins/plugins/obsremote/fake_obs_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

#include "deck-plugins/plugins/obsremote/obs_client.h"

namespace obsremote::testing {
namespace {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr const char* kSalt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
constexpr const char* kChallenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";
}  // namespace

FakeObsServer::FakeObsServer(bool ipv6) : ipv6_(ipv6) {
  int family = ipv6 ? AF_INET6 : AF_INET;
  listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_storage ss{};
  // getsockname reads len as the buffer size and writes back the size used, so it must be set for
  // the chosen family first.
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // The port in ss is still zero, so bind picks a free one and getsockname reads it back into the
  // same structure.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind");
  }
  port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, because the loop needs the listening descriptor and must not run if the
  // constructor throws.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeObsServer::~FakeObsServer() {
  // The flag is set before the shutdown wakes accept4, so the loop sees it and returns instead of
  // trying again.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the accept thread has ended, neither open_fds_ nor threads_ can grow, so the steps below
  // reach every connection.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without holding mu_, because each connection thread takes that mutex on its way out.
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
}

void FakeObsServer::SetPassword(std::string password) {
  std::lock_guard lock(mu_);
  password_ = std::move(password);
}

void FakeObsServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeObsServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeObsServer::RequestTypes() {
  std::vector<std::string> types;
  // Requests() returns a copy made under the lock, so this loop needs no lock of its own.
  for (const auto& r : Requests()) types.push_back(r.type);
  return types;
}

void FakeObsServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_ || errno == EINVAL || errno == EBADF) return;
      continue;
    }
    // Incremented before use, so the first connection is number 1.
    int index = ++connections_;
    std::lock_guard lock(mu_);
    // Checked again after accept, so a connection that arrives during destruction is closed here
    // and gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, index] { Serve(fd, index); });
  }
}

void FakeObsServer::Serve(int fd, int index) {
  net::io_context ioc;
  beast::error_code ec;
  tcp::socket sock(ioc);
  // The socket keeps the descriptor; shutdown() from the destructor unblocks it.
  sock.assign(ipv6_ ? tcp::v6() : tcp::v4(), fd, ec);
  websocket::stream<tcp::socket> ws(std::move(sock));
  // Declared after the stream so it runs first: the descriptor leaves the shutdown list
  // before the stream closes it and its number can be reused.
  struct Forget {
    FakeObsServer* self;
    int fd;
    ~Forget() {
      std::lock_guard lock(self->mu_);
      std::erase(self->open_fds_, fd);
    }
  } forget{this, fd};
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::sec_websocket_protocol, "obswebsocket.json");
  }));
  ws.next_layer().set_option(tcp::no_delay(true), ec);
  ws.accept(ec);
  if (ec) return;
  ws.text(true);
  std::string password;
  {
    // The password is copied once per connection, so a later SetPassword affects only connections
    // that have not reached this point.
    std::lock_guard lock(mu_);
    password = password_;
  }
  nlohmann::json hello = {{"op", 0},
                          {"d", {{"obsWebSocketVersion", "5.0.0"}, {"rpcVersion", 1}}}};
  if (!password.empty()) {
    hello["d"]["authentication"] = {{"challenge", kChallenge}, {"salt", kSalt}};
  }
  // Both helpers report through the shared ec, and a false result ends the session.
  auto send = [&](const nlohmann::json& m) {
    std::string text = m.dump();
    ws.write(net::buffer(text), ec);
    return !ec;
  };
  auto read = [&](nlohmann::json* out) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) return false;
    *out = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    return true;
  };
  if (!send(hello)) return;
  nlohmann::json identify;
  if (!read(&identify) || identify.value("op", -1) != 1) return;
  if (!password.empty()) {
    std::string got = identify["d"].value("authentication", "");
    if (got != AuthResponse(password, kSalt, kChallenge)) {
      // Counted before the close frame goes out, so a client that has seen the refusal finds the
      // counter already raised.
      ++auth_failures_;
      ws.close(websocket::close_reason(static_cast<websocket::close_code>(4009), "Authentication failed."), ec);
      return;
    }
  }
  // Raised before the reply is sent, so the count is current by the time a client's dial returns.
  ++identified_;
  if (!send({{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}})) return;
  for (;;) {
    nlohmann::json msg;
    if (!read(&msg)) return;
    if (msg.value("op", -1) != 6) continue;
    const nlohmann::json& d = msg["d"];
    std::string type = d.value("requestType", "");
    nlohmann::json data = d.contains("requestData") ? d["requestData"] : nlohmann::json();
    Handler handler;
    {
      // The request is recorded before it is answered, so a test can look it up as soon as the
      // reply arrives. The handler is copied so that it runs without the lock and may itself use
      // the server's methods.
      std::lock_guard lock(mu_);
      requests_.push_back({index, type, data});
      handler = handler_;
    }
    FakeReply reply = handler ? handler(type, data) : FakeReply{};
    // A stalled request leaves the connection open and the loop reading, so the client runs into
    // its own time limit instead of a disconnect.
    if (reply.stall) continue;
    // An unrelated event and a response for another id come first; clients skip both.
    if (!send({{"op", 5}, {"d", {{"eventType", "ExitStarted"}, {"eventIntent", 1}}}})) return;
    nlohmann::json status = {{"result", reply.ok}, {"code", reply.code}};
    if (!reply.comment.empty()) status["comment"] = reply.comment;
    if (reply.status) status = *reply.status;
    // These frames go out exactly as given and need not be valid JSON.
    for (const std::string& frame : reply.before) {
      ws.write(net::buffer(frame), ec);
      if (ec) return;
    }
    // This response has the right type but reports failure, so a client that matched on type alone
    // would return code 999.
    if (!send({{"op", 7},
               {"d",
                {{"requestType", type},
                 {"requestId", "someone-else"},
                 {"requestStatus", {{"result", false}, {"code", 999}}}}}})) {
      return;
    }
    if (!send({{"op", 7},
               {"d",
                {{"requestType", type},
                 {"requestId", d.value("requestId", "")},
                 {"requestStatus", status},
                 {"responseData", reply.data}}}})) {
      return;
    }
  }
}

}  // namespace obsremote::testing
