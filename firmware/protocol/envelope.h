// The envelope that carries every phone message in both directions, and its decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "firmware/base/error.h"

namespace padwire::protocol {

// The current protocol version.
inline constexpr int64_t kProtocolVersion = 6;
// Largest envelope text sent in one datagram or DTLS record.
inline constexpr size_t kMaxUDPDatagram = 1200;

struct Envelope {
  int64_t v = 0;
  std::string type;
  std::string device_id;    // left out of the text when empty
  std::string device_name;  // left out of the text when empty
  int64_t ts = 0;           // sender's time in Unix seconds
  std::string body;         // raw JSON text as received; left out when empty
};

// Parses one datagram's or record's text. Keys match fields regardless of letter case,
// an exact match winning; unknown keys are ignored. Errors: "decode envelope: <cause>",
// "missing protocol version", "missing message type". Other versions are not refused
// here.
Result<Envelope> Decode(std::string_view data);

// The envelope's JSON text with keys in the order v, type, device_id, device_name, ts,
// body. The body is written compacted; bytes that are not valid UTF-8 become U+FFFD.
// Fails with "encode envelope: <cause>" when the body is not valid JSON.
Result<std::string> Encode(const Envelope& envelope);

namespace internal {
// Encode for a body the caller built itself as compact, valid UTF-8 JSON.
std::string EncodeTrusted(const Envelope& envelope);
}  // namespace internal

// The JSON text of a body value; "{}" when the value is null or cannot be written.
std::string MustBodyJSON(const nlohmann::json& value);
std::string MustBodyJSON(const nlohmann::ordered_json& value);

}  // namespace padwire::protocol
