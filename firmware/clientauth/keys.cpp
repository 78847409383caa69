/*
 * Turns key and signature texts into checked P-256 keys and raw bytes, builds the byte strings
 * that signatures cover, and signs and verifies them with ECDSA over SHA-256. A key text passes
 * through DecodeBase64 and then the DER reader in ParseKey, which also pins the curve.
 * VerifyClientProof joins the parts: it parses and compares two key texts, then checks a signature
 * against a transcript. The functions share no mutable state, so calls need no order or lock.
 */
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <array>

#include "firmware/clientauth/clientauth.h"
#include "firmware/protocol/base64.h"

namespace padwire::clientauth {
namespace {

// Gives the 6-bit value of one character, for example 'b' is 1 + 26 = 27. Anything else gives -1,
// '=' included, so DecodeBase64 has to deal with padding before it calls this.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the 32 raw digest bytes, not hex. The fixed width lets the transcript builders join
// fields without separators.
void AppendDigest(std::string* out, std::string_view data) {
  std::array<unsigned char, 32> d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  out->append(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

std::vector<std::string> DedicatedPermissions() {
  return {std::begin(kDedicatedPermissions), std::end(kDedicatedPermissions)};
}

std::string PhoneCaller(const std::string& device_id) { return "phone:" + device_id; }

std::string EncodeBase64(std::string_view data) { return protocol::Base64Encode(data); }

// Strict decoding: padded groups of four, no blanks, no line breaks, zero unused bits.
Result<std::string> DecodeBase64(std::string_view text) {
  // An empty text passes and decodes to an empty string. The reported position is the start of the
  // incomplete group: 10 characters give 8.
  if (text.size() % 4 != 0) {
    return Error::Format("illegal base64 data at input byte %zu", text.size() / 4 * 4);
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the third or fourth place of the last group; elsewhere '=' goes on
      // to DecodeChar and is refused. A third-place '=' needs a fourth, so "QQ==" passes and
      // "QQ=Q" fails.
      if (c == '=' && last && j >= 2) {
        if (j == 2 && text[i + 3] != '=') return Error::Format("illegal base64 data at input byte %zu", i + 3);
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0 || (v[j] = DecodeChar(c)) < 0) {
        return Error::Format("illegal base64 data at input byte %zu", i + j);
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // One pad leaves the low 8 bits unused, two leave the low 16, and they must be zero so that a
    // byte string has just one accepted text. "QQ==" gives 0x410000 and decodes to "A"; "QR=="
    // gives 0x411000 and is refused.
    if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff))) {
      return Error::Format("illegal base64 data at input byte %zu", i + 3 - pad);
    }
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

Result<PublicKey> ParseKey(std::string_view text) {
  if (text.empty() || text.size() > kMaxKeyText) return Error("invalid public key length");
  Result<std::string> der = DecodeBase64(text);
  if (!der.ok()) return der.error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  if (raw == nullptr) return Error("invalid public key encoding");
  // Takes ownership before the further checks, so each early return below frees the key.
  PublicKey key(raw, EVP_PKEY_free);
  // d2i_PUBKEY moves p past what it read. Bytes left over mean trailing data after the key, which
  // is refused.
  if (p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    return Error("invalid public key encoding");
  }
  if (!EVP_PKEY_is_a(raw, "EC")) return Error("expected P-256 key");
  char group[64] = {0};
  size_t group_len = 0;
  // "EC" covers many curves, so the group name is compared as well; OpenSSL calls P-256
  // "prime256v1".
  if (EVP_PKEY_get_utf8_string_param(raw, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &group_len) != 1 ||
      std::string_view(group, group_len) != SN_X9_62_prime256v1) {
    return Error("expected P-256 key");
  }
  return key;
}

// Compares the parsed keys, not their texts. A null key equals nothing, not even another null.
bool KeysEqual(const PublicKey& a, const PublicKey& b) {
  return a && b && EVP_PKEY_eq(a.get(), b.get()) == 1;
}

// Hashes each of the six parts by itself and joins the digests in this order, 192 bytes in all.
// Field borders therefore count: "ab", "c" and "a", "bc" give different results. Signer and
// verifier must agree on the label, the order and the number of parts, so changing one of them
// invalidates signatures made the old way.
std::string Transcript(std::string_view cert_fingerprint, std::string_view device_id,
                       std::string_view pairing_nonce, std::string_view challenge,
                       std::string_view endpoint) {
  std::string out;
  out.reserve(6 * 32);
  for (std::string_view part : {std::string_view("kavora-client-auth-v1"), cert_fingerprint,
                                device_id, pairing_nonce, challenge, endpoint}) {
    AppendDigest(&out, part);
  }
  return out;
}

// Works like Transcript with three parts, 96 bytes. The different label and length keep a
// signature made for one kind from verifying as the other.
std::string ChannelTranscript(std::string_view comparison, std::string_view challenge) {
  std::string out;
  out.reserve(3 * 32);
  for (std::string_view part :
       {std::string_view("kavora-channel-auth-v2"), comparison, challenge}) {
    AppendDigest(&out, part);
  }
  return out;
}

bool VerifySignature(const PublicKey& key, std::string_view transcript,
                     std::string_view der_signature) {
  if (!key || der_signature.empty()) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL returns 0 for a mismatch and may return a negative value for an error, so only an
  // exact 1 counts as verified. The transcript is hashed once more here as the signed message.
  bool ok = ctx != nullptr &&
            EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der_signature.data()),
                             der_signature.size(),
                             reinterpret_cast<const unsigned char*>(transcript.data()),
                             transcript.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Both texts must parse and hold the same key before the signature is looked at. Any failure gives
// plain false, without telling the caller which step refused.
bool VerifyClientProof(const std::string& stored_key, const std::string& connect_key,
                       std::string_view signature_b64, std::string_view transcript) {
  if (signature_b64.size() > kMaxSignatureText) return false;
  Result<PublicKey> stored = ParseKey(stored_key);
  Result<PublicKey> offered = ParseKey(connect_key);
  if (!stored.ok() || !offered.ok() || !KeysEqual(*stored, *offered)) return false;
  Result<std::string> sig = DecodeBase64(signature_b64);
  return sig.ok() && VerifySignature(*stored, transcript, *sig);
}

Result<std::shared_ptr<EVP_PKEY>> GeneratePhoneKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return Error("generate key failed");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

Result<std::string> EncodePublicKey(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null der, OpenSSL allocates the buffer itself. It is copied into the base64 text before
  // OPENSSL_free releases it.
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return Error("encode public key failed");
  std::string out = EncodeBase64(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return out;
}

Result<std::string> SignTranscript(EVP_PKEY* key, std::string_view transcript) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign has no output buffer and only asks for the largest possible length.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len,
                           reinterpret_cast<const unsigned char*>(transcript.data()),
                           transcript.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(transcript.data()),
                        transcript.size()) == 1;
    // The second call sets len to the real length. A DER ECDSA signature varies in size, for P-256
    // at most 72 bytes and often 70 or 71, so the spare tail must be cut off before encoding.
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error("sign transcript failed");
  return EncodeBase64(sig);
}

}  // namespace padwire::clientauth
