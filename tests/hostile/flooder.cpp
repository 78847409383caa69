// A hostile sender for the flood test, run as a process of its own: for a given time it
// sends junk datagrams to a loopback port from many source ports in turn. Malformed and
// oversized JSON, chunk envelopes with bad indexes, counts, sizes and Base64, "connect"
// with wrong protocol versions or bad identity fields, spoofed "disconnect",
// "session.ack" and proofs that carry the paired phone's device id, random bytes whose
// first byte routes them to the DTLS lanes, and ClientHello-looking records.
//
//   hostile_flooder PORT SECONDS DEVICE_ID [RATE_PER_SECOND] [SEED]
//
// RATE 0 (the default) sends as fast as the sockets take it. Prints "sent N" at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/protocol/base64.h"
#include "tools/phonesim/state.h"

namespace {

using Json = nlohmann::ordered_json;
constexpr int kSockets = 32;

class Junk {
 public:
  Junk(std::string device_id, uint64_t seed) : phone_id_(std::move(device_id)), rng_(seed) {
    // A few real P-256 keys, so that some connects pass the identity checks.
    for (int i = 0; i < 3; ++i) {
      auto state = padwire::phonesim::NewPhoneState("", "");
      if (state.ok()) keys_.push_back(state->public_key_spki);
    }
    makers_ = {
        [this] { return MalformedJson(); },     [this] { return Chunk(); },
        [this] { return Chunk(); },             [this] { return WrongVersionConnect(); },
        [this] { return BadConnect(); },        [this] { return Spoof(); },
        [this] { return Spoof(); },             [this] { return DtlsLooking(); },
        [this] { return ClientHello(); },       [this] { return Oversized(); },
        [this] { return StrayType(); },
    };
  }

  std::string Next() { return makers_[Pick(makers_.size())](); }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  int64_t Int(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(Int(0, 255));
    return s;
  }
  std::string Id() { return Pick(2) == 0 ? phone_id_ : "intruder-" + std::to_string(Int(0, 999)); }
  Json Envelope(const std::string& type, Json body, int v = 6) {
    Json env = {{"v", v}, {"type", type}, {"device_id", Id()}, {"device_name", "x"},
                {"ts", Int(0, 2000000000)}};
    env["body"] = std::move(body);
    return env;
  }

  std::string MalformedJson() {
    static const std::vector<std::string> fixed = {
        "{",
        "{\"v\":6,",
        "{\"v\":\"6\",\"type\":\"ping\"}",
        "{\"v\":6,\"type\":\"\"}",
        "{\"v\":0,\"type\":\"ping\"}",
        "{\"v\":6}",
        "{\"v\":6,\"type\":\"connect\",\"body\":{\"client_auth_v\":\"two\"}}",
        "{\"v\":1e400,\"type\":\"connect\"}",
        "{\"v\":6,\"type\":\"capability.call\",\"body\":[1,2,3]}",
        "{\"v\":6,\"type\":\"connect\",\"body\":\"\xff\xfe\"}",
        "{}",
        "{\"v\":6,\"type\":\"disconnect\",\"device_id\":{\"x\":1}}",
    };
    switch (Pick(4)) {
      case 0:
        return fixed[Pick(fixed.size())];
      case 1:  // nesting far past any sane limit
        return "{\"v\":6,\"type\":\"connect\",\"body\":" + std::string(Int(100, 5000), '[') + "}";
      case 2:
        return "{" + Bytes(Int(1, 1400));
      default: {  // a valid envelope cut short
        std::string s = Envelope("connect", {{"client_version", "1.5.0"}}).dump();
        return s.substr(0, Int(1, static_cast<int64_t>(s.size()) - 1));
      }
    }
  }

  std::string Chunk() {
    std::string data = padwire::protocol::Base64Encode(Bytes(Int(1, 700)));
    Json body = {{"mid", "m" + std::to_string(Int(0, 20))}, {"i", Int(0, 3)}, {"n", 4},
                 {"data", data}};
    switch (Pick(9)) {
      case 0: body["i"] = -1; break;
      case 1: body["n"] = 0; break;
      case 2: body["n"] = 5000; break;
      case 3: body["i"] = 9; break;
      case 4: body["mid"] = ""; break;
      case 5: body["mid"] = std::string(200, 'm'); break;
      case 6: body["data"] = std::string(1000, 'A'); break;
      case 7: body["data"] = "!!not base64!!"; break;
      default: body["n"] = 4096; body["i"] = Int(0, 4095); break;  // a huge total
    }
    return Envelope("msg.chunk", body).dump();
  }

  std::string WrongVersionConnect() {
    static const int versions[] = {0, 1, 5, 7, 99, -1, 2147483647};
    return Envelope("connect", {{"client_version", "1.5.0"}}, versions[Pick(7)]).dump();
  }

