/*
 * Runs the server side of a DTLS 1.2 channel over a PacketConn lane, with OpenSSL doing the
 * cryptography. Accept sets up the context, waits in Listen for a client that returns a valid
 * cookie, then completes the Handshake; afterwards records leave through Write and arrive through
 * Read or a direct handler. An incoming datagram is placed in inbox_ under ssl_mu_, and the custom
 * BIO passes it to OpenSSL. Where both locks are needed, read_mu_ is taken before ssl_mu_, and
 * ssl_mu_ is released while waiting on the lane so that writes can proceed. A null ssl_ marks a
 * clear channel of the fuzz build.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "firmware/dtlsidentity/conn_internal.h"

// PADWIRE_FUZZ_CLEAR_DTLS: the fuzz build of the server carries channel records in the
// clear, so that a fuzzer can speak inside the channel without a DTLS stack of its own.
// A datagram starting with the handshake content type (0x16) completes the accept; after
// it, 0x17 followed by the record's bytes is one record and 0x15 is the peer's close;
// anything else is dropped, as a record that fails to decrypt is. Only fuzz targets are
// built with it: the shipped library must never accept a channel without a handshake.
#ifdef PADWIRE_FUZZ_CLEAR_DTLS
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
#error "PADWIRE_FUZZ_CLEAR_DTLS is for fuzz targets only"
#endif
#endif

namespace padwire::dtlsidentity {
namespace {

using transport::PacketConn;
using Clock = std::chrono::steady_clock;

// Slot in each SSL object that holds its Conn, so that OpenSSL callbacks can find it. It is valid
// only after InitOnce, which Create calls before using it.
int g_ssl_index = -1;
std::once_flag g_init_once;

void InitOnce() {
  std::call_once(g_init_once, [] {
    g_ssl_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  });
}

// OpenSSL's own datagram BIO wants a socket; the lane is a PacketConn, so this BIO hands
// exactly one datagram to each read (the one the driver fetched) and sends each write as
// one datagram.
struct BioState {
  // The state shares ownership of the lane but only borrows the two inbox pointers, which refer to
  // members of the Conn. They stay valid because the Conn destructor frees the SSL, and this state
  // with it, before its members go.
  std::shared_ptr<PacketConn> lane;
  std::vector<uint8_t>* inbox;
  bool* has_inbox;
};

int BioWrite(BIO* bio, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  Result<size_t> n = st->lane->WriteTo(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)),
      nullptr);
  // No retry flag is set, so OpenSSL takes a failed lane write as an error and not as a request to
  // try again.
  if (!n.ok()) return -1;
  return static_cast<int>(*n);
}

int BioRead(BIO* bio, char* out, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // The retry flag is what turns an empty inbox into SSL_ERROR_WANT_READ, the signal on which the
  // callers go and fetch a datagram. Without it the read would count as a failure.
  if (!*st->has_inbox) {
    BIO_set_retry_read(bio);
    return -1;
  }
  // As with a datagram socket, whatever does not fit in the buffer is dropped; the inbox is
  // emptied either way.
  size_t n = std::min(st->inbox->size(), static_cast<size_t>(len));
  std::memcpy(out, st->inbox->data(), n);
  *st->has_inbox = false;
  st->inbox->clear();
  return static_cast<int>(n);
}

// Flush has to report success, because OpenSSL flushes its handshake messages and treats 0 as
// failure. Writes go straight to the lane, so there is nothing to flush. There is no socket to ask
// for an MTU, hence the constant.
long BioCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return static_cast<long>(kMTU);
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised. The BioState is
  // attached later, in Create.
  BIO_set_init(bio, 1);
  return 1;
}

// The BIO owns its BioState. Deleting null is allowed, which covers a BIO destroyed before its
// state was attached.
int BioDestroy(BIO* bio) {
  delete static_cast<BioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* LaneMethod() {
  // A static local is initialised once even when threads race, and the single method table then
  // serves all lanes for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "padwire lane");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

Error ErrEOF() { return Error("EOF"); }

#ifdef PADWIRE_FUZZ_CLEAR_DTLS
constexpr uint8_t kClearHandshake = 0x16;
constexpr uint8_t kClearData = 0x17;
constexpr uint8_t kClearAlert = 0x15;

enum class ClearRecord { kData, kClose, kDrop };

// Looks at the first byte only; callers skip that byte to reach the payload. A lone 0x17 is
// therefore a record of zero bytes, while an empty datagram is dropped before its first byte is
// read.
ClearRecord ReadClearRecord(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return ClearRecord::kDrop;
  if (datagram[0] == kClearData) return ClearRecord::kData;
  if (datagram[0] == kClearAlert) return ClearRecord::kClose;
  return ClearRecord::kDrop;
}
#endif

// A blocked lane read cannot see a cancellation, so handshake waits are cut into short
// slices.
constexpr auto kHandshakeSlice = std::chrono::milliseconds(200);

// The handshake's error once `deadline` is cancelled or past.
Error HandshakeDeadlineErr(const Deadline& deadline) {
  // Cancellation is tested first, so a deadline that is both cancelled and past reports the
  // cancellation. An empty Error tells the loops to carry on.
  if (deadline.Cancelled()) return Error::Wrap("dtls handshake", deadline.Err());
  if (deadline.Expired()) return Error::Wrap("dtls handshake", Error(transport::kTimeoutText));
  return Error();
}

}  // namespace

// Empties the thread's OpenSSL error queue and returns the text of the newest entry, or an empty
// string if there was none. Draining matters because a leftover entry could make SSL_get_error
// misjudge a later call.
std::string TakeOpenSSLError() {
  std::string text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : buf;
  }
  return text;
}

// The result is borrowed, and null if no Conn was stored in the slot.
Conn* Conn::Internal::FromSSL(SSL* ssl) {
  return static_cast<Conn*>(SSL_get_ex_data(ssl, g_ssl_index));
}

// On success the Conn owns ctx and ssl and frees them in its destructor; on failure both remain
// with the caller.
Result<std::shared_ptr<Conn>> Conn::Internal::Create(std::shared_ptr<PacketConn> lane,
                                                     SSL_CTX* ctx, SSL* ssl, size_t mtu) {
  InitOnce();
  std::shared_ptr<Conn> conn(new Conn());
  conn->lane_ = lane;
  conn->ctx_ = ctx;
  conn->ssl_ = ssl;
  BIO* bio = BIO_new(LaneMethod());
  if (bio == nullptr) {
    conn->ssl_ = nullptr;  // still the caller's
    conn->ctx_ = nullptr;
    return Error("dtls: cannot create lane bio");
  }
  BIO_set_data(bio, new BioState{std::move(lane), &conn->inbox_, &conn->has_inbox_});
  // The same BIO serves for reading and writing. SSL_set_bio then takes a single reference, so
  // SSL_free releases it once.
  SSL_set_bio(ssl, bio, bio);
  // A plain pointer is enough because the Conn frees the SSL and so outlives it.
  SSL_set_ex_data(ssl, g_ssl_index, conn.get());
  // Keeps OpenSSL from querying the BIO for an MTU, so the value set next stands.
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl, static_cast<long>(mtu));
  return conn;
}

// Feeds datagrams one at a time to DTLSv1_listen until a ClientHello carries a valid cookie. A
// result of 0 means keep waiting, for instance after a cookie request was sent; a negative one is
// fatal. On success the SSL is ready for Handshake to continue with.
Error Conn::Internal::Listen(Conn& conn, const Deadline& deadline) {
  std::lock_guard read_lock(conn.read_mu_);
  std::vector<uint8_t>& buf = conn.DatagramBuffer();
  std::unique_ptr<BIO_ADDR, decltype(&BIO_ADDR_free)> peer(BIO_ADDR_new(), BIO_ADDR_free);
  if (!peer) return Error("dtls handshake: out of memory");
  for (;;) {
    if (Error err = HandshakeDeadlineErr(deadline)) return err;
    Clock::time_point until = Clock::now() + kHandshakeSlice;
    // With 450 ms left, the waits are 200, 200 and 50 ms, and the deadline is checked before each
    // of them.
    if (deadline.HasDeadline()) until = std::min(until, deadline.When());
    conn.lane_->SetReadDeadline(until);
    transport::UdpAddr sender;
    Result<size_t> n = conn.lane_->ReadFrom(buf, &sender);
    if (!n.ok()) {
      if (!transport::IsTimeout(n.error())) return Error::Wrap("dtls handshake", n.error());
      continue;
    }
    std::lock_guard lock(conn.ssl_mu_);
    if (conn.closed_) return Error(transport::kClosedText);
    // Must be set before DTLSv1_listen, which calls the cookie callbacks, and these bind the
    // cookie to this address.
    conn.hello_sender_ = sender;
    conn.inbox_.assign(buf.begin(), buf.begin() + static_cast<long>(*n));
    conn.has_inbox_ = true;
    ERR_clear_error();
    int r = DTLSv1_listen(conn.ssl_, peer.get());
    // Cleared even if OpenSSL did not read it, so that no stale datagram reaches the next call.
    conn.has_inbox_ = false;
    conn.inbox_.clear();
    if (r > 0) return Error();
    std::string reason = TakeOpenSSLError();
    if (r < 0) return Error("dtls handshake: " + (reason.empty() ? "listen failed" : reason));
  }
}

// Alternates between SSL_do_handshake and a wait for one datagram, until the handshake completes,
// fails or runs out of time. The wait ends at the earliest of the slice, OpenSSL's retransmission
// timer and the deadline: a timer due in 50 ms shortens a 200 ms slice to 50.
Error Conn::Internal::Handshake(Conn& conn, const Deadline& deadline, bool require_ems) {
  std::lock_guard read_lock(conn.read_mu_);
  std::vector<uint8_t>& buf = conn.DatagramBuffer();
  for (;;) {
    if (Error err = HandshakeDeadlineErr(deadline)) return err;
    Clock::time_point until = Clock::now() + kHandshakeSlice;
    {
      std::lock_guard lock(conn.ssl_mu_);
      if (conn.closed_) return Error(transport::kClosedText);
      ERR_clear_error();
      int r = SSL_do_handshake(conn.ssl_);
      if (r == 1) break;
      int err = SSL_get_error(conn.ssl_, r);
      if (err != SSL_ERROR_WANT_READ) {
        // The flag comes from ClientHelloCallback and allows a precise message in place of
        // OpenSSL's general one.
        if (conn.hello_without_ems_) {
          ERR_clear_error();
          return Error("dtls handshake: client hello without extended master secret");
        }
        std::string reason = TakeOpenSSLError();
        if (reason.empty()) reason = Sprintf("ssl error %d", err);
        return Error("dtls handshake: " + reason);
      }
      timeval tv{};
      if (DTLSv1_get_timeout(conn.ssl_, &tv) == 1) {
        auto retransmit = Clock::now() + std::chrono::seconds(tv.tv_sec) +
                          std::chrono::microseconds(tv.tv_usec);
        until = std::min(until, retransmit);
      }
    }
    if (deadline.HasDeadline()) until = std::min(until, deadline.When());
    conn.lane_->SetReadDeadline(until);
    Result<size_t> n = conn.lane_->ReadFrom(buf, nullptr);
    if (!n.ok()) {
      if (!transport::IsTimeout(n.error())) return Error::Wrap("dtls handshake", n.error());
      std::lock_guard lock(conn.ssl_mu_);
      // Reached after every timed-out wait, even one that merely ended a slice; OpenSSL resends
      // only if its own timer has expired.
      DTLSv1_handle_timeout(conn.ssl_);
      continue;
    }
    std::lock_guard lock(conn.ssl_mu_);
    conn.inbox_.assign(buf.begin(), buf.begin() + static_cast<long>(*n));
    conn.has_inbox_ = true;
  }
  // Replaces the short read deadline that the loop's last wait left on the lane.
  conn.lane_->SetDeadline({});
  if (require_ems) {
    std::lock_guard lock(conn.ssl_mu_);
    // The callback saw only what the client offered; this checks what the finished handshake uses.
    if (SSL_get_extms_support(conn.ssl_) != 1) {
      return Error("dtls handshake: extended master secret required");
    }
  }
  return Error();
}

std::vector<uint8_t>& Conn::DatagramBuffer() {
  // Allocated at first use, and larger than any UDP payload, so no datagram is cut. Callers hold
  // read_mu_, because they keep using the buffer after ssl_mu_ is released.
  if (read_buf_.empty()) read_buf_.resize(65536);
  return read_buf_;
}

Conn::~Conn() {
  // Also frees the BIO and its BioState, which point into this object, so it has to happen while
  // the members still exist.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// Returns data from one record per call, trying the sources in order: records left by
// ReceiveDirect, then a stored error, then OpenSSL, and last a new datagram from the lane. OpenSSL
// is asked before waiting because it may still hold the rest of a record that did not fit an
// earlier buffer.
Result<size_t> Conn::Read(std::span<uint8_t> buf, PacketConn::time_point deadline) {
  std::lock_guard read_lock(read_mu_);
  std::vector<uint8_t>& datagram = DatagramBuffer();
  for (;;) {
    {
      std::lock_guard lock(ssl_mu_);
      if (closed_) return Error(transport::kClosedText);
      if (!left_for_read_.empty()) {
        // Like SSL_read, a buffer shorter than the record gets its start now and the
        // rest at the next read.
        std::string& record = left_for_read_.front();
        size_t n = std::min(record.size(), buf.size());
        std::memcpy(buf.data(), record.data(), n);
        if (n < record.size()) {
          record.erase(0, n);
        } else {
          left_for_read_.pop_front();
        }
        return n;
      }
      // Checked after the leftover records, so data that arrived before a close is delivered
      // first. The error stays in place and answers each later Read as well.
      if (read_error_) return *read_error_;
#ifdef PADWIRE_FUZZ_CLEAR_DTLS
      if (ssl_ == nullptr) {
        if (has_inbox_) {
          has_inbox_ = false;
          switch (ReadClearRecord(inbox_)) {
            case ClearRecord::kData: {
              // The subtraction removes the type byte and cannot wrap, since kData is reported
              // only for a datagram with at least one byte.
              size_t n = std::min(inbox_.size() - 1, buf.size());
              if (n > 0) std::memcpy(buf.data(), inbox_.data() + 1, n);
              return n;
            }
            case ClearRecord::kClose:
              return ErrEOF();
            case ClearRecord::kDrop:
              break;
          }
        }
        // The jump leaves the block and so releases ssl_mu_ before the wait, as the OpenSSL path
        // does on reaching its end.
        goto wait_for_datagram;
      }
#endif
      ERR_clear_error();
      int r = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      if (r > 0) return static_cast<size_t>(r);
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) return ErrEOF();
      if (err != SSL_ERROR_WANT_READ) {
        std::string reason = TakeOpenSSLError();
        return Error("dtls read: " + (reason.empty() ? Sprintf("ssl error %d", err) : reason));
      }
    }
#ifdef PADWIRE_FUZZ_CLEAR_DTLS
  wait_for_datagram:
#endif
    lane_->SetReadDeadline(deadline);
    Result<size_t> n = lane_->ReadFrom(datagram, nullptr);
    if (!n.ok()) {
      // Close also closes the lane, which can make this read fail. Checking closed_ gives the
      // caller the same text as a Read begun after Close.
      if (closed_) return Error(transport::kClosedText);
      return n.error();
    }
    // Nothing came, or a direct delivery left work above.
    if (*n == 0) continue;
    std::lock_guard lock(ssl_mu_);
    inbox_.assign(datagram.begin(), datagram.begin() + static_cast<long>(*n));
    has_inbox_ = true;
  }
}

bool Conn::HandRecordsTo(RecordHandler handler) {
  auto shared = std::make_shared<const RecordHandler>(std::move(handler));
  // The Conn owns the lane and the lane keeps this callback, so a strong pointer here would form a
  // cycle and neither would be freed.
  std::weak_ptr<Conn> weak = weak_from_this();
  return lane_->SetDirectReceiver(
      [weak, shared](std::span<const uint8_t> datagram, const transport::UdpAddr&) {
        std::shared_ptr<Conn> self = weak.lock();
        return self != nullptr && self->ReceiveDirect(datagram, *shared);
      });
}

// Decrypts all the records in one datagram and offers them to the handler in order. It returns
// true when something is left for Read: records the handler refused, or a read error.
// direct_records_ is used after ssl_mu_ is released, so calls must not overlap.
bool Conn::ReceiveDirect(std::span<const uint8_t> datagram, const RecordHandler& handler) {
  // A record is at most 16 KiB; the whole of it comes out of one SSL_read.
  if (direct_buf_.empty()) direct_buf_.resize(SSL3_RT_MAX_PLAIN_LENGTH);
  size_t count = 0;
  std::optional<Error> failed;
  {
    std::lock_guard lock(ssl_mu_);
    if (closed_) return false;  // the reader learns of it from Read itself
    if (read_error_) return true;
#ifdef PADWIRE_FUZZ_CLEAR_DTLS
    if (ssl_ == nullptr) {
      switch (ReadClearRecord(datagram)) {
        case ClearRecord::kData:
          if (direct_records_.empty()) direct_records_.emplace_back();
          direct_records_[count++].assign(reinterpret_cast<const char*>(datagram.data()) + 1,
                                          datagram.size() - 1);
          break;
        case ClearRecord::kClose:
          failed = ErrEOF();
          break;
        case ClearRecord::kDrop:
          break;
      }
    }
    if (ssl_ != nullptr) {
#endif
    inbox_.assign(datagram.begin(), datagram.end());
    has_inbox_ = true;
    // One datagram can carry several records, so reading goes on until OpenSSL asks for more
    // input.
    for (;;) {
      ERR_clear_error();
      int r = SSL_read(ssl_, direct_buf_.data(), static_cast<int>(direct_buf_.size()));
      if (r > 0) {
        // The strings are reused between calls; count, not the vector's size, tells how many
        // belong to this datagram.
        if (direct_records_.size() <= count) direct_records_.emplace_back();
        direct_records_[count++].assign(reinterpret_cast<const char*>(direct_buf_.data()),
                                        static_cast<size_t>(r));
        continue;
      }
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) {
        failed = ErrEOF();
      } else if (err != SSL_ERROR_WANT_READ) {
        std::string reason = TakeOpenSSLError();
        failed = Error("dtls read: " + (reason.empty() ? Sprintf("ssl error %d", err) : reason));
      }
      break;
    }
    has_inbox_ = false;
    inbox_.clear();
#ifdef PADWIRE_FUZZ_CLEAR_DTLS
    }
#endif
  }
  // The handler runs without the SSL lock: its reply goes out through Write.
  size_t handled = 0;
  while (handled < count && handler(direct_records_[handled])) ++handled;
  if (handled == count && !failed) return false;
  std::lock_guard lock(ssl_mu_);
  for (size_t i = handled; i < count; ++i) left_for_read_.push_back(direct_records_[i]);
  // Stored after the records are queued and under the same lock, so Read sees both together.
  if (failed) read_error_ = std::move(failed);
  return true;
}

// Holds ssl_mu_ throughout, as an SSL object must not be used by two threads at once. Empty data
// succeeds without sending anything.
Error Conn::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(ssl_mu_);
  if (closed_) return Error(transport::kClosedText);
  if (data.empty()) return Error();
#ifdef PADWIRE_FUZZ_CLEAR_DTLS
  if (ssl_ == nullptr) {
    std::vector<uint8_t> record;
    record.reserve(data.size() + 1);
    record.push_back(kClearData);
    record.insert(record.end(), data.begin(), data.end());
    Result<size_t> n = lane_->WriteTo(record, nullptr);
    return n.ok() ? Error() : Error("dtls write: " + n.error().message());
  }
#endif
  ERR_clear_error();
  int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  if (r <= 0) {
    std::string reason = TakeOpenSSLError();
    return Error("dtls write: " + (reason.empty() ? std::string("failed") : reason));
  }
  return Error();
}

Error Conn::Write(std::string_view data) {
  return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()),
                                        data.size()));
}

Error Conn::Close() {
  // The exchange lets only the first caller proceed. It runs before the lock is taken, so a thread
  // that gets ssl_mu_ afterwards already sees the channel as closed.
  if (closed_.exchange(true)) return Error();
  {
    std::lock_guard lock(ssl_mu_);
    ERR_clear_error();
    // Sends the close alert without waiting for the peer's. OpenSSL does not allow a shutdown in
    // mid-handshake, hence the check. The SSL itself is left for the destructor, because a Read
    // may still return to it.
    if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  // Comes last because the close alert travels over the lane.
  return lane_->Close();
}

namespace {

// Each suite authenticates with ECDSA, so the host certificate needs a matching EC key.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA";

// OpenSSL 3.0 cannot be told to require extended master secret, so a ClientHello
// without the extension is refused here.
int ClientHelloCallback(SSL* ssl, int* alert, void* /*arg*/) {
  const unsigned char* ext = nullptr;
  size_t ext_len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_extended_master_secret, &ext, &ext_len) != 1) {
    // Recorded before refusing, so that Handshake can name the cause.
    if (Conn* conn = Conn::Internal::FromSSL(ssl)) Conn::Internal::MarkHelloWithoutEMS(*conn);
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

const CookieKeys& ProcessCookieKeys() {
  // One key set for the whole process, created at first use, so a cookie made on one Conn can be
  // verified on another.
  static const CookieKeys keys;
  return keys;
}

int GenerateCookie(SSL* ssl, unsigned char* cookie, unsigned int* len) {
  Conn* conn = Conn::Internal::FromSSL(ssl);
  if (conn == nullptr) return 0;
  std::string made =
      ProcessCookieKeys().Make(Conn::Internal::HelloSender(*conn), CookieKeys::clock::now());
  // An HMAC-SHA256 cookie has 32 bytes; the check guards OpenSSL's fixed-size buffer.
  if (made.size() > DTLS1_COOKIE_LENGTH) return 0;
  std::memcpy(cookie, made.data(), made.size());
  *len = static_cast<unsigned int>(made.size());
  return 1;
}

int VerifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int len) {
  Conn* conn = Conn::Internal::FromSSL(ssl);
  if (conn == nullptr) return 0;
  return ProcessCookieKeys().Verify(Conn::Internal::HelloSender(*conn),
                                    std::string_view(reinterpret_cast<const char*>(cookie), len),
                                    CookieKeys::clock::now())
             ? 1
             : 0;
}

}  // namespace

