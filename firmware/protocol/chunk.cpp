/*
 * Carries long envelope texts over datagrams of limited size. On the sending side Datagrams
 * encodes an envelope and, when it is too long, SplitLogical cuts the text into Base64 pieces,
 * trying smaller piece sizes until every finished envelope fits. On the receiving side
 * ParseChunkBody reads a piece and Reassembler::Add files it under its message id until the set is
 * complete. The open sets and their byte count are shared between threads under one mutex.
 */
#include "firmware/protocol/chunk.h"

#include <atomic>

#include "firmware/protocol/base64.h"
#include "firmware/protocol/json_text.h"

namespace padwire::protocol {

// Fields are read in the order mid, i, n, data, and the first error ends the parse. Ranges are not
// checked here; Reassembler::Add does that.
Result<ChunkBody> ParseChunkBody(std::string_view body) {
  using internal::FindMember;
  std::vector<internal::Member> members;
  ChunkBody chunk;
  if (Error err = internal::ReadObject(body, &members)) return err;
  if (Error err = internal::ReadString(FindMember(members, "mid"), "mid", &chunk.mid)) return err;
  if (Error err = internal::ReadInt(FindMember(members, "i"), "i", &chunk.i)) return err;
  if (Error err = internal::ReadInt(FindMember(members, "n"), "n", &chunk.n)) return err;
  if (Error err = internal::ReadString(FindMember(members, "data"), "data", &chunk.data)) {
    return err;
  }
  return chunk;
}

std::string EncodeChunkBody(const ChunkBody& chunk) {
  std::string out = "{\"mid\":";
  out.append(internal::QuoteJSON(chunk.mid));
  out.append(",\"i\":").append(std::to_string(chunk.i));
  out.append(",\"n\":").append(std::to_string(chunk.n));
  out.append(",\"data\":").append(internal::QuoteJSON(chunk.data));
  out.push_back('}');
  return out;
}

// The counter keeps ids apart within a process even when two calls read the same time. Relaxed
// order is enough because only the uniqueness of the number matters.
std::string NewMessageID() {
  static std::atomic<uint64_t> counter{0};
  uint64_t seq = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return std::to_string(static_cast<long long>(nanos)) + "-" + std::to_string(seq);
}

namespace {

// Builds the pieces for piece size `size`; false in `fits` when one of them is too long.
Result<std::vector<Envelope>> BuildChunks(std::string_view payload, size_t size,
                                          const std::string& mid, int64_t v,
                                          std::string_view device_id, std::string_view device_name,
                                          int64_t ts, bool* fits) {
  // Rounds up: 1201 bytes in pieces of 600 make 3.
  size_t count = (payload.size() + size - 1) / size;
  if (count == 0) count = 1;
  // An error rather than a failed fit, because smaller pieces would only raise the count; the
  // caller stops trying.
  if (count > static_cast<size_t>(kMaxChunks)) return Error("too many chunks");
  std::vector<Envelope> pieces;
  pieces.reserve(count);
  *fits = true;
  for (size_t k = 0; k < count; ++k) {
    ChunkBody chunk{mid, static_cast<int64_t>(k), static_cast<int64_t>(count),
                    Base64Encode(payload.substr(k * size, size))};
    Envelope env{v,  std::string(kChunkType), std::string(device_id), std::string(device_name),
                 ts, EncodeChunkBody(chunk)};
    // The finished text is measured, since the ids, the device name and the JSON quoting all take
    // room beside the data.
    if (internal::EncodeTrusted(env).size() + kChunkHeadroom > kMaxUDPDatagram) {
      *fits = false;
      return std::vector<Envelope>{};
    }
    pieces.push_back(std::move(env));
  }
  return pieces;
}

}  // namespace

Result<std::vector<Envelope>> SplitLogical(std::string_view payload, int64_t v,
                                           std::string_view device_id, std::string_view device_name,
                                           int64_t ts) {
  if (payload.empty()) return Error("empty logical payload");
  if (payload.size() > kMaxReassembledSize) return Error("payload exceeds max reassembled size");
  // With a limit of 1200 this lets payloads of up to 1110 bytes through unsplit.
  if (payload.size() + kChunkHeadroom <= kMaxUDPDatagram) return std::vector<Envelope>{};
  const std::string mid = NewMessageID();
  // Tries 600, 450, 337, 252, 189, 141, 105, 78 and 58; the next step, 43, is below the minimum.
  for (size_t size = kFirstPieceSize; size >= kSmallestPieceSize; size = size * 3 / 4) {
    bool fits = false;
    Result<std::vector<Envelope>> pieces =
        BuildChunks(payload, size, mid, v, device_id, device_name, ts, &fits);
    if (!pieces.ok()) return pieces.error();
    if (fits) return pieces;
  }
  return Error("unable to fit chunks under MaxUDPDatagram");
}

Result<std::vector<std::string>> Datagrams(const Envelope& envelope) {
  Result<std::string> text = Encode(envelope);
  if (!text.ok()) return text.error();
  // A longer text is also past SplitLogical's lower limit, so the empty "no split" list can't come
  // back below.
  if (text->size() <= kMaxUDPDatagram) return std::vector<std::string>{std::move(*text)};
  Result<std::vector<Envelope>> pieces =
      SplitLogical(*text, envelope.v, envelope.device_id, envelope.device_name, envelope.ts);
  if (!pieces.ok()) return pieces.error();
  std::vector<std::string> out;
  out.reserve(pieces->size());
  for (const Envelope& piece : *pieces) out.push_back(internal::EncodeTrusted(piece));
  return out;
}

Reassembler::Reassembler(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

// The caller holds the mutex. Subtracting the set's total before erasing it keeps buffered_ equal
// to the bytes held in all sets.
void Reassembler::DropLocked(SetMap::iterator it) {
  buffered_ -= it->second.total;
  sets_.erase(it);
}

Result<std::string> Reassembler::Add(std::string_view mid, int64_t i, int64_t n,
                                     std::string_view data) {
  if (mid.empty() || mid.size() > kMaxMessageIDLength || n < 1 || n > kMaxChunks || i < 0 ||
      i >= n) {
    return Error("invalid chunk indices");
  }
  if (data.size() > kMaxChunkDataChars) return Error("chunk data too large");
  Result<std::string> piece = Base64Decode(data);
  if (!piece.ok()) return Error::Wrap("chunk data", piece.error());
  // An empty piece has to be refused because an empty slot means "not received yet".
  if (piece->empty() || piece->size() > kMaxChunkDataBytes) {
    return Error("invalid chunk data size");
  }

  std::lock_guard lock(mu_);
  const Clock::time_point now = clock_->Now();
  // The next iterator is taken first because erasing invalidates the current one. A set whose
  // deadline equals the present time still lives.
  for (auto it = sets_.begin(); it != sets_.end();) {
    auto next = std::next(it);
    if (it->second.deadline < now) DropLocked(it);
    it = next;
  }

  auto it = sets_.find(mid);
  if (it != sets_.end() && it->second.n != n) {
    DropLocked(it);
    return Error("chunk n mismatch");
  }
  if (it == sets_.end()) {
    // Tested after the expired sets are gone and only for a new id, so pieces of open sets still
    // get in when the limit is reached.
    if (sets_.size() >= kMaxPendingSets) return Error("too many pending chunk sets");
    PendingSet set;
    set.n = n;
    set.parts.resize(static_cast<size_t>(n));
    set.deadline = now + kChunkSetLifetime;
    it = sets_.emplace(std::string(mid), std::move(set)).first;
  }
  PendingSet& set = it->second;
  std::string& slot = set.parts[static_cast<size_t>(i)];
  // The first copy of a piece wins, and a repeated one costs no buffer space.
  if (!slot.empty()) return std::string();
  // A refusal leaves the set open, even one created just above that holds no piece yet.
  if (buffered_ + piece->size() > kMaxBufferedBytes) return Error("chunk buffer exceeded");

  slot = std::move(piece).value();
  set.got++;
  set.total += slot.size();
  // Both totals must be raised before the size check, because DropLocked takes the whole set total
  // off again.
  buffered_ += slot.size();
  if (set.total > kMaxReassembledSize) {
    DropLocked(it);
    return Error("reassembled size exceeded");
  }
  // Repeated pieces returned earlier, so got counts distinct slots.
  if (set.got < set.n) return std::string();

  std::string joined;
  joined.reserve(set.total);
  for (const std::string& part : set.parts) {
    if (part.empty()) {
      DropLocked(it);
      return Error("incomplete chunk set");
    }
    joined.append(part);
  }
  DropLocked(it);
  return joined;
}

void Reassembler::Clear() {
  std::lock_guard lock(mu_);
  sets_.clear();
  buffered_ = 0;
}

size_t Reassembler::OpenSets() const {
  std::lock_guard lock(mu_);
  return sets_.size();
}

size_t Reassembler::Buffered() const {
  std::lock_guard lock(mu_);
  return buffered_;
}

}  // namespace padwire::protocol