  std::string BadConnect() {
    Json body = {{"client_version", Pick(2) == 0 ? "0.9.0" : "1.5.0"},
                 {"public_key_spki", keys_.empty() ? "AAAA" : keys_[Pick(keys_.size())]},
                 {"pairing_nonce", padwire::phonesim::RandomHex(16)},
                 {"client_auth_v", 2}};
    switch (Pick(5)) {
      case 0: body["client_auth_v"] = 1; break;
      case 1: body["pairing_nonce"] = "ABCDEF"; break;
      case 2: body["public_key_spki"] = std::string(300, 'A'); break;
      case 3: body["min_firmware"] = "99.0.0"; break;
      default: break;  // well formed: answered busy (or incompatible for 0.9.0)
    }
    Json env = Envelope("connect", body);
    // Never the paired phone's own id with a well-formed request: that is a pairing
    // recovery, which the intruder test covers.
    env["device_id"] = "intruder-" + std::to_string(Int(0, 999));
    return env.dump();
  }

  std::string Spoof() {
    switch (Pick(6)) {
      case 0: {
        Json env = Envelope("disconnect", Json::object());
        env["device_id"] = phone_id_;
        return env.dump();
      }
      case 1: {
        Json env = Envelope("session.ack", {{"ack_for", "session.rejected"}});
        env["device_id"] = phone_id_;
        return env.dump();
      }
      case 2:
        return Envelope("session.proof", {{"challenge", padwire::phonesim::RandomHex(32)},
                                          {"signature", padwire::protocol::Base64Encode(Bytes(70))}})
            .dump();
      case 3:
        return Envelope("session.channel.proof",
                        {{"challenge", padwire::phonesim::RandomHex(32)}, {"signature", "AA=="}})
            .dump();
      case 4:
        return Envelope("capability.call", {{"capability", "core.pointer"},
                                            {"action", "click"},
                                            {"request_id", "x"},
                                            {"payload", Json::object()}})
            .dump();
      default:
        return Envelope("client.identity.register",
                        {{"public_key_spki", keys_.empty() ? "" : keys_[0]}})
            .dump();
    }
  }

  std::string DtlsLooking() {
    std::string s = Bytes(Int(1, 1400));
    s[0] = static_cast<char>(Int(20, 63));
    if (s.size() >= 3 && Pick(2) == 0) {  // an application-data record of the phone's epoch
      s[0] = 23;
      s[1] = static_cast<char>(0xfe);
      s[2] = static_cast<char>(0xfd);
    }
    return s;
  }

  std::string ClientHello() {
    std::string body = Bytes(Int(40, 300));
    std::string handshake;
    handshake.push_back(1);  // client_hello
    uint32_t len = static_cast<uint32_t>(body.size());
    handshake += {static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len)};
    handshake += {0, 0, 0, 0, 0, 0};  // message_seq, fragment_offset
    handshake += {static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len)};
    handshake += body;
    std::string rec = {22, static_cast<char>(0xfe), static_cast<char>(0xff), 0, 0, 0, 0, 0, 0, 0,
                       0};
    uint16_t rlen = static_cast<uint16_t>(handshake.size());
    rec += {static_cast<char>(rlen >> 8), static_cast<char>(rlen)};
    return rec + handshake;
  }

  // Past the 1200 bytes of one envelope; now and then near the 64 KiB datagram limit.
  std::string Oversized() {
    int64_t size = Pick(100) == 0 ? Int(32000, 60000) : Int(1201, 8000);
    if (Pick(2) == 0) return "{" + std::string(size, 'x');
    return Envelope("connect", {{"client_version", std::string(size, '1')}}).dump();
  }

  std::string StrayType() {
    static const char* types[] = {"ping", "host.settings.update", "plugin.command",
                                  "host.diagnostics", "session.pending", "made.up"};
    return Envelope(types[Pick(6)], {{"mode", "basic"}, {"preset", "fast"}}).dump();
  }

  std::string phone_id_;
  std::mt19937_64 rng_;
  std::vector<std::string> keys_;
  std::vector<std::function<std::string()>> makers_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT SECONDS DEVICE_ID [RATE] [SEED]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  double seconds = std::atof(argv[2]);
  std::string device_id = argv[3];
  long rate = argc > 4 ? std::atol(argv[4]) : 0;
  uint64_t seed = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1;

  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_port = htons(static_cast<uint16_t>(port));
  host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<int> fds;
  for (int i = 0; i < kSockets; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::perror("socket");
      return 1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      std::perror("bind");
      return 1;
    }
    fds.push_back(fd);
  }

  Junk junk(device_id, seed);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
  uint64_t sent = 0;
  for (size_t i = 0; Clock::now() < end; ++i) {
    std::string d = junk.Next();
    // A full socket buffer (ENOBUFS/EAGAIN) only means the host is not keeping up.
    if (::sendto(fds[i % fds.size()], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&host),
                 sizeof(host)) >= 0) {
      ++sent;
    }
    if (rate > 0) {
      auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * double(i + 1) / rate));
      std::this_thread::sleep_until(due);
    }
  }
  for (int fd : fds) ::close(fd);
  std::printf("sent %llu\n", static_cast<unsigned long long>(sent));
  return 0;
}