CookieKeys::CookieKeys(std::chrono::seconds life) : life_(life) {
  // Without random bytes the key would be predictable and the cookies would prove nothing, so the
  // process stops.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) std::abort();
}

// Numbers the periods of length life_: with a life of 60 seconds, second 125 falls in epoch 2. The
// lower bound of 1 avoids dividing by zero.
int64_t CookieKeys::EpochOf(clock::time_point now) const {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() /
         std::max<int64_t>(1, life_.count());
}

// The cookie is an HMAC over the epoch and the peer's key, so the server stores nothing per client
// and can recompute it later. Returns an empty string if the HMAC fails.
std::string CookieKeys::MakeFor(const transport::UdpAddr& peer, int64_t epoch) const {
  std::string input = std::to_string(epoch) + "/" + peer.Key();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), md,
           &len) == nullptr) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string CookieKeys::Make(const transport::UdpAddr& peer, clock::time_point now) const {
  return MakeFor(peer, EpochOf(now));
}

bool CookieKeys::Verify(const transport::UdpAddr& peer, std::string_view cookie,
                        clock::time_point now) const {
  const int64_t epoch = EpochOf(now);
  // Accepting the previous epoch keeps a cookie valid across a boundary. With a life of 60
  // seconds, one made at second 119 (epoch 1) verifies up to second 179 and fails from 180.
  for (int64_t e : {epoch, epoch - 1}) {
    std::string want = MakeFor(peer, e);
    // An empty result is rejected so that a failed HMAC cannot match an empty cookie. Sizes are
    // compared first because CRYPTO_memcmp reads the same number of bytes from both sides, in
    // constant time.
    if (!want.empty() && want.size() == cookie.size() &&
        CRYPTO_memcmp(want.data(), cookie.data(), cookie.size()) == 0) {
      return true;
    }
  }
  return false;
}

