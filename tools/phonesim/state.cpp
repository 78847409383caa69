/*
 * Creates, loads and saves the simulated phone's identity. A new identity gets a generated key,
 * while a loaded one gets its key from PEM text in a JSON file. Both paths then derive the public
 * key from the private one, so the public key is never stored and cannot disagree with it. Loading
 * or creating by path joins these steps and writes the file whenever the identity is new or its
 * name changes.
 */
#include "tools/phonesim/state.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "firmware/base/atomic_file.h"
#include "firmware/base/hex.h"
#include "firmware/clientauth/clientauth.h"

namespace padwire::phonesim {
namespace {

// Writes the key through an in-memory BIO. No cipher or passphrase is given, so the PEM text is
// unencrypted.
Result<std::string> PrivateKeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return Error("encode private key failed");
  std::string out;
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data only lends a pointer into the BIO's buffer, so the bytes are copied before
    // BIO_free.
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  if (out.empty()) return Error("encode private key failed");
  return out;
}

Result<std::shared_ptr<EVP_PKEY>> ParsePrivateKeyPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Error("invalid private key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return Error("invalid private key");
  // Owned from here on, so the curve check below can return without leaking the key.
  std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
  char curve[64] = {0};
  size_t len = 0;
  // The key type is checked first, since only an EC key has a curve to ask for. "prime256v1" is
  // OpenSSL's name for P-256.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len) != 1 ||
      std::string(curve) != "prime256v1") {
    return Error("expected P-256 key");
  }
  return owned;
}

// Needs state->key to be set already.
Error Fill(PhoneState* state) {
  Result<std::string> spki = clientauth::EncodePublicKey(state->key.get());
  if (!spki.ok()) return spki.error();
  state->public_key_spki = *spki;
  return Error();
}

}  // namespace

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // Only reached when the system's random source is broken; nothing sensible remains.
    std::abort();
  }
  return HexEncode(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

// Nothing is written to disk here. A generated id such as "phonesim-1a2b3c4d" has 17 characters;
// the length check covers given and generated ids alike and comes before the key is made.
Result<PhoneState> NewPhoneState(std::string device_id, std::string device_name) {
  PhoneState state;
  state.device_id = device_id.empty() ? "phonesim-" + RandomHex(4) : std::move(device_id);
  state.device_name = device_name.empty() ? "Phonesim" : std::move(device_name);
  if (state.device_id.size() > clientauth::kMaxDeviceID) return Error("device id too long");
  Result<std::shared_ptr<EVP_PKEY>> key = clientauth::GeneratePhoneKey();
  if (!key.ok()) return key.error();
  state.key = *key;
  if (Error err = Fill(&state)) return err;
  return state;
}

Result<PhoneState> LoadState(const std::string& path) {
  auto fail = [&](const std::string& why) { return Error("phone state " + path + ": " + why); };
  Result<std::string> text = ReadFile(path, 1 << 20, /*no_follow=*/true);
  if (!text.ok()) return Error::Wrap("phone state", text.error());
  // With exceptions off, bad JSON gives a discarded value, which is_object() rejects along with
  // arrays and scalars.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return fail("not a JSON object");
  PhoneState state;
  // A missing member and one of the wrong kind both read as an empty string. That fails below for
  // the id and the private key, while an empty name or fingerprint is accepted.
  auto text_of = [&](const char* key) -> std::string {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  state.device_id = text_of("device_id");
  state.device_name = text_of("device_name");
  state.pinned_fingerprint = text_of("pinned_fingerprint");
  if (state.device_id.empty() || state.device_id.size() > clientauth::kMaxDeviceID) {
    return fail("invalid device id");
  }
  Result<std::shared_ptr<EVP_PKEY>> key = ParsePrivateKeyPEM(text_of("private_key"));
  if (!key.ok()) return fail(key.error().message());
  state.key = *key;
  if (Error err = Fill(&state)) return fail(err.message());
  return state;
}

Result<PhoneState> LoadOrCreateState(const std::string& path, const std::string& device_id,
                                     const std::string& device_name) {
  struct stat st{};
  // Only a clear "does not exist" leads to a new identity. lstat also sees a dangling symbolic
  // link as present, and errors such as a denied directory go to LoadState, which reports them
  // instead of replacing a phone that may be there.
  if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    Result<PhoneState> loaded = LoadState(path);
    if (!loaded.ok()) return loaded;
    // Asking for another id or name than the stored one is a mistake, not a new phone.
    if (!device_id.empty() && device_id != loaded->device_id) {
      return Error("phone state " + path + ": holds device id " + loaded->device_id);
    }
    // A new name is saved under the same id, key and pinned fingerprint; an empty one means the
    // caller has no preference.
    if (!device_name.empty() && device_name != loaded->device_name) {
      loaded->device_name = device_name;
      if (Error err = SaveState(path, *loaded)) return err;
    }
    return loaded;
  }
  Result<PhoneState> fresh = NewPhoneState(device_id, device_name);
  if (!fresh.ok()) return fresh;
  // The identity is handed out only once it is on disk, so the next run finds the same phone.
  if (Error err = SaveState(path, *fresh)) return err;
  return fresh;
}

// The public key is left out because Fill derives it again on load.
Error SaveState(const std::string& path, const PhoneState& state) {
  Result<std::string> pem = PrivateKeyPEM(state.key.get());
  if (!pem.ok()) return pem.error();
  nlohmann::ordered_json doc;
  doc["device_id"] = state.device_id;
  doc["device_name"] = state.device_name;
  doc["private_key"] = *pem;
  doc["pinned_fingerprint"] = state.pinned_fingerprint;
  return WriteFileAtomic(path, doc.dump(2) + "\n");
}

}  // namespace padwire::phonesim
