/*
 * Holds a blocking websocket session with OBS on top of asynchronous Boost operations, which is
 * what lets each step have a time limit. DialObs opens the socket, performs the websocket
 * handshake and identifies, and hands out the connection only when all of that has succeeded.
 * After that, Request writes one message and reads until its own answer turns up. The network
 * steps after name resolution go through RunOp, which marks the connection as broken on any error;
 * a broken connection refuses further requests. One object serves one caller at a time, as it has
 * no locking.
 */
#include "deck-plugins/plugins/obsremote/obs_client.h"

#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

#include "firmware/base/json.h"

namespace obsremote {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using padwire::Error;

constexpr const char* kSubprotocol = "obswebsocket.json";
// obs-websocket close code for a rejected Identify.
constexpr int kAuthenticationFailed = 4009;

std::string Sha256Base64(const std::string& input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: a 32-byte digest gives 4
  // * 11 = 44 characters in a buffer of 45, and the resize below cuts it back to 44.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                          static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Member readers that never throw: a message of an unexpected shape reads as absent
// instead of ending the plugin with an uncaught type error.
const nlohmann::json* Member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

int IntOr(const nlohmann::json& obj, const char* key, int fallback) {
  const nlohmann::json* v = Member(obj, key);
  return v != nullptr && v->is_number_integer() ? v->get<int>() : fallback;
}

bool BoolOr(const nlohmann::json& obj, const char* key, bool fallback) {
  const nlohmann::json* v = Member(obj, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string TextOr(const nlohmann::json& obj, const char* key, std::string fallback) {
  const nlohmann::json* v = Member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : fallback;
}

// The resolver wants a bare address, so "[::1]" becomes "::1" here, and JoinHostPort puts the
// brackets back for the handshake.
std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

class WsConnection : public ObsConnection {
 public:
  explicit WsConnection(const ObsClientOptions& options) : options_(options), ws_(ioc_) {}
  ~WsConnection() override { Close(); }

  Error Open(const std::string& host, int port, const std::string& password) {
    if (port <= 0 || port > 65535) return Error::Format("invalid port %d", port);
    const std::string bare = StripBrackets(host);

    // Resolve and connect share the dial limit.
    auto dial_deadline = std::chrono::steady_clock::now() + options_.dial_timeout;
    tcp::resolver resolver(ioc_);
    // Stays empty until the handler has run, which tells a lookup that is still pending from one
    // that finished without an error.
    std::optional<beast::error_code> resolve_ec;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(bare, std::to_string(port),
                           [&](beast::error_code ec, tcp::resolver::results_type r) {
                             resolve_ec = ec;
                             endpoints = std::move(r);
                           });
    ioc_.restart();
    ioc_.run_until(dial_deadline);
    if (!resolve_ec) {
      // The handler writes to local variables of this function, so after cancelling, the context
      // is run until the handler has finished. Returning earlier would leave it with dangling
      // references.
      resolver.cancel();
      ioc_.restart();
      ioc_.run();
      return Error("dial timeout");
    }
    if (*resolve_ec) return Error("resolve " + bare + ": " + resolve_ec->message());

    auto& tcp_layer = beast::get_lowest_layer(ws_);
    // This is the same absolute deadline as for the lookup: if resolving took 300 of 800 ms,
    // connecting has 500 ms left.
    tcp_layer.expires_at(dial_deadline);
    beast::error_code ec = RunOp([&](auto handler) {
      tcp_layer.async_connect(endpoints, [handler](beast::error_code e, const tcp::endpoint&) {
        handler(e);
      });
    });
    if (ec == beast::error::timeout) return Error("dial timeout");
    if (ec) return Error("dial: " + ec.message());
    // Requests are small and answered at once; don't let Nagle hold them back.
    beast::error_code ignored;
    tcp_layer.socket().set_option(tcp::no_delay(true), ignored);

    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, kSubprotocol);
    }));
    // Caps one incoming message at 16 MiB, so a reply cannot grow the read buffer without bound.
    ws_.read_message_max(16u << 20);
    // The handshake gets a fresh limit, replacing the dial deadline that still applies to the
    // stream.
    tcp_layer.expires_after(options_.handshake_timeout);
    websocket::response_type res;
    ec = RunOp([&](auto handler) {
      ws_.async_handshake(res, JoinHostPort(bare, port), "/", handler);
    });
    if (ec == beast::error::timeout) return Error("websocket handshake timeout");
    if (ec) return Error("websocket handshake: " + ec.message());
    ws_.text(true);

    return Identify(password);
  }