Result<std::shared_ptr<Conn>> Accept(std::shared_ptr<PacketConn> lane, const HostCert& cert,
                                     const Deadline& deadline, const AcceptOptions& options) {
  if (!lane) return Error("dtls accept: no lane");
#ifdef PADWIRE_FUZZ_CLEAR_DTLS
  (void)cert;
  (void)options;
  return Conn::Internal::AcceptClear(std::move(lane), deadline);
#endif
  if (!cert.cert || !cert.key) return Error("dtls accept: no host certificate");
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(DTLS_server_method());
  if (ctx == nullptr) return Error("dtls accept: " + TakeOpenSSLError());
  // Only for failures before Create takes over; once a Conn exists, its destructor frees the
  // context.
  auto fail_ctx = [&](const char* step) {
    std::string reason = TakeOpenSSLError();
    SSL_CTX_free(ctx);
    return Error(Sprintf("dtls accept: %s: %s", step, reason.c_str()));
  };
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  // Without tickets or a session cache, each connection goes through a full handshake.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // No client certificate is requested, so a completed handshake says nothing about who the client
  // is.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return fail_ctx("cipher list");
  if (SSL_CTX_use_certificate(ctx, cert.cert.get()) != 1) return fail_ctx("certificate");
  if (SSL_CTX_use_PrivateKey(ctx, cert.key.get()) != 1) return fail_ctx("private key");
  if (SSL_CTX_check_private_key(ctx) != 1) return fail_ctx("key pair");
  SSL_CTX_set_client_hello_cb(ctx, ClientHelloCallback, nullptr);
  SSL_CTX_set_cookie_generate_cb(ctx, GenerateCookie);
  SSL_CTX_set_cookie_verify_cb(ctx, VerifyCookie);
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return fail_ctx("new");
  Result<std::shared_ptr<Conn>> conn = Conn::Internal::Create(lane, ctx, ssl, options.mtu);
  if (!conn.ok()) {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return conn.error();
  }
  SSL_set_accept_state(ssl);
  // Returning an error here drops the Conn, whose destructor frees both ssl and ctx, so neither is
  // freed by hand.
  if (Error err = Conn::Internal::Listen(**conn, deadline)) return err;
  if (Error err = Conn::Internal::Handshake(**conn, deadline, /*require_ems=*/true)) {
    return err;
  }
  return conn;
}

