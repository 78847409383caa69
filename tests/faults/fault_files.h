// The two recognisable versions of every persistent file that the crash-safety test's
// writer alternates between, so that the checker knows exactly what a file may hold.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "firmware/clientauth/clientauth.h"
#include "firmware/poll/poll.h"

namespace padwire::faults {

inline constexpr char kPhoneA[] = "phone-a";
inline constexpr char kPhoneB[] = "phone-b";
// Two fixed P-256 public keys (Base64 DER SubjectPublicKeyInfo).
inline constexpr char kKeyA[] =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE8gTUntz4wuu9pJj7L3Iy6hW/cFE2jTqgLxsZ8sPqxVyW4PWM/"
    "M2t/rvZtY0vNmb5dwNH7RowctPjJKjAIoUTKA==";
inline constexpr char kKeyB[] =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEsPXmREAK03bg08T/QrSLkvw3P7rK5zWDuDpoLJ8gwnihA59FNfA3"
    "E8XQSUuoVC5MkEZAf/vxytZc8yb0U4Gb5Q==";

inline const poll::Policy kPolicies[2] = {{100, 1000, 15000}, {200, 2000, 20000}};

// Version 0 knows phone A, version 1 phones A and B; both are written compact.
inline std::string KeysVersion(int v) {
  nlohmann::json doc = {{kPhoneA, kKeyA}};
  if (v == 1) doc[kPhoneB] = kKeyB;
  return doc.dump();
}

inline std::string GrantsVersion(int v) {
  nlohmann::json doc = {{kPhoneA, clientauth::DedicatedPermissions()}};
  if (v == 1) doc[kPhoneB] = clientauth::DedicatedPermissions();
  return doc.dump();
}

inline std::string PolicyVersion(int v) {
  nlohmann::ordered_json doc;
  doc["high_ms"] = kPolicies[v].high_ms;
  doc["normal_ms"] = kPolicies[v].normal_ms;
  doc["low_ms"] = kPolicies[v].low_ms;
  return doc.dump();
}

}  // namespace padwire::faults
