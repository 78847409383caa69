#include "firmware/dtlsidentity/dtls_client.h"

#include <openssl/err.h>

#include "firmware/dtlsidentity/conn_internal.h"

namespace padwire::dtlsidentity {
namespace {

std::string Normalize(const std::string& hex) {
  std::string out;
  for (char c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) out.push_back(c);
  }
  return out;
}

// The pin replaces chain building: a self-signed host certificate is accepted exactly
// when its DER hashes to the expected fingerprint.
int VerifyPinned(X509_STORE_CTX* store, void* /*arg*/) {
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Conn* conn = ssl != nullptr ? Conn::Internal::FromSSL(ssl) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (conn == nullptr || leaf == nullptr) return 0;
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf, &der);
  if (n <= 0) return 0;
  std::string fp = FingerprintDER(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  if (fp != Conn::Internal::ExpectedFingerprint(*conn)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

Result<std::shared_ptr<Conn>> Connect(std::shared_ptr<transport::PacketConn> lane,
                                      const ClientOptions& options, const Deadline& deadline) {
  if (!lane) return Error("dtls connect: no lane");
  const std::string expected = Normalize(options.expected_fingerprint);
  if (expected.size() != 64) return Error("dtls connect: invalid pinned fingerprint");
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
  if (ctx == nullptr) return Error("dtls connect: " + TakeOpenSSLError());
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  if (options.disable_extended_master_secret) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyPinned, nullptr);
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    SSL_CTX_free(ctx);
    return Error("dtls connect: " + TakeOpenSSLError());
  }
  Result<std::shared_ptr<Conn>> conn = Conn::Internal::Create(lane, ctx, ssl, options.mtu);
  if (!conn.ok()) {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return conn.error();
  }
  Conn::Internal::SetExpectedFingerprint(**conn, expected);
  SSL_set_connect_state(ssl);
  if (Error err = Conn::Internal::Handshake(**conn, deadline,
                                            !options.disable_extended_master_secret)) {
    return err;
  }
  return conn;
}

}  // namespace padwire::dtlsidentity
