/*
 * Tests the way from a long text to chunk envelopes and back, with the Base64 coder and message
 * ids that it relies on. The splitting tests fix the exact sizes at which the piece count or piece
 * size changes, then put the pieces together again to compare with the input. The reassembler
 * tests call Add directly on a fake clock, so expiry can be checked to the nanosecond. They watch
 * OpenSets and Buffered beside the results, because a refused piece must also leave the right
 * state behind.
 */
#include "firmware/protocol/chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "firmware/base/clock.h"
#include "firmware/protocol/base64.h"

namespace padwire::protocol {
namespace {

using namespace std::chrono_literals;

// The letters repeat every 26 bytes and 600 leaves a remainder of 2, so neighbouring full-size
// pieces start with different letters ("a", then "c") and swapped pieces are noticed.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>('a' + k % 26);
  return s;
}

// Decodes the pieces of a split the way a receiver does and joins them.
std::string Reassemble(const std::vector<Envelope>& pieces) {
  // The clock stands still, so no set can expire however long a large message takes.
  Reassembler r(std::make_shared<FakeClock>());
  std::string out;
  for (const Envelope& env : pieces) {
    Result<ChunkBody> chunk = ParseChunkBody(env.body);
    EXPECT_TRUE(chunk.ok());
    Result<std::string> got = r.Add(chunk->mid, chunk->i, chunk->n, chunk->data);
    EXPECT_TRUE(got.ok()) << got.error().message();
    // Only the piece that completes the set returns text; the others return an empty one.
    if (got.ok() && !got->empty()) out = *got;
  }
  return out;
}

// The error offsets tell the cases apart. "QQ" is an incomplete group and reports the text's
// length, "Q===" has padding too early, and "QQ==QUJD" has valid padding that doesn't end the
// text. "QUJD " decodes its first group and then fails on the single character left over.
TEST(Base64Test, DecodeTable) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;  // bytes, or the error text
  };
  const Case cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"QQ", false, "illegal base64 data at input byte 2"},
      {"QUI", false, "illegal base64 data at input byte 3"},
      {"Q===", false, "illegal base64 data at input byte 1"},
      {"QQ=A", false, "illegal base64 data at input byte 3"},
      {"QQ==QUJD", false, "illegal base64 data at input byte 2"},
      {"-_-_", false, "illegal base64 data at input byte 0"},
      {"QU\nJD", false, "illegal base64 data at input byte 2"},
      {"QUJD ", false, "illegal base64 data at input byte 5"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Base64Decode(c.in);
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.in;
  }
  // Lengths 0 to 7 cover each remainder of a division by three, so both forms of padding and none
  // at all are round-tripped.
  for (size_t n = 0; n < 8; ++n) EXPECT_EQ(*Base64Decode(Base64Encode(Payload(n))), Payload(n));
}