  padwire::Result<nlohmann::json> Request(const std::string& type,
                                          const nlohmann::json& data) override {
    // The stream cannot be used after an error, so the caller has to dial again.
    if (broken_) return Error("connection closed");
    const std::string id = "kavora-" + std::to_string(++next_id_);
    nlohmann::json msg = {{"op", 6}, {"d", {{"requestType", type}, {"requestId", id}}}};
    // Null data means the request takes none, and the key is then left out altogether.
    if (!data.is_null()) msg["d"]["requestData"] = data;
    // Set once for the write and all reads that follow, so a stream of skipped events cannot
    // extend the wait.
    beast::get_lowest_layer(ws_).expires_after(options_.request_timeout);
    if (Error err = Write(msg)) return Error::Wrap("request " + type, err);
    for (;;) {
      auto reply = Read();
      if (!reply.ok()) return Error::Wrap("request " + type, reply.error());
      const nlohmann::json& m = *reply;
      if (IntOr(m, "op", -1) != 7) continue;  // events and anything else are skipped
      const nlohmann::json* d = Member(m, "d");
      if (d == nullptr || TextOr(*d, "requestId", "") != id) continue;
      const nlohmann::json* status = Member(*d, "requestStatus");
      // Stands in for a missing status, which then reads as a failure with code 0. It is declared
      // outside the test below because status may point to it.
      const nlohmann::json no_status = nlohmann::json::object();
      if (status == nullptr) status = &no_status;
      if (!BoolOr(*status, "result", false)) {
        int code = IntOr(*status, "code", 0);
        std::string comment = TextOr(*status, "comment", "");
        if (comment.empty()) return Error::Format("request %s failed: code %d", type.c_str(), code);
        return Error::Format("request %s failed: code %d: %s", type.c_str(), code,
                             comment.c_str());
      }
      const nlohmann::json* data = Member(*d, "responseData");
      if (data == nullptr || data->is_null()) return nlohmann::json::object();
      return *data;
    }
  }

