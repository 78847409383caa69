// Carrying an envelope too large for one datagram as a run of "msg.chunk" envelopes,
// and putting it together again on the receiving side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/base/clock.h"
#include "firmware/base/error.h"
#include "firmware/protocol/envelope.h"

namespace padwire::protocol {

inline constexpr std::string_view kChunkType = "msg.chunk";
// A chunk envelope's text must satisfy length + kChunkHeadroom <= kMaxUDPDatagram.
inline constexpr size_t kChunkHeadroom = 90;
inline constexpr size_t kFirstPieceSize = 600;
inline constexpr size_t kSmallestPieceSize = 48;
inline constexpr int64_t kMaxChunks = 4096;
inline constexpr size_t kMaxReassembledSize = 2 * 1024 * 1024;
inline constexpr size_t kMaxChunkDataChars = 936;
inline constexpr size_t kMaxChunkDataBytes = 700;
inline constexpr size_t kMaxPendingSets = 8;
inline constexpr size_t kMaxBufferedBytes = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kChunkSetLifetime{2};
inline constexpr size_t kMaxMessageIDLength = 128;

// The body of a "msg.chunk" envelope: keys mid, i, n, data in this order.
struct ChunkBody {
  std::string mid;
  int64_t i = 0;
  int64_t n = 0;
  std::string data;  // standard Base64 of the piece
};

// Reads a chunk body (keys matched regardless of case); a JSON error is returned as is.
Result<ChunkBody> ParseChunkBody(std::string_view body);
std::string EncodeChunkBody(const ChunkBody& chunk);

// "<unix nanoseconds>-<process-wide counter>"; the first id of a process ends in "-1".
std::string NewMessageID();

// Cuts one logical envelope's text into "msg.chunk" envelopes stamped with v, device id,
// device name and ts. An empty list means the payload fits one datagram. Errors:
// "empty logical payload", "payload exceeds max reassembled size", "too many chunks",
// "unable to fit chunks under MaxUDPDatagram".
Result<std::vector<Envelope>> SplitLogical(std::string_view payload, int64_t v,
                                           std::string_view device_id, std::string_view device_name,
                                           int64_t ts);

// The texts to write for one envelope: its own text when it is at most 1200 bytes,
// otherwise the texts of its "msg.chunk" pieces in index order (SplitLogical's errors).
Result<std::vector<std::string>> Datagrams(const Envelope& envelope);

// Collects chunk pieces per message id. Sets expire 2 seconds after their first piece;
// expiry is noticed by the next Add. Safe to use from several threads.
class Reassembler {
 public:
  explicit Reassembler(std::shared_ptr<Clock> clock = Clock::Real());

  // Stores one piece. Returns the whole logical text when the piece completes its set,
  // an empty text while the set is incomplete or for a repeated piece, or an error.
  Result<std::string> Add(std::string_view mid, int64_t i, int64_t n, std::string_view data);
  // Drops every open set.
  void Clear();

  size_t OpenSets() const;
  size_t Buffered() const;

 private:
  struct PendingSet {
    int64_t n = 0;
    std::vector<std::string> parts;  // an empty slot is not received yet
    int64_t got = 0;
    size_t total = 0;
    Clock::time_point deadline;
  };
  using SetMap = std::map<std::string, PendingSet, std::less<>>;

  void DropLocked(SetMap::iterator it);

  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  SetMap sets_;
  size_t buffered_ = 0;
};

}  // namespace padwire::protocol