// Upper-case keys are accepted on input, while encoding writes them in lower case and in fixed
// order.
TEST(ChunkBodyTest, ParsesAndReportsJSONErrorsUnchanged) {
  Result<ChunkBody> got = ParseChunkBody(R"({"MID":"m","i":2,"N":3,"data":"QQ=="})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->mid, "m");
  EXPECT_EQ(got->i, 2);
  EXPECT_EQ(got->n, 3);
  EXPECT_EQ(got->data, "QQ==");
  EXPECT_EQ(EncodeChunkBody(*got), R"({"mid":"m","i":2,"n":3,"data":"QQ=="})");

  // "n" and "data" are missing too, but "i" is read before them, so its type error is the one
  // returned.
  Result<ChunkBody> bad = ParseChunkBody(R"({"mid":"m","i":"2"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "cannot unmarshal string into field \"i\" of type integer");
  EXPECT_FALSE(ParseChunkBody("").ok());
}

TEST(MessageIDTest, FormatAndCounter) {
  std::set<std::string> seen;
  long long last = 0;
  for (int k = 0; k < 100; ++k) {
    std::string id = NewMessageID();
    size_t dash = id.find('-');
    ASSERT_NE(dash, std::string::npos) << id;
    ASSERT_GT(dash, 0u);
    EXPECT_TRUE(std::all_of(id.begin(), id.begin() + dash, ::isdigit)) << id;
    long long seq = std::stoll(id.substr(dash + 1));
    // Only growth is required, not steps of one from 1, since other tests in the same process may
    // have taken ids before.
    EXPECT_GT(seq, last);
    last = seq;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

// 1110 bytes plus the headroom of 90 is exactly 1200, so 1111 is the first size to be split, into
// 600 + 511. With a 300-byte name the pieces shrink to 450 bytes and 4000 bytes need 9 of them;
// with 700 bytes of name the size falls to 189 and 22 are needed.
TEST(SplitLogicalTest, SizeBoundaries) {
  struct Case {
    size_t payload;
    std::string device_name;
    size_t want_pieces;  // 0: no split
    size_t want_first_piece;
  };
  const Case cases[] = {
      {1110, "", 0, 0},
      {1, "", 0, 0},
      {1111, "", 2, 600},
      {1200, "", 2, 600},
      {1201, "", 3, 600},
      // A long name leaves less room, so smaller pieces are used.
      {4000, std::string(300, 'n'), 9, 450},
      {4000, std::string(700, 'n'), 22, 189},
  };
  for (const Case& c : cases) {
    std::string payload = Payload(c.payload);
    Result<std::vector<Envelope>> got = SplitLogical(payload, 6, "dev", c.device_name, 77);
    ASSERT_TRUE(got.ok()) << c.payload << ": " << got.error().message();
    ASSERT_EQ(got->size(), c.want_pieces) << c.payload << " name " << c.device_name.size();
    // An unsplit payload has no first piece to look at.
    if (c.want_pieces == 0) continue;
    Result<ChunkBody> first = ParseChunkBody(got->front().body);
    EXPECT_EQ(Base64Decode(first->data)->size(), c.want_first_piece);
    std::string mid = first->mid;
    for (size_t k = 0; k < got->size(); ++k) {
      const Envelope& env = (*got)[k];
      EXPECT_EQ(env.type, "msg.chunk");
      EXPECT_EQ(env.v, 6);
      EXPECT_EQ(env.device_id, "dev");
      EXPECT_EQ(env.device_name, c.device_name);
      EXPECT_EQ(env.ts, 77);
      EXPECT_LE(Encode(env)->size() + kChunkHeadroom, kMaxUDPDatagram);
      Result<ChunkBody> body = ParseChunkBody(env.body);
      EXPECT_EQ(body->mid, mid);
      EXPECT_EQ(body->i, static_cast<int64_t>(k));
      EXPECT_EQ(body->n, static_cast<int64_t>(got->size()));
    }
    EXPECT_EQ(Reassemble(*got), payload);
  }
}

// 1111 and 1200 bytes go out whole here although SplitLogical alone would cut them: the headroom
// applies to pieces, not to an envelope sent as it is.
TEST(DatagramsTest, OneDatagramUpTo1200Bytes) {
  for (size_t size : {100u, 1110u, 1111u, 1200u, 1201u, 5000u}) {
    Envelope env{6, "capability.result", "dev", "", 9, ""};
    // The body is empty at this point, so the length of its key, colon and quotes is added by
    // hand. The payload consists of plain letters that need no escaping, so each one adds exactly
    // one byte; the assertion on the text's size confirms the sum.
    const size_t overhead = Encode(env)->size() + std::string(R"(,"body":"")").size();
    env.body = "\"" + Payload(size - overhead) + "\"";
    const std::string text = *Encode(env);
    ASSERT_EQ(text.size(), size);
    Result<std::vector<std::string>> got = Datagrams(env);
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (size <= 1200) {
      ASSERT_EQ(got->size(), 1u) << size;
      EXPECT_EQ(got->front(), text);
      continue;
    }
    ASSERT_GT(got->size(), 1u) << size;
    std::vector<Envelope> pieces;
    for (const std::string& d : *got) {
      EXPECT_LE(d.size() + kChunkHeadroom, kMaxUDPDatagram);
      Result<Envelope> piece = Decode(d);
      ASSERT_TRUE(piece.ok());
      EXPECT_EQ(piece->type, "msg.chunk");
      EXPECT_EQ(piece->device_id, "dev");
      pieces.push_back(*piece);
    }
    EXPECT_EQ(Reassemble(pieces), text) << size;
  }
}

// 2097152 bytes fill 3495 pieces of 600, which is 2097000 bytes, and leave 152 for the last one.
// The 3496 pieces stay below the limit of 4096.
TEST(SplitLogicalTest, LargestPayload) {
  const std::string payload = Payload(2097152);
  Result<std::vector<Envelope>> got = SplitLogical(payload, 6, "", "", 0);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3496u);
  EXPECT_EQ(Base64Decode(ParseChunkBody(got->front().body)->data)->size(), 600u);
  EXPECT_EQ(Base64Decode(ParseChunkBody(got->back().body)->data)->size(), 152u);
  EXPECT_EQ(Reassemble(*got), payload);
}

// One case for each error, with the first two just outside the permitted sizes. The 1100-byte name
// together with the headroom leaves only 10 bytes, so no piece size can fit.
TEST(SplitLogicalTest, Errors) {
  struct Case {
    size_t payload;
    std::string device_name;
    std::string want;
  };
  const Case cases[] = {
      {0, "", "empty logical payload"},
      {2097153, "", "payload exceeds max reassembled size"},
      // 600-byte pieces do not fit beside this name, and 450-byte pieces would need
      // 4661 of them: refused without trying the smaller sizes.
      {2097152, std::string(300, 'n'), "too many chunks"},
      {5000, std::string(1100, 'n'), "unable to fit chunks under MaxUDPDatagram"},
  };
  for (const Case& c : cases) {
    Result<std::vector<Envelope>> got = SplitLogical(Payload(c.payload), 6, "d", c.device_name, 1);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ReassemblerTest, OutOfOrderAndDuplicates) {
  Result<std::vector<Envelope>> split = SplitLogical(Payload(5000), 6, "d", "", 1);
  ASSERT_TRUE(split.ok());
  std::vector<Envelope> pieces = *split;
  // A fixed seed gives the same order in each run with a given library.
  std::mt19937 rng(7);
  std::shuffle(pieces.begin(), pieces.end(), rng);
  pieces.insert(pieces.begin() + 1, pieces.front());  // a repeated piece changes nothing
  Reassembler r(std::make_shared<FakeClock>());
  std::string joined;
  for (size_t k = 0; k < pieces.size(); ++k) {
    Result<ChunkBody> body = ParseChunkBody(pieces[k].body);
    Result<std::string> got = r.Add(body->mid, body->i, body->n, body->data);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The repeated piece sits in second place, so the last one is still the piece that completes
    // the set, and each earlier call must return an empty text.
    if (k + 1 < pieces.size()) {
      EXPECT_TRUE(got->empty()) << "piece " << k;
    } else {
      joined = *got;
    }
  }
  EXPECT_EQ(joined, Payload(5000));
  EXPECT_EQ(r.OpenSets(), 0u);
  EXPECT_EQ(r.Buffered(), 0u);
}

// Each case breaks one limit by the smallest step where it can. 701 bytes encode to 936
// characters, the same as 700, so that piece passes the character limit and only the check after
// decoding refuses it.
TEST(ReassemblerTest, RefusesBadPieces) {
  const std::string ok_data = Base64Encode("abc");
  struct Case {
    std::string mid;
    int64_t i;
    int64_t n;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"", 0, 1, ok_data, "invalid chunk indices"},
      {std::string(129, 'm'), 0, 1, ok_data, "invalid chunk indices"},
      {"m", 0, 0, ok_data, "invalid chunk indices"},
      {"m", 0, 4097, ok_data, "invalid chunk indices"},
      {"m", -1, 2, ok_data, "invalid chunk indices"},
      {"m", 2, 2, ok_data, "invalid chunk indices"},
      {"m", 0, 1, std::string(937, 'A'), "chunk data too large"},
      {"m", 0, 1, "QQ", "chunk data: illegal base64 data at input byte 2"},
      {"m", 0, 1, "QQ=*", "chunk data: illegal base64 data at input byte 3"},
      {"m", 0, 1, "", "invalid chunk data size"},
      {"m", 0, 1, Base64Encode(Payload(701)), "invalid chunk data size"},
  };
  Reassembler r(std::make_shared<FakeClock>());
  for (const Case& c : cases) {
    Result<std::string> got = r.Add(c.mid, c.i, c.n, c.data);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Each refusal came before a set was created.
  EXPECT_EQ(r.OpenSets(), 0u);
  // The limits themselves are accepted.
  EXPECT_EQ(Base64Encode(Payload(700)).size(), 936u);
  // Index 4095 of 4096 is the last valid one; the empty result means stored but incomplete.
  EXPECT_EQ(*r.Add(std::string(128, 'm'), 4095, 4096, Base64Encode(Payload(700))), "");
  // A set of one piece is complete at once.
  EXPECT_EQ(*r.Add("one", 0, 1, Base64Encode("x")), "x");
}

// A piece that disagrees about n discards its own set and is not stored itself. The other message
// keeps its single piece, hence one set and 3 bytes.
TEST(ReassemblerTest, NMismatchDropsTheSet) {
  Reassembler r(std::make_shared<FakeClock>());
  const std::string d = Base64Encode("abc");
  ASSERT_TRUE(r.Add("m", 0, 3, d).ok());
  ASSERT_TRUE(r.Add("other", 0, 2, d).ok());
  Result<std::string> got = r.Add("m", 1, 4, d);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "chunk n mismatch");
  EXPECT_EQ(r.OpenSets(), 1u);
  EXPECT_EQ(r.Buffered(), 3u);
  // The old pieces are gone: a fresh set with n 3 needs all three again.
  EXPECT_EQ(*r.Add("m", 1, 3, d), "");
  EXPECT_EQ(*r.Add("m", 2, 3, d), "");
  // The pieces arrive as 1, 2, 0 and are joined by index, so the one sent last comes first.
  EXPECT_EQ(*r.Add("m", 0, 3, Base64Encode("xyz")), "xyzabcabc");
}

TEST(ReassemblerTest, EighthSetLimitAndExpiry) {
  auto clock = std::make_shared<FakeClock>();
  Reassembler r(clock);
  const std::string d = Base64Encode("abc");
  for (int k = 0; k < 8; ++k) ASSERT_TRUE(r.Add("m" + std::to_string(k), 0, 2, d).ok());
  // The limit concerns new ids only; the pieces for m0 and m1 below belong to open sets and are
  // let in.
  Result<std::string> ninth = r.Add("m8", 0, 2, d);
  ASSERT_FALSE(ninth.ok());
  EXPECT_EQ(ninth.error().message(), "too many pending chunk sets");

  // Completing one set makes room.
  EXPECT_EQ(*r.Add("m0", 1, 2, d), "abcabc");
  EXPECT_EQ(*r.Add("m8", 0, 2, d), "");
  // m1 to m8 are open now, so the table is full again.
  EXPECT_FALSE(r.Add("m9", 0, 2, d).ok());

  // At exactly 2 s the sets still live; a later piece of any message drops them.
  clock->Advance(1s);
  ASSERT_TRUE(r.Add("m1", 1, 3, d).error().Is("chunk n mismatch"));  // m1 dropped
  ASSERT_TRUE(r.Add("m1", 0, 2, d).ok());                            // m1 opened again at +1 s
  clock->Advance(1s);
  // At +2 s the first sets are exactly at their deadline, which still counts as alive, so there is
  // no room.
  EXPECT_FALSE(r.Add("m9", 0, 2, d).ok());
  EXPECT_EQ(r.OpenSets(), 8u);
  clock->Advance(1ns);
  // One nanosecond later m2 to m8, all opened at time zero, are dropped before the limit is
  // tested.
  EXPECT_EQ(*r.Add("m9", 0, 2, d), "");  // expiry noticed by this piece
  EXPECT_EQ(r.OpenSets(), 2u);           // m1 (opened at +1 s) and m9
  EXPECT_EQ(r.Buffered(), 6u);
}

// The first set's deadline is 2000 ms and its second piece comes at 2001 ms. That piece starts a
// new set instead of completing the old one, while "x", opened at 1500 ms, lives on.
TEST(ReassemblerTest, LatePieceOpensANewSet) {
  auto clock = std::make_shared<FakeClock>();
  Reassembler r(clock);
  ASSERT_TRUE(r.Add("m", 0, 2, Base64Encode("abc")).ok());
  clock->Advance(1500ms);
  ASSERT_TRUE(r.Add("x", 0, 2, Base64Encode("q")).ok());  // later pieces don't extend it
  clock->Advance(501ms);
  EXPECT_EQ(*r.Add("m", 1, 2, Base64Encode("def")), "");
  EXPECT_EQ(r.OpenSets(), 2u);
  // One byte of "q" and three of "def"; the old "abc" is no longer counted.
  EXPECT_EQ(r.Buffered(), 4u);
  EXPECT_EQ(*r.Add("m", 0, 2, Base64Encode("ABC")), "ABCdef");
}

TEST(ReassemblerTest, SizeAndBufferLimits) {
  Reassembler r(std::make_shared<FakeClock>());
  const std::string full = Base64Encode(Payload(700));
  // One set may hold 2 MiB; the piece that passes it drops the set.
  int64_t k = 0;
  Result<std::string> got = std::string();
  while (got.ok()) got = r.Add("big", k++, 4096, full);
  EXPECT_EQ(got.error().message(), "reassembled size exceeded");
  // 2995 pieces of 700 bytes make 2096500, still within 2 MiB, and the 2996th brings 2097200. The
  // counter includes that refused piece.
  EXPECT_EQ(k, 2097152 / 700 + 1);
  EXPECT_EQ(r.OpenSets(), 0u);
  EXPECT_EQ(r.Buffered(), 0u);

  // Across sets at most 8 MiB are buffered; the refused set keeps what it has.
  size_t set = 0;
  int64_t in_set = 0;
  // Fills the buffer until less than one full piece of room is left: 11983 pieces, or 8388100
  // bytes, which leaves 508.
  while (r.Buffered() + 700 <= kMaxBufferedBytes) {
    // Moves on to a new id after 2995 pieces, before the limit of a single set could drop it and
    // empty the buffer again.
    if (in_set == 2097152 / 700) {
      ++set;
      in_set = 0;
    }
    ASSERT_EQ(*r.Add("s" + std::to_string(set), in_set++, 4096, full), "");
  }
  size_t before = r.Buffered();
  size_t open = r.OpenSets();
  // This set has only a few pieces so far, so the refusal can come only from the limit across all
  // sets.
  got = r.Add("s" + std::to_string(set), in_set, 4096, full);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "chunk buffer exceeded");
  EXPECT_EQ(r.Buffered(), before);
  got = r.Add("fresh", 0, 2, full);
  EXPECT_EQ(got.error().message(), "chunk buffer exceeded");
  EXPECT_EQ(r.OpenSets(), open + 1);  // the new set stays open without a piece
  // A smaller piece that fits is still taken.
  size_t room = kMaxBufferedBytes - r.Buffered();
  ASSERT_GT(room, 0u);
  // The piece is cut to the room left, 508 bytes, and fills the buffer to its limit exactly. The
  // result is empty because piece 0 of this set was refused.
  EXPECT_EQ(*r.Add("fresh", 1, 2, Base64Encode(Payload(std::min<size_t>(room, 700)))), "");

  r.Clear();
  EXPECT_EQ(r.OpenSets(), 0u);
  EXPECT_EQ(r.Buffered(), 0u);
}

}  // namespace
}  // namespace padwire::protocol
