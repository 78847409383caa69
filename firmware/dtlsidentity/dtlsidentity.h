// The host's long-lived certificate (the identity phones pin by fingerprint) and the
// DTLS 1.2 channel that runs over one phone's datagram lane.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/base/deadline.h"
#include "firmware/base/error.h"
#include "firmware/transport/packet_conn.h"

namespace padwire::dtlsidentity {

inline constexpr const char* kCertFile = "host.crt";
inline constexpr const char* kKeyFile = "host.key";
inline constexpr std::chrono::seconds kHandshakeTimeout{15};
// Handshake flights are fragmented to fit this datagram size.
inline constexpr size_t kMTU = 1200;

struct HostCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string der;  // the certificate's DER
};

struct Identity {
  std::string fingerprint;  // 64 lower-case hex characters
  HostCert cert;
};

// Creates `folder` (0700) and loads "host.crt"/"host.key" from it, or makes and writes a
// new pair when either file does not exist. Any other failure to read or match the pair
// is an error, never a silent new identity.
Result<Identity> LoadOrCreate(const std::string& folder);

// SHA-256 of the first certificate's DER as 64 lower-case hex; "empty certificate"
// when the chain is empty.
Result<std::string> Fingerprint(const std::vector<std::string>& der_chain);
std::string FingerprintDER(std::string_view der);

// An established DTLS channel. Read, Write and Close may be called from different
// threads; Close wakes a blocked Read. The SSL object is only ever used by one thread at
// a time.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Takes one decrypted record; false leaves it (and what follows) to Read.
  using RecordHandler = std::function<bool(std::string_view record)>;

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads one record. `deadline` {} waits without limit; an expired deadline gives an
  // error for which transport::IsTimeout holds; the peer's close gives "EOF".
  Result<size_t> Read(std::span<uint8_t> buf,
                      transport::PacketConn::time_point deadline = {});
  // Writes one record (one datagram).
  Error Write(std::span<const uint8_t> data);
  Error Write(std::string_view data);
  // From now on, while a Read waits with nothing queued before it, a datagram is
  // decrypted on the thread that delivers it and each record goes to `handler` there,
  // in order, without waking the reader. A record that `handler` declines, the records
  // after it and a read error (the peer's close, a broken record) wake the reader and
  // come out of Read as they would have without a handler. False when the lane cannot
  // deliver directly (then nothing changes).
  bool HandRecordsTo(RecordHandler handler);
  // Sends close_notify and closes the lane. Safe to call more than once.
  Error Close();
  bool closed() const { return closed_.load(); }

  // Internal: used by the handshake helpers and the BIO.
  struct Internal;

 private:
  friend struct Internal;
  Conn() = default;

  std::shared_ptr<transport::PacketConn> lane_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::mutex ssl_mu_;   // guards ssl_ and the inbox
  std::mutex read_mu_;  // one reader of the lane at a time
  // One datagram's room for lane reads, made on first use; under read_mu_.
  std::vector<uint8_t>& DatagramBuffer();

  // Decrypts a directly delivered datagram and hands its records to `handler`; true
  // when it left records or an error for Read.
  bool ReceiveDirect(std::span<const uint8_t> datagram, const RecordHandler& handler);

  std::vector<uint8_t> read_buf_;  // guarded by read_mu_
  // What a direct delivery left for Read (under ssl_mu_): records in order, then the
  // read error that ended it, which stays for every later Read.
  std::deque<std::string> left_for_read_;
  std::optional<Error> read_error_;
  // The direct receiver's own room; the lane runs one receiver at a time.
  std::vector<uint8_t> direct_buf_;
  std::vector<std::string> direct_records_;
  std::vector<uint8_t> inbox_;
  bool has_inbox_ = false;
  bool hello_without_ems_ = false;
  std::string expected_fp_;  // client side: the pinned fingerprint
  transport::UdpAddr hello_sender_;  // server side (ssl_mu_): sender of the listened hello
  std::atomic<bool> closed_{false};
};

struct AcceptOptions {
  size_t mtu = kMTU;
};

// Runs the server side of the handshake on `lane` with the host certificate: no client
// certificate, ECDHE-ECDSA suites, extended master secret required. The handshake ends
// with an error when `deadline` passes or is cancelled (callers pass
// Deadline::After(kHandshakeTimeout)). On failure the lane is left open for the caller.
Result<std::shared_ptr<Conn>> Accept(std::shared_ptr<transport::PacketConn> lane,
                                     const HostCert& cert, const Deadline& deadline,
                                     const AcceptOptions& options = {});

}  // namespace padwire::dtlsidentity
