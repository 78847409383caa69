/*
 * Keeps one self-signed P-256 certificate and its key as two PEM files in a folder, and names the
 * pair by the SHA-256 of the certificate's DER. LoadOrCreate ties the steps together: it looks for
 * both files, then either loads them or generates and writes a new pair. HostCert carries the DER
 * bytes beside the parsed objects, so the fingerprint is taken from the same bytes that are stored
 * and stays the same from one start to the next. Failures come back as Error values, with
 * OpenSSL's own reason added where there is one.
 */
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "firmware/base/atomic_file.h"
#include "firmware/base/hex.h"
#include "firmware/dtlsidentity/conn_internal.h"

namespace padwire::dtlsidentity {
namespace {

Error SslError(const char* step) {
  std::string reason = TakeOpenSSLError();
  return Error(reason.empty() ? std::string(step) : Sprintf("%s: %s", step, reason.c_str()));
}

std::string Pem(const char* type, std::string_view der) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, type, "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The BIO owns the memory `data` points at, so the text is copied out before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The DER of the first PEM block and its type.
Result<std::pair<std::string, std::string>> DecodePem(const std::string& text) {
  // The BIO reads `text` in place without copying it, so `text` must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ERR_clear_error();
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (ok != 1) {
    // A failed read leaves an entry in OpenSSL's error queue; dropping it keeps it out of a later,
    // unrelated SslError message.
    ERR_clear_error();
    return Error("no PEM data found");
  }
  std::pair<std::string, std::string> out{name, std::string(reinterpret_cast<char*>(data),
                                                             static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

Result<HostCert> Generate() {
  ERR_clear_error();
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return SslError("generate key");
  std::shared_ptr<X509> x(X509_new(), X509_free);
  // X.509 counts versions from zero, so 2 means v3, the version that allows the extensions added
  // below.
  X509_set_version(x.get(), 2);

  std::array<unsigned char, 8> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return SslError("serial");
  raw[0] &= 0x3f;  // 0 <= serial < 2^62
  BIGNUM* bn = BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);

  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Tellivo"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Tellivo Host"), -1, -1, 0);
  // Issuer and subject are the same name because the certificate is signed with its own key.
  X509_set_issuer_name(x.get(), name);
  // Starting an hour in the past lets a peer whose clock runs a little behind accept a new
  // certificate at once. It ends 3650 days from now, about ten years.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 3650, 0, nullptr);
  X509_set_pubkey(x.get(), key.get());

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) return SslError("certificate extension");
    // X509_add_ext stores a copy, so `ext` still has to be freed here; -1 appends it after the
    // extensions already present.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions; a field
  // changed after it would make the certificate fail verification.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return SslError("sign certificate");

  unsigned char* der = nullptr;
  // With `der` null, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free once copied.
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) return SslError("encode certificate");
  HostCert out{x, key, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n))};
  OPENSSL_free(der);
  return out;
}

Result<std::string> EncodeKeySec1(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);  // the type-specific (SEC 1) form for EC keys
  if (n <= 0) return SslError("encode key");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  // The buffer holds the private key, so it is zeroed as it is freed.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

Error Write(const std::string& folder, const HostCert& cert) {
  // The key is encoded before anything on disk changes, so a failure here leaves the existing
  // files as they were.
  Result<std::string> key_der = EncodeKeySec1(cert.key.get());
  if (!key_der.ok()) return key_der.error();
  AtomicWriteOptions opts{".tmp", 0600};
  // The two renames are not atomic together. With the old key gone first, a crash
  // between them leaves a pair with a missing half, which the next start replaces,
  // never a new certificate beside an old key, which would fail every start.
  const std::string key_path = folder + "/" + kKeyFile;
  // ENOENT is no failure: on a first start there is no old key to remove.
  if (::unlink(key_path.c_str()) != 0 && errno != ENOENT) {
    return Error::Format("remove %s: %s", key_path.c_str(), ErrnoText(errno).c_str());
  }
  if (Error err = WriteFileAtomic(folder + "/" + kCertFile, Pem("CERTIFICATE", cert.der), opts)) {
    return err;
  }
  std::string key_pem = Pem("EC PRIVATE KEY", *key_der);
  Error err = WriteFileAtomic(key_path, key_pem, opts);
  // Runs before the result is returned, so the key text is wiped whether or not the write
  // succeeded.
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  return err;
}

