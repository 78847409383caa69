// Helpers for reading JSON text while keeping values as their raw text, which the
// envelope's body needs and nlohmann's DOM cannot give back byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/base/error.h"

namespace padwire::protocol::internal {

struct Member {
  std::string key;
  std::string_view raw;  // the value's text, without surrounding white space
};

// Checks that `text` is one valid JSON value; the error is the reader's message.
Error ValidateJSON(std::string_view text);

// Validates `text` and lists its top-level members in document order. Fails when the
// text is not JSON or not an object.
Error ReadObject(std::string_view text, std::vector<Member>* members);

// The member for a field: an exact key match wins, otherwise the last key equal to the
// name regardless of ASCII case. Null when none.
const Member* FindMember(const std::vector<Member>& members, std::string_view name);

// Typed reads of a member listed by ReadObject (so from a checked text); an absent
// member or JSON null leaves the target unchanged.
Error ReadInt(const Member* member, std::string_view name, int64_t* out);
Error ReadString(const Member* member, std::string_view name, std::string* out);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string RepairUTF8(std::string_view text);

// Removes white space outside strings from valid JSON text.
std::string CompactJSON(std::string_view text);

// A JSON string literal for `text` (invalid UTF-8 replaced).
std::string QuoteJSON(std::string_view text);

}  // namespace padwire::protocol::internal
