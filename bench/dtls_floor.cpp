// The floor for the bridge's round trip: a bare OpenSSL DTLS 1.2 echo between two
// processes over loopback UDP, with no bridge code. The server child echoes every record;
// the parent sends one datagram of the requested size at a time and times the echo.
// The suites are the bridge's: the server offers the bridge's ECDHE-ECDSA list with a
// P-256 key and the client keeps OpenSSL's defaults as the phone simulator does, so
// both pick what the bridge and its phone pick.
//
//   bridge_bench_floor --size BYTES --calls N [--warmup N]
// prints one JSON object: {"size", "calls", "cipher", "p50_us", "p99_us", "p999_us",
// "calls_per_s", "server_cpu_us_per_echo", "handover_us"}: the echoing child's user plus
// system time over all its echoes (the bridge host's CPU per call is set against it),
// and the cost of one thread hand-over on this machine, to set the bridge's extra hops
// against.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"

namespace {

// The bridge's server list (firmware/dtlsidentity/conn.cpp).
constexpr const char* kServerCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA";

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bridge_bench_floor: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// A throw-away P-256 certificate: the floor only needs the handshake's shape.
void UseFreshCertificate(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Die("key");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("floor"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  if (X509_sign(cert, key, EVP_sha256()) == 0) Die("sign");
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    Die("certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
}

SSL_CTX* NewContext(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? DTLS_server_method() : DTLS_client_method());
  if (ctx == nullptr) Die("context");
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  if (server && SSL_CTX_set_cipher_list(ctx, kServerCiphers) != 1) Die("cipher list");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (server) UseFreshCertificate(ctx);
  return ctx;
}

int BoundSocket(sockaddr_in* addr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(addr), sizeof *addr) != 0) Die("bind");
  socklen_t len = sizeof *addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len);
  return fd;
}

SSL* Attach(SSL_CTX* ctx, int fd, const sockaddr_in& peer) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) Die("connect");
  SSL* ssl = SSL_new(ctx);
  BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, const_cast<sockaddr_in*>(&peer));
  SSL_set_bio(ssl, bio, bio);
  SSL_set_mtu(ssl, 1400);
  return ssl;
}

// The child: answers the parent's hello, then echoes records until the parent closes.
[[noreturn]] void Serve(int fd, const sockaddr_in& client) {
  SSL_CTX* ctx = NewContext(true);
  // An orphaned server must not wait forever for a parent that died.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* ssl = Attach(ctx, fd, client);
  if (SSL_accept(ssl) != 1) Die("accept");
  std::vector<unsigned char> buf(65536);
  for (;;) {
    int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    if (SSL_write(ssl, buf.data(), n) != n) break;
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  _exit(0);
}

// The cost of handing one item to a sleeping thread through a mutex and a condition
// variable, as the bridge's lanes and the phone simulator's reader do: half the median
// round trip of a two-thread ping-pong, in microseconds.
double HandoverMicros(size_t rounds) {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;  // 1: the echo thread's turn, 0: the caller's
  bool stop = false;
  std::thread echo([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return turn == 1 || stop; });
      if (stop) return;
      turn = 0;
      cv.notify_all();
    }
  });
  std::vector<double> rtt;
  rtt.reserve(rounds);
  for (size_t i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::unique_lock lock(mu);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
    lock.unlock();
    rtt.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  echo.join();
  return padwire::bench::Summarize(rtt).p50 / 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t size = 200;
  size_t calls = 100000;
  size_t warmup = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    size_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--size")
      size = std::max<size_t>(1, value);
    else if (flag == "--calls")
      calls = std::max<size_t>(1, value);
    else if (flag == "--warmup")
      warmup = value;
    else
      Die("usage: bridge_bench_floor --size BYTES --calls N [--warmup N]");
  }
  signal(SIGPIPE, SIG_IGN);

  // Both sockets are bound before the fork, so each side knows the other's address.
  sockaddr_in server_addr{}, client_addr{};
  int server_fd = BoundSocket(&server_addr);
  int client_fd = BoundSocket(&client_addr);
  pid_t child = fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    close(client_fd);
    Serve(server_fd, client_addr);
  }
  close(server_fd);

  SSL_CTX* ctx = NewContext(false);
  SSL* ssl = Attach(ctx, client_fd, server_addr);
  if (SSL_connect(ssl) != 1) Die("handshake");
  const std::string cipher = SSL_get_cipher_name(ssl);

  std::vector<unsigned char> out(size, 'x'), in(65536);
  out[0] = '{';
  std::vector<double> latencies;
  latencies.reserve(calls);
  auto round_trip = [&] {
    if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) != static_cast<int>(size)) {
      Die("write");
    }
    if (SSL_read(ssl, in.data(), static_cast<int>(in.size())) != static_cast<int>(size)) {
      Die("echo");
    }
  };
  for (size_t i = 0; i < warmup; ++i) round_trip();
  auto begin = std::chrono::steady_clock::now();
  for (size_t i = 0; i < calls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    round_trip();
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(client_fd);
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  const double server_cpu_us =
      (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec)) /
      static_cast<double>(calls + warmup);
  // Threads only after the fork and the child are done.
  const double handover = HandoverMicros(std::min<size_t>(calls, 20000));

  padwire::bench::Percentiles p = padwire::bench::Summarize(latencies);
  std::printf(
      "{\"size\":%zu,\"calls\":%zu,\"cipher\":\"%s\",\"p50_us\":%.2f,\"p99_us\":%.2f,"
      "\"p999_us\":%.2f,\"calls_per_s\":%.0f,\"server_cpu_us_per_echo\":%.2f,"
      "\"handover_us\":%.2f}\n",
      size, calls, cipher.c_str(), p.p50, p.p99, p.p999, static_cast<double>(calls) / seconds,
      server_cpu_us, handover);
  return 0;
}
