// Standard Base64 (RFC 4648 alphabet with "+" and "/", padding required).
#pragma once

#include <string>
#include <string_view>

#include "firmware/base/error.h"

namespace padwire::protocol {

std::string Base64Encode(std::string_view bytes);

// Strict: the length must be a multiple of 4, only the standard alphabet is allowed and
// "=" may only pad the end. OpenSSL's decoders are not used because they skip white
// space and accept a missing final quantum's padding in ways a wire format must not.
// Errors read "illegal base64 data at input byte <n>".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace padwire::protocol
