// The bodies a phone sends while pairing and proving its key, read and checked without
// a server, so that what arrives from the network can be exercised on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "firmware/base/error.h"
#include "firmware/session/session.h"

namespace padwire::server {

// "connect": every key optional.
struct ConnectBody {
  std::string public_key_spki;
  std::string client_version;
  std::string min_firmware;
  std::string recommended_firmware;
  std::string min_host;
  std::string recommended_host;
  std::string pairing_nonce;
  int64_t client_auth_v = 0;
};

// Version texts are cut to this many bytes (at a character boundary).
inline constexpr size_t kMaxVersionText = 64;

// A version text as it may travel on: "|" and control characters become blanks, and a
// text longer than kMaxVersionText is cut.
std::string CleanVersionText(std::string_view text);

// Nothing when the body is not an object or a key has the wrong kind; an empty body
// reads as all keys absent. "|" and control characters in the version texts become
// blanks.
std::optional<ConnectBody> ParseConnectBody(std::string_view text);

// A body that does not read as a connect body leaves every field empty.
inline ConnectBody ReadConnectBody(std::string_view text) {
  return ParseConnectBody(text).value_or(ConnectBody{});
}

// What a connect body asks of this host, as the session manager keeps it; an absent
// client version counts as "0.0.0".
session::ConnectRequirements RequirementsOf(const ConnectBody& body, const std::string& device_id,
                                            const std::string& cert_fingerprint);

// Exactly `length` characters from "0123456789abcdef".
bool ValidHex(std::string_view text, size_t length);

// A device id of 1 to 128 bytes that fits the event line and the trusted-id list
// (session::DeviceIDFitsEventLine); any other id is a malformed identity.
bool DeviceIDWellFormed(std::string_view device_id);

// The identity fields a connect needs before it may pair or reconnect: a P-256 key,
// client_auth_v 2, a 32-character nonce and a well-formed device id.
bool ConnectIdentityValid(const ConnectBody& body, std::string_view device_id);

// "session.proof": {"challenge", "signature"}; absent or null members stay empty, any
// other non-text fails with "invalid proof body: field <key>".
struct ProofBody {
  std::string challenge;
  std::string signature;
};
Result<ProofBody> ReadProofBody(std::string_view text);

// "session.channel.proof", checked against the challenge the host sent: the DER
// signature on success; "invalid channel proof body", "invalid channel challenge" or the
// Base64 decoder's error otherwise.
Result<std::string> ChannelProofSignature(std::string_view body, std::string_view challenge);

}  // namespace padwire::server