// Reads a file of the pair, refusing symbolic links and narrowing its mode to 0600.
Result<std::string> ReadPrivate(const std::string& path) {
  Result<std::string> data = ReadFile(path, 1 << 20, /*no_follow=*/true);
  if (!data.ok()) return data.error();
  struct stat st {};
  // The mode is set to exactly 0600 whenever it differs, so a file restored from a backup as 0644
  // is corrected rather than rejected.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) != 0600 &&
      ::chmod(path.c_str(), 0600) != 0) {
    return Error::Format("chmod %s: %s", path.c_str(), ErrnoText(errno).c_str());
  }
  return data;
}

// Both files must exist; LoadOrCreate checks that first. The result keeps the DER decoded from the
// file instead of encoding the certificate again, so the fingerprint is that of the stored bytes.
Result<HostCert> Load(const std::string& folder) {
  Result<std::string> cert_pem = ReadPrivate(folder + "/" + kCertFile);
  if (!cert_pem.ok()) return cert_pem.error();
  Result<std::string> key_pem = ReadPrivate(folder + "/" + kKeyFile);
  if (!key_pem.ok()) return key_pem.error();

  auto cert_block = DecodePem(*cert_pem);
  if (!cert_block.ok() || cert_block->first != "CERTIFICATE") {
    return Error("failed to find certificate PEM data in certificate input");
  }
  auto key_block = DecodePem(*key_pem);
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  // A substring match accepts the PKCS#8 label "PRIVATE KEY" as well as the "EC PRIVATE KEY" that
  // Write produces.
  if (!key_block.ok() || key_block->first.find("PRIVATE KEY") == std::string::npos) {
    return Error("failed to find any PEM data in key input");
  }
  ERR_clear_error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert_block->second.data());
  std::shared_ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(cert_block->second.size())),
                          X509_free);
  if (!x) return SslError("parse certificate");
  // d2i_X509 moved `p` past the certificate it read, so `p` is pointed at the key's bytes before
  // the next parse.
  p = reinterpret_cast<const unsigned char*>(key_block->second.data());
  std::shared_ptr<EVP_PKEY> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->second.size())),
      EVP_PKEY_free);
  OPENSSL_cleanse(key_block->second.data(), key_block->second.size());
  if (!key) return SslError("parse private key");
  // Each half can be valid alone and still belong to another pair; caught here, that is a clear
  // error at start instead of a failed handshake later.
  if (X509_check_private_key(x.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("private key does not match public key");
  }
  return HostCert{x, key, cert_block->second};
}

// Has three outcomes: true for missing, false for present, and false with `*err` set when lstat
// fails for another reason. Callers must check `*err` before they rely on false.
bool Missing(const std::string& path, Error* err) {
  struct stat st {};
  // lstat looks at a link itself, so a dangling link counts as present and goes to Load, which
  // refuses it, instead of being taken for a first start.
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  *err = Error::Format("stat %s: %s", path.c_str(), ErrnoText(errno).c_str());
  return false;
}

}  // namespace

// Hashes the whole certificate, not only its public key, so a newly generated certificate has a
// new fingerprint.
std::string FingerprintDER(std::string_view der) {
  std::array<unsigned char, 32> d{};
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), d.data(), &len, EVP_sha256(), nullptr);
  return HexEncode(d);
}

Result<std::string> Fingerprint(const std::vector<std::string>& der_chain) {
  // TLS puts the peer's own certificate first in the chain, so only that entry is hashed and any
  // issuers after it do not affect the result.
  if (der_chain.empty()) return Error("empty certificate");
  return FingerprintDER(der_chain.front());
}

Result<Identity> LoadOrCreate(const std::string& folder) {
  if (Error err = MakeDirs(folder, 0700)) return err;
  Error stat_err;
  const bool cert_missing = Missing(folder + "/" + kCertFile, &stat_err);
  if (stat_err) return stat_err;
  const bool key_missing = Missing(folder + "/" + kKeyFile, &stat_err);
  if (stat_err) return stat_err;
  // One missing half is enough to replace both, which changes the fingerprint. A pair that is
  // present but unreadable or mismatched is returned as an error and never replaced.
  Result<HostCert> cert = (cert_missing || key_missing) ? Generate() : Load(folder);
  if (!cert.ok()) return cert.error();
  if (cert_missing || key_missing) {
    // An identity that could not be saved is not handed out, since the next start would come up
    // with a different one.
    if (Error err = Write(folder, *cert)) return err;
  }
  return Identity{FingerprintDER(cert->der), *cert};
}

}  // namespace padwire::dtlsidentity
