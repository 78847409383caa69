/*
 * Turns envelopes into JSON text and back. Decoding cuts the text into raw member slices, fills
 * the fields from them and then checks that version and type are present. Encoding repairs,
 * validates and compacts the body, then writes the keys around it in a fixed order.
 */
#include "firmware/protocol/envelope.h"

#include <vector>

#include "firmware/protocol/json_text.h"

namespace padwire::protocol {
namespace {

using internal::FindMember;
using internal::Member;

// A missing or null member leaves its field at the default, which Decode then checks for v and
// type. The first bad field decides the error.
Error DecodeFields(std::string_view data, Envelope* env) {
  std::vector<Member> members;
  if (Error err = internal::ReadObject(data, &members)) return err;
  if (Error err = internal::ReadInt(FindMember(members, "v"), "v", &env->v)) return err;
  if (Error err = internal::ReadString(FindMember(members, "type"), "type", &env->type)) {
    return err;
  }
  if (Error err =
          internal::ReadString(FindMember(members, "device_id"), "device_id", &env->device_id)) {
    return err;
  }
  if (Error err = internal::ReadString(FindMember(members, "device_name"), "device_name",
                                       &env->device_name)) {
    return err;
  }
  if (Error err = internal::ReadInt(FindMember(members, "ts"), "ts", &env->ts)) return err;
  // The slice points into the caller's text, so it is copied. Null gets no special case here:
  // "body":null is stored as the four characters null.
  if (const Member* body = FindMember(members, "body")) env->body = std::string(body->raw);
  return Error();
}

template <typename Json>
std::string DumpBody(const Json& value) {
  // A discarded value would dump as text that is not JSON.
  if (value.is_null() || value.is_discarded()) return "{}";
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace

Result<Envelope> Decode(std::string_view data) {
  Envelope env;
  if (Error err = DecodeFields(data, &env)) return Error::Wrap("decode envelope", err);
  // An absent, null or explicit 0 version all look the same here; -3 passes.
  if (env.v == 0) return Error("missing protocol version");
  if (env.type.empty()) return Error("missing message type");
  return env;
}

Result<std::string> Encode(const Envelope& envelope) {
  if (envelope.body.empty()) return internal::EncodeTrusted(envelope);
  Envelope checked = envelope;
  // Repair comes first because the validator refuses invalid UTF-8; compaction comes last because
  // it finds strings by their quotes and needs valid text.
  checked.body = internal::RepairUTF8(envelope.body);
  if (Error err = internal::ValidateJSON(checked.body)) {
    return Error::Wrap("encode envelope", Error::Wrap("invalid body", err));
  }
  checked.body = internal::CompactJSON(checked.body);
  return internal::EncodeTrusted(checked);
}

std::string internal::EncodeTrusted(const Envelope& envelope) {
  const std::string& body = envelope.body;
  std::string out;
  out.reserve(body.size() + envelope.type.size() + envelope.device_id.size() +
              envelope.device_name.size() + 96);
  out.append("{\"v\":").append(std::to_string(envelope.v));
  out.append(",\"type\":").append(internal::QuoteJSON(envelope.type));
  if (!envelope.device_id.empty()) {
    out.append(",\"device_id\":").append(internal::QuoteJSON(envelope.device_id));
  }
  if (!envelope.device_name.empty()) {
    out.append(",\"device_name\":").append(internal::QuoteJSON(envelope.device_name));
  }
  out.append(",\"ts\":").append(std::to_string(envelope.ts));
  // The body is spliced in unquoted and unchecked, so a malformed one would spoil the whole text.
  if (!body.empty()) out.append(",\"body\":").append(body);
  out.push_back('}');
  return out;
}

std::string MustBodyJSON(const nlohmann::json& value) { return DumpBody(value); }
std::string MustBodyJSON(const nlohmann::ordered_json& value) { return DumpBody(value); }

}  // namespace padwire::protocol