  // Can be called repeatedly, as the destructor calls it too. The closing handshake is tried only
  // on a working stream and for at most 200 ms, then the socket is closed in any case.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    if (!broken_ && ws_.is_open()) {
      tcp_layer.expires_after(std::chrono::milliseconds(200));
      RunOp([&](auto handler) { ws_.async_close(websocket::close_code::normal, handler); });
    }
    beast::error_code ignored;
    tcp_layer.socket().close(ignored);
  }

 private:
  // Runs one asynchronous operation to completion; the stream's expiry bounds it.
  template <typename Start>
  beast::error_code RunOp(Start start) {
    // Start launches the operation with a handler that stores its outcome here. Since run()
    // returns only when no work is left, locals captured by reference, such as buffers, outlive
    // the operation.
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // A context whose run() has returned counts as stopped, and without restart() the next run()
    // would return at once.
    ioc_.restart();
    ioc_.run();
    if (!result) return net::error::operation_aborted;
    if (*result) broken_ = true;
    return *result;
  }

  Error Write(const nlohmann::json& msg) {
    // Names come from outside and may hold invalid UTF-8, on which dump() throws by default; here
    // the bad bytes are replaced.
    std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    beast::error_code ec =
        RunOp([&](auto handler) { ws_.async_write(net::buffer(text), handler); });
    if (ec == beast::error::timeout) return Error("timeout");
    if (ec) return Error(ec.message());
    return {};
  }

  padwire::Result<nlohmann::json> Read() {
    beast::flat_buffer buffer;
    beast::error_code ec = RunOp([&](auto handler) { ws_.async_read(buffer, handler); });
    if (ec == beast::error::timeout) return Error("timeout");
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      // A wrong password shows up as a close frame in place of the expected reply, so it is given
      // its own message here.
      if (reason.code == kAuthenticationFailed) return Error("authentication failed");
      return Error::Format("connection closed by obs (code %d%s%s)",
                           static_cast<int>(reason.code), reason.reason.empty() ? "" : ": ",
                           std::string(reason.reason.c_str()).c_str());
    }
    if (ec) return Error(ec.message());
    // The nesting limit matters: a reply's data is copied, which recurses once per level.
    auto parsed = padwire::ParseJson(beast::buffers_to_string(buffer.data()));
    if (!parsed.ok() || !parsed->is_object()) {
      return Error("invalid message from obs");
    }
    return std::move(*parsed);
  }

  // Expects Hello (op 0), answers with Identify (op 1) and waits for Identified (op 2), all within
  // one request time limit.
  Error Identify(const std::string& password) {
    beast::get_lowest_layer(ws_).expires_after(options_.request_timeout);
    auto hello = Read();
    if (!hello.ok()) return Error::Wrap("hello", hello.error());
    const nlohmann::json* d = Member(*hello, "d");
    if (IntOr(*hello, "op", -1) != 0 || d == nullptr || !d->is_object()) {
      return Error("hello: unexpected message");
    }
    // Zero subscriptions ask OBS to send no events, since this client would only skip them.
    nlohmann::json identify = {{"rpcVersion", 1}, {"eventSubscriptions", 0}};
    if (IntOr(*d, "rpcVersion", 1) < 1) return Error("hello: unsupported rpc version");
    // The challenge decides whether a password is sent: without one, a configured password is
    // simply not used.
    if (const nlohmann::json* auth = Member(*d, "authentication");
        auth != nullptr && auth->is_object()) {
      if (password.empty()) {
        return Error("obs requires a password, but none is configured");
      }
      identify["authentication"] =
          AuthResponse(password, TextOr(*auth, "salt", ""), TextOr(*auth, "challenge", ""));
    }
    if (Error err = Write({{"op", 1}, {"d", identify}})) return Error::Wrap("identify", err);
    for (;;) {
      auto reply = Read();
      if (!reply.ok()) return Error::Wrap("identify", reply.error());
      if (IntOr(*reply, "op", -1) == 2) return {};
    }
  }

  ObsClientOptions options_;
  // Declared before ws_, which is built on it and must be destroyed first.
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  uint64_t next_id_ = 0;
  bool broken_ = false;
  bool closed_ = false;
};

}  // namespace

std::string AuthResponse(const std::string& password, const std::string& salt,
                         const std::string& challenge) {
  return Sha256Base64(Sha256Base64(password + salt) + challenge);
}

std::string JoinHostPort(const std::string& host, int port) {
  // A colon marks an IPv6 literal: "::1" with port 4455 gives "[::1]:4455", while a host already
  // in brackets is left as it is.
  if (host.find(':') != std::string::npos && host.front() != '[') {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

padwire::Result<std::unique_ptr<ObsConnection>> DialObs(const std::string& host, int port,
                                                        const std::string& password,
                                                        const ObsClientOptions& options) {
  auto conn = std::make_unique<WsConnection>(options);
  // On failure conn goes out of scope, and its destructor closes whatever had been opened.
  if (Error err = conn->Open(host, port, password)) return err;
  return std::unique_ptr<ObsConnection>(std::move(conn));
}

}  // namespace obsremote
