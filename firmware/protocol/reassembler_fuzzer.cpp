// Feeds a stream of pieces, each described by a few input bytes, through one
// Reassembler with a fake clock, checking its byte accounting after every step.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "firmware/base/clock.h"
#include "firmware/protocol/base64.h"
#include "firmware/protocol/chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto clock = std::make_shared<padwire::FakeClock>();
  padwire::protocol::Reassembler r(clock);
  size_t pos = 0;
  // Yields 0 once the input is used up, so a step cut short still gets all its fields; pos never
  // passes size, which keeps `size - pos` below from wrapping.
  auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  while (pos < size) {
    uint8_t op = next();
    std::string mid(1 + (op & 0x3), static_cast<char>('a' + (next() & 0xf)));
    // n spans -1 to 4 and i spans -1 to 5, so negative, zero and past-the-end values reach Add:
    // bytes 1 and 6 give n = 0 and i = 5.
    int64_t n = static_cast<int64_t>(next() % 6) - 1;
    int64_t i = static_cast<int64_t>(next() % 7) - 1;
    size_t len = next();
    std::string piece(reinterpret_cast<const char*>(data + pos), std::min(len, size - pos));
    pos += piece.size();
    // With bit 0x10 set the bytes go in unencoded, so Add also meets text that need not be Base64.
    std::string encoded = (op & 0x10) ? piece : padwire::protocol::Base64Encode(piece);
    if (op & 0x20) clock->Advance(std::chrono::milliseconds(700));
    if (op == 0xff) r.Clear();
    padwire::Result<std::string> got = r.Add(mid, i, n, encoded);
    if (got.ok() && got->size() > padwire::protocol::kMaxReassembledSize) abort();
    if (r.Buffered() > padwire::protocol::kMaxBufferedBytes ||
        r.OpenSets() > padwire::protocol::kMaxPendingSets) {
      abort();
    }
  }
  r.Clear();
  if (r.Buffered() != 0) abort();
  return 0;
}
