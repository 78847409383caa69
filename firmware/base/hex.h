// Lower-case hexadecimal text of raw bytes, as fingerprints, digests and nonces are shown.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace padwire {

std::string HexEncode(std::span<const uint8_t> bytes);

}  // namespace padwire