#ifdef PADWIRE_FUZZ_CLEAR_DTLS
// Leaves ssl_ null, which is how Read, ReceiveDirect, Write and Close recognise a clear channel.
// Datagrams of any other type are ignored until a handshake byte arrives or the deadline ends the
// loop.
Result<std::shared_ptr<Conn>> Conn::Internal::AcceptClear(std::shared_ptr<PacketConn> lane,
                                                         const Deadline& deadline) {
  std::shared_ptr<Conn> conn(new Conn());
  conn->lane_ = std::move(lane);
  std::lock_guard read_lock(conn->read_mu_);
  std::vector<uint8_t>& buf = conn->DatagramBuffer();
  for (;;) {
    if (Error err = HandshakeDeadlineErr(deadline)) return err;
    Clock::time_point until = Clock::now() + kHandshakeSlice;
    if (deadline.HasDeadline()) until = std::min(until, deadline.When());
    conn->lane_->SetReadDeadline(until);
    Result<size_t> n = conn->lane_->ReadFrom(buf, nullptr);
    if (!n.ok()) {
      if (!transport::IsTimeout(n.error())) return Error::Wrap("dtls handshake", n.error());
      continue;
    }
    // The length is tested first because the buffer keeps old bytes, and an empty datagram could
    // otherwise match an earlier one.
    if (*n > 0 && buf[0] == kClearHandshake) break;
  }
  conn->lane_->SetDeadline({});
  return conn;
}
#endif

}  // namespace padwire::dtlsidentity
