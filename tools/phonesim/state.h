// The simulated phone's identity between runs: its device id and name, its P-256 key and
// the host fingerprint it pinned at its last successful pairing. Kept as a JSON file of
// mode 0600, since it holds the private key.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "firmware/base/error.h"

namespace padwire::phonesim {

struct PhoneState {
  std::string device_id;
  std::string device_name;
  std::shared_ptr<EVP_PKEY> key;
  std::string public_key_spki;     // Base64 DER SubjectPublicKeyInfo, as sent in "connect"
  std::string pinned_fingerprint;  // empty until a pairing completed
};

// A new identity with a fresh key; an empty id becomes "phonesim-" and 8 random hex digits.
Result<PhoneState> NewPhoneState(std::string device_id, std::string device_name);

// Reads a state file; "phone state <path>: ..." on any problem.
Result<PhoneState> LoadState(const std::string& path);
// Loads `path`, or makes a new identity and writes it there when the file does not exist.
Result<PhoneState> LoadOrCreateState(const std::string& path, const std::string& device_id,
                                     const std::string& device_name);
Error SaveState(const std::string& path, const PhoneState& state);

// Random bytes from the secure source as lower-case hex (2 characters per byte).
std::string RandomHex(size_t bytes);

}  // namespace padwire::phonesim
