/*
 * Turns bytes into Base64 through OpenSSL and back through a decoder of its own. The decoder takes
 * four characters at a time, looks each up in a table built at compile time, and packs them into
 * 24 bits that give up to three bytes. It stops at the first bad position and reports that offset.
 */
#include "firmware/protocol/base64.h"

#include <openssl/evp.h>

#include <array>

namespace padwire::protocol {
namespace {

// -1 marks each character outside the alphabet, "=" included, so the decoder must handle padding
// before the lookup.
constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t k = 0; k < kAlphabet.size(); ++k) {
    table[static_cast<unsigned char>(kAlphabet[k])] = static_cast<int8_t>(k);
  }
  return table;
}

constexpr std::array<int8_t, 256> kTable = MakeTable();

Error Illegal(size_t at) { return Error::Format("illegal base64 data at input byte %zu", at); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Four characters per started group of three: 4 bytes give 8. EVP_EncodeBlock also writes a
  // closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t pos = 0;
  while (pos < text.size()) {
    // An incomplete last group is reported at the end of the text: "QQ" gives byte 2.
    if (text.size() - pos < 4) return Illegal(text.size());
    uint32_t quantum = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[pos + k]);
      if (c == '=') {
        // Padding is one or two "=" that end the text.
        if (k < 2 || pos + 4 != text.size()) return Illegal(pos + k);
        if (k == 2 && text[pos + 3] != '=') return Illegal(pos + 3);
        pad = static_cast<int>(4 - k);
        break;
      }
      int8_t v = kTable[c];
      if (v < 0) return Illegal(pos + k);
      // The shifts are 18, 12, 6 and 0; "QUJD" becomes 0x414243, "ABC".
      quantum |= static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    out.push_back(static_cast<char>(quantum >> 16));
    if (pad < 2) out.push_back(static_cast<char>(quantum >> 8));
    if (pad < 1) out.push_back(static_cast<char>(quantum));
    pos += 4;
  }
  return out;
}

}  // namespace padwire::protocol
