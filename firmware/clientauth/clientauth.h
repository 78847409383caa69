// What the host remembers about approved phones between runs (their public keys and
// their capability grants), the transcripts that phones sign to prove those keys, and the
// checks of a phone's key registration over a fresh channel.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/base/error.h"
#include "firmware/transport/udp_addr.h"

namespace padwire::session {
class Manager;
}

namespace padwire::clientauth {

inline constexpr const char* kClientKeysFile = "client_keys.json";
inline constexpr const char* kGrantsFile = "capability-grants.json";
inline constexpr size_t kMaxKeyText = 256;
inline constexpr size_t kMaxSignatureText = 256;
inline constexpr size_t kMaxDeviceID = 128;

// The permissions a phone gets on code approval, in the order granted.
inline constexpr const char* kDedicatedPermissions[8] = {
    "core.apps.read",           "core.pointer.control",        "core.keyboard.press",
    "core.media.playback.read", "core.media.playback.control", "core.media.track.read",
    "core.media.volume.read",   "core.media.volume.control",
};
std::vector<std::string> DedicatedPermissions();

// The gateway caller name of a phone: "phone:" followed by the device id.
std::string PhoneCaller(const std::string& device_id);

// ---- keys, signatures, transcripts ----

using PublicKey = std::shared_ptr<EVP_PKEY>;

// Base64 (standard alphabet, padded) of a DER SubjectPublicKeyInfo of a P-256 key, 1 to
// 256 characters.
Result<PublicKey> ParseKey(std::string_view text);
bool KeysEqual(const PublicKey& a, const PublicKey& b);

// Standard alphabet with padding; decoding refuses anything else.
std::string EncodeBase64(std::string_view data);
Result<std::string> DecodeBase64(std::string_view text);

// SHA-256 digests of "kavora-client-auth-v1" and the five texts, concatenated (192 bytes).
std::string Transcript(std::string_view cert_fingerprint, std::string_view device_id,
                       std::string_view pairing_nonce, std::string_view challenge,
                       std::string_view endpoint);
// SHA-256 digests of "kavora-channel-auth-v2", the comparison and the challenge (96 bytes).
std::string ChannelTranscript(std::string_view comparison, std::string_view challenge);

// True when `der_signature` is a valid ASN.1 DER ECDSA signature by `key` over the SHA-256
// digest of `transcript`.
bool VerifySignature(const PublicKey& key, std::string_view transcript,
                     std::string_view der_signature);

// The trusted-reconnection proof check: the stored key and the key of the challenge's
// connect must both parse and be equal; the signature text (at most 256 characters,
// Base64) must verify over the client transcript.
bool VerifyClientProof(const std::string& stored_key, const std::string& connect_key,
                       std::string_view signature_b64, std::string_view transcript);

// The phone's side (simulator and tests): a new P-256 key, its key text, a Base64 DER
// signature over the SHA-256 digest of a transcript.
Result<std::shared_ptr<EVP_PKEY>> GeneratePhoneKey();
Result<std::string> EncodePublicKey(EVP_PKEY* key);
Result<std::string> SignTranscript(EVP_PKEY* key, std::string_view transcript);

// ---- the key store (client_keys.json) ----

class Store {
 public:
  // A missing file is an empty store. An entry with a bad device id or key is logged and
  // left out (that phone pairs again); a file that is not a JSON object fails.
  static Result<std::shared_ptr<Store>> Open(const std::string& path);

  // The key text, only when stored and valid.
  std::optional<std::string> Get(const std::string& device_id) const;
  Error Put(const std::string& device_id, const std::string& key_text);
  // Deletes every key whose id is not in `keep`; rewrites only when something went.
  Error Prune(const std::set<std::string>& keep);
  Error Remove(const std::string& device_id);

  std::map<std::string, std::string> Snapshot() const;
  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  // Writes `next` and, once it is on disk, makes it the store's content.
  Error CommitLocked(std::map<std::string, std::string> next);

  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> keys_;
};

// ---- phone grants (capability-grants.json) ----

// How the grants reach the capability gateway; kept as callbacks so that this store does
// not depend on the gateway.
struct GrantHooks {
  // Validates a permission list (the gateway's Expand); error for an unknown permission.
  std::function<Error(const std::vector<std::string>& permissions)> check;
  std::function<Error(const std::string& caller, const std::vector<std::string>& permissions)>
      grant;
  std::function<void(const std::string& caller)> revoke;
};

class PhoneGrants {
 public:
  // `path` is the grants file, normally <identity folder>/capability-grants.json.
  PhoneGrants(std::string path, GrantHooks hooks);

  // Reads the file (missing: nothing to do), checks every list, revokes phones that are
  // no longer listed, grants every entry and keeps the file's content.
  Error Load();
  // All eight dedicated permissions, replacing the device's list; written before the
  // gateway is told. A failed write leaves file and memory as they were.
  Error GrantPhone(const std::string& device_id);
  // Blocking: revokes in the gateway, drops the entry and rewrites the file (the folder is
  // not created). The entry is gone from memory even when the write fails (the error is
  // returned for the log).
  Error RevokePhone(const std::string& device_id);
  bool PhoneApproved(const std::string& device_id) const;
  std::map<std::string, std::vector<std::string>> Snapshot() const;

 private:
  Error SaveLocked(const std::map<std::string, std::vector<std::string>>& grants,
                   bool create_folder) const;

  const std::string path_;
  const GrantHooks hooks_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> grants_;
};

// ---- "client.identity.register" ----

struct IdentityRegisterBody {
  std::string public_key_spki;
};
Result<IdentityRegisterBody> ParseIdentityRegisterBody(std::string_view body_json);

// Checks a registration that arrived over the channel from `addr` and stores the key:
// the sender must be the connected phone, approved by match code in the current
// generation, registering exactly the key of its approved connect. `store` may be null
// ("client identity store unavailable"). On success the caller replies
// "client.identity.registered" with RegisteredBody().
Error RegisterIdentity(const session::Manager& session, Store* store,
                       const transport::UdpAddr& addr, const std::string& device_id,
                       std::string_view body_json);
std::string RegisteredBody();  // {"ok":true}

}  // namespace padwire::clientauth
