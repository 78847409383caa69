/*
 * Tests the demultiplexer over real loopback sockets, and address parsing, the lane queue and the
 * UDP socket on their own. One thread reads the demux's socket in order, so many tests send a
 * marker after the datagram of interest: once the marker arrives, the earlier datagram has been
 * handled and the drop counters can be compared. Blocking calls run in helper threads that are
 * joined before their results are read. The process-wide counters carry over from test to test, so
 * they are compared by difference.
 */
#include "firmware/transport/demux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "firmware/base/wait_until.h"

namespace padwire::transport {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;

// The span borrows the string's bytes. A temporary passed here lives until the end of the full
// expression, which covers the call that uses the span but not a span stored for later.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A parse failure marks the test as failed but returns an invalid address, so the caller goes on
// without dereferencing an error result.
UdpAddr Addr(const std::string& text) {
  auto a = UdpAddr::Parse(text);
  EXPECT_TRUE(a.ok()) << text;
  return a.ok() ? *a : UdpAddr();
}

// Port 0 lets the system choose a free port, so clients of one test get different addresses and
// parallel runs do not clash. LocalOf turns the chosen port back into an address.
std::shared_ptr<UdpSocket> Client(const std::string& local = "127.0.0.1:0") {
  auto s = UdpSocket::ListenOn(Addr(local));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : nullptr;
}

// Errors come back as text, so a failed comparison prints the reason. The 10 s deadline stays set
// on the lane afterwards and holds for later reads through any connection that shares it, until
// another deadline replaces it.
std::string ReadText(PacketConn& conn, UdpAddr* from = nullptr) {
  std::vector<uint8_t> buf(2048);
  conn.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto n = conn.ReadFrom(buf, from);
  if (!n.ok()) return "error: " + n.error().message();
  return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
}

// Here the time limit belongs to the single call, unlike in ReadText, where it is stored in the
// lane.
std::string ReadClient(UdpSocket& s, UdpAddr* from = nullptr) {
  std::vector<uint8_t> buf(2048);
  auto n = s.ReadFrom(buf, from, 10s);
  if (!n.ok()) return "error: " + n.error().message();
  return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
}

TEST(UdpAddrTest, ParseAndText) {
  struct Case {
    const char* in;
    const char* text;  // nullptr: invalid
    bool v4;
  };
  // The accepted cases fix the text form: an IPv4-mapped IPv6 address is printed and classed as
  // IPv4. The rejected ones cover a missing or empty port, 65536 as one past the largest port, a
  // host name, IPv6 without brackets and IPv4 inside them.
  const Case cases[] = {
      {"127.0.0.1:55555", "127.0.0.1:55555", true},
      {"[::1]:55555", "[::1]:55555", false},
      {"[::ffff:10.0.0.1]:9", "10.0.0.1:9", true},
      {"0.0.0.0:0", "0.0.0.0:0", true},
      {"", nullptr, false},
      {"127.0.0.1", nullptr, false},
      {"127.0.0.1:", nullptr, false},
      {"127.0.0.1:65536", nullptr, false},
      {"127.0.0.1:-1", nullptr, false},
      {"localhost:1", nullptr, false},
      {"::1:5", nullptr, false},
      {"[::1]5", nullptr, false},
      {"[::1]:", nullptr, false},
      {"[127.0.0.1]:5", nullptr, false},
  };
  for (const auto& c : cases) {
    auto a = UdpAddr::Parse(c.in);
    if (c.text == nullptr) {
      EXPECT_FALSE(a.ok()) << c.in;
      continue;
    }
    // An assertion, not an expectation, because the next lines dereference the result.
    ASSERT_TRUE(a.ok()) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->ToString(), c.text);
    EXPECT_EQ(a->is_v4(), c.v4) << c.in;
  }
  EXPECT_EQ(UdpAddr().ToString(), "");
  EXPECT_FALSE(UdpAddr().valid());
}

TEST(UdpAddrTest, MappedAddressesAreKeptAsIpv4) {
  sockaddr_in6 in6{};
  // The IPv4 address is written into an IPv6 socket address and read back. A dual-stack socket
  // reports IPv4 senders in this mapped form, and they must equal the address parsed from plain
  // IPv4 text, or a lane lookup would miss them.
  Addr("192.168.1.7:4000").ToSockaddrV6(&in6);
  auto back = UdpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof(in6));
  EXPECT_TRUE(back.is_v4());
  EXPECT_EQ(back.ToString(), "192.168.1.7:4000");
  EXPECT_EQ(back.port(), 4000);
  EXPECT_EQ(back, Addr("192.168.1.7:4000"));
}

// Lanes are looked up by Key, replies and logs use the text: the two must agree on which
// addresses are the same peer.
TEST(UdpAddrTest, KeyIsEqualExactlyWhenTextIs) {
  // The fourth entry is the first in mapped form, so two different spellings name one peer. The
  // others vary the port, the host or, for the fe80 entries, just the scope.
  const char* addrs[] = {"127.0.0.1:5",        "127.0.0.1:6",  "127.0.0.2:5",
                         "[::ffff:127.0.0.1]:5", "[::1]:5",      "[::1]:6",
                         "[fe80::1%1]:5",      "[fe80::1%2]:5", "[fe80::1]:5"};
  for (const char* a : addrs) {
    // All 81 ordered pairs are compared, including every address with itself, so both the equal
    // and the unequal outcome are exercised.
    for (const char* b : addrs) {
      UdpAddr x = Addr(a), y = Addr(b);
      EXPECT_EQ(x.Key() == y.Key(), x.ToString() == y.ToString()) << a << " vs " << b;
      EXPECT_EQ(x == y, x.ToString() == y.ToString()) << a << " vs " << b;
    }
  }
  EXPECT_EQ(UdpAddr().Key(), "");
}

class DemuxTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(kPlainOfferWait); }
  // A demux (on a new socket) whose plaintext datagrams wait `plain_offer_wait` for room.
  void Open(std::chrono::milliseconds plain_offer_wait) {
    if (demux_) demux_->Close();
    auto s = UdpSocket::Listen(0);
    ASSERT_TRUE(s.ok()) << s.error().message();
    sock_ = *s;
    demux_ = Demux::New(sock_, plain_offer_wait);
    // Rebuilt on each Open, because the new socket gets another port and Send would otherwise go
    // to the old one.
    server_v4_ = Addr("127.0.0.1:" + std::to_string(sock_->LocalPort()));
  }
  void TearDown() override {
    if (demux_) demux_->Close();
  }

  void Send(UdpSocket& from, const std::string& text) {
    auto n = from.WriteTo(Bytes(text), server_v4_);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }

  std::string NextPlain(UdpAddr* from = nullptr) {
    // ReadPlain has no deadline: waiting for a datagram that was dropped blocks the test until the
    // demux is closed.
    auto d = demux_->ReadPlain();
    if (!d.ok()) return "error: " + d.error().message();
    if (from != nullptr) *from = d->addr;
    return std::string(d->data.begin(), d->data.end());
  }

  // The address under which the demux sees a client bound to 127.0.0.1. It must match the sender
  // address of the client's datagrams, because the lane is found by its key.
  static UdpAddr LocalOf(const UdpSocket& s) {
    return Addr("127.0.0.1:" + std::to_string(s.LocalPort()));
  }

  std::shared_ptr<UdpSocket> sock_;
  std::shared_ptr<Demux> demux_;
  UdpAddr server_v4_;
};

TEST_F(DemuxTest, DualStackSendersAndReplies) {
  auto c4 = Client("127.0.0.1:0");
  Send(*c4, "{\"v\":6}");
  UdpAddr from;
  EXPECT_EQ(NextPlain(&from), "{\"v\":6}");
  // The sender must come out in plain IPv4 form although the same socket also receives IPv6.
  EXPECT_EQ(from.ToString(), "127.0.0.1:" + std::to_string(c4->LocalPort()));
  ASSERT_TRUE(demux_->WriteTo(Bytes("{\"pong\":1}"), from).ok());
  EXPECT_EQ(ReadClient(*c4), "{\"pong\":1}");

  auto c6 = UdpSocket::ListenOn(Addr("[::1]:0"));
  // The IPv4 half has already been checked at this point, so a machine without IPv6 loses just the
  // second half.
  if (!c6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << c6.error().message();
  auto server_v6 = Addr("[::1]:" + std::to_string(sock_->LocalPort()));
  ASSERT_TRUE((*c6)->WriteTo(Bytes("{6}"), server_v6).ok());
  EXPECT_EQ(NextPlain(&from), "{6}");
  EXPECT_EQ(from.ToString(), "[::1]:" + std::to_string((*c6)->LocalPort()));
  ASSERT_TRUE(demux_->WriteTo(Bytes("back6"), from).ok());
  EXPECT_EQ(ReadClient(**c6), "back6");
}

TEST_F(DemuxTest, BraceIsPlaintextEvenFromALanePeer) {
  auto phone = Client();
  // The lane is open before anything is sent, so the first byte alone decides where the two
  // datagrams go.
  auto conn = demux_->PeerConn(LocalOf(*phone));
  ASSERT_NE(conn, nullptr);
  Send(*phone, "{\"type\":\"ping\"}");
  Send(*phone, "\x16\xfe\xfd record");
  EXPECT_EQ(NextPlain(), "{\"type\":\"ping\"}");
  UdpAddr from;
  EXPECT_EQ(ReadText(*conn, &from), "\x16\xfe\xfd record");
  EXPECT_EQ(from, LocalOf(*phone));
}

TEST_F(DemuxTest, RecordsWithoutAnOpenLaneAreDropped) {
  auto stranger = Client();
  auto phone = Client();
  Send(*stranger, "\x17 stray");
  Send(*stranger, "{marker1}");
  EXPECT_EQ(NextPlain(), "{marker1}");  // the reader handled the stray record first
  // The stray record begins with 0x17 and its sender has no lane, so it counts as no_lane; the
  // marker is plaintext and does not.
  EXPECT_EQ(demux_->Drops().no_lane, 1u);

  auto conn = demux_->PeerConn(LocalOf(*phone));
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Close().ok());
  // Closing the connection also takes its lane out of the map, so the phone's next record is
  // treated like a stranger's.
  EXPECT_EQ(demux_->LaneCount(), 0u);
  Send(*phone, "\x17 late");
  Send(*phone, "{marker2}");
  EXPECT_EQ(NextPlain(), "{marker2}");
  EXPECT_EQ(demux_->Drops().no_lane, 2u);
  std::vector<uint8_t> buf(64);
  // The connection still owns the closed lane, so the read reports the closure instead of waiting.
  auto r = conn->ReadFrom(buf, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsClosed(r.error()));
}

TEST_F(DemuxTest, AtMostTwoLanesAndSameAddressSharesItsLane) {
  auto a = Client();
  auto b = Client();
  auto c = Client();
  auto conn_a = demux_->PeerConn(LocalOf(*a));
  auto conn_b = demux_->PeerConn(LocalOf(*b));
  ASSERT_NE(conn_a, nullptr);
  ASSERT_NE(conn_b, nullptr);
  // Two lanes are live, so a third address is refused. The invalid address after it is refused
  // before the limit is looked at.
  EXPECT_EQ(demux_->PeerConn(LocalOf(*c)), nullptr);
  EXPECT_EQ(demux_->PeerConn(UdpAddr()), nullptr);

  // Works at the limit because the existing lane is looked up before the lanes are counted: a new
  // connection object, but no new lane.
  auto again_a = demux_->PeerConn(LocalOf(*a));
  ASSERT_NE(again_a, nullptr);
  EXPECT_NE(again_a, conn_a);
  EXPECT_EQ(demux_->LaneCount(), 2u);
  Send(*a, "\x16 one");
  EXPECT_EQ(ReadText(*again_a), "\x16 one");  // the same lane feeds both connections
  Send(*b, "\x16 two");
  EXPECT_EQ(ReadText(*conn_b), "\x16 two");

  ASSERT_TRUE(conn_b->Close().ok());
  // Closing conn_b left one lane in the map, below the limit of two.
  EXPECT_NE(demux_->PeerConn(LocalOf(*c)), nullptr);  // room again
}

TEST_F(DemuxTest, RehandshakeClosesTheOldConnectionBeforeOpeningTheNew) {
  auto phone = Client();
  auto old_conn = demux_->PeerConn(LocalOf(*phone));
  ASSERT_NE(old_conn, nullptr);
  // This removes the old lane, so the next PeerConn creates a fresh one instead of sharing a lane
  // that is about to close.
  old_conn->Close();
  auto new_conn = demux_->PeerConn(LocalOf(*phone));
  ASSERT_NE(new_conn, nullptr);
  Send(*phone, "\x16 hello again");
  EXPECT_EQ(ReadText(*new_conn), "\x16 hello again");
  // The map now holds another lane under the same key, and DropLane removes an entry just when the
  // pointer matches.
  old_conn->Close();  // closing the old one again must not touch the new lane
  Send(*phone, "\x16 still here");
  EXPECT_EQ(ReadText(*new_conn), "\x16 still here");

  // The other order shares the live lane, so closing the old connection ends the new.
  auto shared = demux_->PeerConn(LocalOf(*phone));
  new_conn->Close();
  std::vector<uint8_t> buf(16);
  auto r = shared->ReadFrom(buf, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsClosed(r.error()));
}

TEST_F(DemuxTest, FullPlainQueueDropsTheNextDatagram) {
  const DemuxDrops process_before = ProcessDrops();
  auto c = Client();
  // Nobody reads, so {0} to {63} fill the 64 places and {64} is dropped after waiting 50 ms in
  // vain.
  for (int i = 0; i < 65; ++i) Send(*c, "{" + std::to_string(i) + "}");
  // Reading must not start before the drop is counted: a place freed during the 50 ms would let
  // {64} into the queue.
  ASSERT_TRUE(WaitUntil([&] { return demux_->Drops().plain_full == 1; }));
  // The queue keeps its order and loses the newest datagram, not the oldest.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(NextPlain(), "{" + std::to_string(i) + "}");
  Send(*c, "{after}");
  EXPECT_EQ(NextPlain(), "{after}");
  EXPECT_EQ(demux_->Drops().plain_full, 1u);
  EXPECT_EQ(ProcessDrops().plain_full, process_before.plain_full + 1) << "process total";
}

// A stranger's plaintext flood must not hold the reader while a phone's channel is
// open. Here a plaintext datagram would wait an hour for room, so a single wait would
// keep the phone's next record from its lane past every bound. The flood goes in
// bursts, each followed by a phone record that shows the reader got through it, so that
// the kernel's socket buffer never overflows on a slow machine and the count is exact.
TEST_F(DemuxTest, FullPlainQueueNeverStallsAnOpenLane) {
  // The demux from SetUp is closed and replaced, since the wait is fixed at construction.
  Open(std::chrono::hours(1));
  auto phone = Client();
  auto conn = demux_->PeerConn(LocalOf(*phone));
  ASSERT_NE(conn, nullptr);
  auto stranger = Client();
  // 64 datagrams fill the queue and the other 150 must each be dropped at once.
  constexpr int kFlood = 64 + 150;
  constexpr int kBurst = 16;
  for (int sent = 0; sent < kFlood;) {
    // 214 datagrams make 13 bursts of 16 and a last one of 6; std::min keeps that one from running
    // past the total.
    for (int end = std::min(sent + kBurst, kFlood); sent < end; ++sent) {
      Send(*stranger, "{" + std::to_string(sent) + "}");
    }
    const std::string marker = "record " + std::to_string(sent);
    Send(*phone, marker);
    // Getting the marker within the 10 s of ReadText proves that the reader handled the whole
    // burst before it. Reading it right away also keeps the lane from filling up.
    ASSERT_EQ(ReadText(*conn), marker);
  }
  EXPECT_EQ(demux_->Drops().plain_full, 150u);
  EXPECT_EQ(NextPlain(), "{0}");
}

TEST_F(DemuxTest, FullLaneDropsTheNextRecord) {
  const DemuxDrops process_before = ProcessDrops();
  auto phone = Client();
  auto conn = demux_->PeerConn(LocalOf(*phone));
  ASSERT_NE(conn, nullptr);
  // No direct receiver is set and nobody reads yet, so r0 to r63 fill the lane and r64 is dropped.
  for (int i = 0; i < 65; ++i) Send(*phone, "r" + std::to_string(i));
  ASSERT_TRUE(WaitUntil([&] { return demux_->Drops().lane_full == 1; }));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(ReadText(*conn), "r" + std::to_string(i));
  EXPECT_EQ(ProcessDrops().lane_full, process_before.lane_full + 1) << "process total";
  // A full lane is still an open lane, so the loss must not show up as no_lane.
  EXPECT_EQ(ProcessDrops().no_lane, process_before.no_lane);
  // A deadline in the past makes the read return at once. The timeout shows that the lane is
  // empty, so r64 was not queued after all.
  conn->SetReadDeadline(std::chrono::steady_clock::now() - 1ms);
  std::vector<uint8_t> buf(16);
  auto r = conn->ReadFrom(buf, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTimeout(r.error()));
  EXPECT_EQ(r.error().message(), "i/o timeout");
}

TEST_F(DemuxTest, DeadlinesWakeReadersAndStopWriters) {
  auto phone = Client();
  auto conn = demux_->PeerConn(LocalOf(*phone));
  ASSERT_NE(conn, nullptr);

  // Starts as an error with its own text, so a read that never stored its result fails the timeout
  // check below.
  Result<size_t> blocked = Error("not returned");
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(16);
    blocked = conn->ReadFrom(buf, nullptr);
    done = true;
  });
  std::this_thread::sleep_for(20ms);  // lets the reader block; the result holds either way
  EXPECT_FALSE(done.load());
  // The read began without a deadline; setting one that has already passed must wake it.
  conn->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  reader.join();
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(IsTimeout(blocked.error()));

  // A deadline in the future expires on its own.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  std::vector<uint8_t> buf(16);
  auto r = conn->ReadFrom(buf, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTimeout(r.error()));

  // SetDeadline covers writes too; clearing it lets both through again.
  conn->SetDeadline(std::chrono::steady_clock::now() - 1ms);
  // The write deadline is checked before the socket is used, so x is not sent.
  auto w = conn->WriteTo(Bytes("x"), nullptr);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(IsTimeout(w.error()));
  // A default time_point clears both deadlines.
  conn->SetDeadline({});
  ASSERT_TRUE(conn->WriteTo(Bytes("y"), nullptr).ok());
  // The first thing the phone receives is y, which confirms that x did not leave.
  EXPECT_EQ(ReadClient(*phone), "y");
}

TEST_F(DemuxTest, WriteToWithoutAnAddressGoesToThePeer) {
  auto phone = Client();
  auto other = Client();
  auto conn = demux_->PeerConn(LocalOf(*phone));
  ASSERT_NE(conn, nullptr);
  // Non-null but invalid: it must fall back to the peer's address just as a null pointer does.
  UdpAddr invalid;
  ASSERT_TRUE(conn->WriteTo(Bytes("to-peer-1"), nullptr).ok());
  ASSERT_TRUE(conn->WriteTo(Bytes("to-peer-2"), &invalid).ok());
  UdpAddr other_addr = LocalOf(*other);
  // A valid address overrides the peer, although the connection was made for the phone.
  ASSERT_TRUE(conn->WriteTo(Bytes("to-other"), &other_addr).ok());
  UdpAddr from;
  EXPECT_EQ(ReadClient(*phone, &from), "to-peer-1");
  // Replies leave from the demux's own port, because the connection writes through the shared
  // socket.
  EXPECT_EQ(from.port(), sock_->LocalPort());
  EXPECT_EQ(ReadClient(*phone), "to-peer-2");
  EXPECT_EQ(ReadClient(*other), "to-other");
}

TEST_F(DemuxTest, LongRecordIsCutAndEmptyDatagramIgnored) {
  auto phone = Client();
  auto conn = demux_->PeerConn(LocalOf(*phone));
  ASSERT_NE(conn, nullptr);
  Send(*phone, std::string(100, 'x'));
  Send(*phone, "\x16 next");
  std::vector<uint8_t> small(10);
  // The 100-byte record is cut to the 10 bytes that fit, and the read succeeds with 10, not with
  // an error.
  auto n = conn->ReadFrom(small, nullptr);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(ReadText(*conn), "\x16 next");  // the rest of the long one is gone

  // An empty datagram has no first byte to sort by, so the reader skips it before any counter. The
  // marker behind it shows that it has been passed.
  Send(*phone, "");
  Send(*phone, "{after-empty}");
  EXPECT_EQ(NextPlain(), "{after-empty}");
  EXPECT_EQ(demux_->Drops().no_lane, 0u);
}

TEST_F(DemuxTest, CloseIsIdempotentAndReleasesEverything) {
  auto phone = Client();
  auto conn = demux_->PeerConn(LocalOf(*phone));
  ASSERT_NE(conn, nullptr);
  Result<Datagram> plain = Error("not returned");
  Result<size_t> lane_read = Error("not returned");
  std::thread plain_reader([&] { plain = demux_->ReadPlain(); });
  std::thread lane_reader([&] {
    std::vector<uint8_t> buf(16);
    lane_read = conn->ReadFrom(buf, nullptr);
  });
  // Usually lets both readers block first. If one comes late it gets the same result, since the
  // closed state stays set.
  std::this_thread::sleep_for(20ms);

  EXPECT_TRUE(demux_->Close().ok());
  EXPECT_TRUE(demux_->Close().ok());
  // Joining first makes the results written by the two threads visible here without a lock.
  plain_reader.join();
  lane_reader.join();
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "demux closed");
  ASSERT_FALSE(lane_read.ok());
  EXPECT_TRUE(IsClosed(lane_read.error()));

  EXPECT_EQ(demux_->ReadPlain().error().message(), "demux closed");
  EXPECT_EQ(demux_->PeerConn(LocalOf(*phone)), nullptr);
  EXPECT_TRUE(sock_->Closed());
  // Writes go straight to the socket, so they fail because the socket is closed, not because the
  // demux checks its own state.
  EXPECT_FALSE(demux_->WriteTo(Bytes("{x}"), LocalOf(*phone)).ok());
  // The lane is already closed and gone from the map; closing the connection once more is still no
  // error.
  EXPECT_TRUE(conn->Close().ok());
  // The port is free again for the next start of the service.
  auto again = UdpSocket::Listen(sock_->LocalPort());
  // sock_ still holds the old socket object, so the port was released by Close and not by its
  // destruction.
  EXPECT_TRUE(again.ok()) << again.error().message();
}

// A lane with one reader thread that records what Read gives it.
class LaneQueueTest : public ::testing::Test {
 protected:
  // The thread id is kept so that a test can tell whether the receiver ran in the thread that
  // called Offer.
  struct Received {
    std::thread::id thread;
    std::string data;
  };

  void TearDown() override {
    // Closing first ends a read that is still waiting; otherwise the join would hang. A
    // std::thread destroyed while joinable would end the whole process.
    lane_.Close();
    if (reader_.joinable()) reader_.join();
  }

  // Starts a reader that waits for one datagram (or wake-up, or error) without deadline;
  // `idle`: nothing is queued, so it must come to wait.
  void StartReader(bool idle = true) {
    reader_ = std::thread([this] {
      std::vector<uint8_t> buf(64);
      // Starts as a valid address, so a test can see that a mere wake-up replaces it with an
      // invalid one.
      UdpAddr from = Addr("127.0.0.1:1");
      auto n = lane_.Read(buf, &from);
      // Locked after Read has returned. Held across the wait, mu_ would block the direct receiver,
      // which locks it during Offer.
      std::lock_guard lock(mu_);
      read_result_ = n.ok() ? std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n))
                            : "error: " + n.error().message();
      read_from_ = from;
      read_done_ = true;
    });
    if (idle) {
      // Without this wait, an Offer made right after the thread starts could find no idle reader
      // and be queued instead of going to the direct receiver.
      ASSERT_TRUE(WaitUntil([&] { return lane_.IdleReaders() == 1; }));
    }
  }

  // A receiver that keeps what it gets and answers `wake`.
  void Receive(bool wake) {
    lane_.SetDirectReceiver([this, wake](std::span<const uint8_t> data, const UdpAddr&) {
      // The receiver runs inside Offer on the caller's thread, so a test that held mu_ while
      // offering would deadlock on itself.
      std::lock_guard lock(mu_);
      direct_.push_back({std::this_thread::get_id(), std::string(data.begin(), data.end())});
      return wake;
    });
  }

  // Room for two datagrams, so the third one queued already shows the bound.
  LaneQueue lane_{2};
  std::thread reader_;
  std::mutex mu_;
  std::vector<Received> direct_;  // under mu_
  std::string read_result_;       // under mu_
  UdpAddr read_from_;             // under mu_
  bool read_done_ = false;        // under mu_
};

TEST_F(LaneQueueTest, IdleReaderIsNotWokenForWhatTheDirectReceiverTakes) {
  Receive(/*wake=*/false);
  StartReader();
  // kQueued here means accepted: the receiver took the datagram and it did not enter the queue.
  EXPECT_EQ(lane_.Offer(Bytes("r1"), Addr("127.0.0.1:9")), LaneQueue::Offered::kQueued);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(direct_.size(), 1u);
    EXPECT_EQ(direct_[0].data, "r1");
    EXPECT_EQ(direct_[0].thread, std::this_thread::get_id()) << "on the delivering thread";
    EXPECT_FALSE(read_done_);
  }
  EXPECT_EQ(lane_.IdleReaders(), 1) << "the reader still sleeps";
  // The reader is still waiting, so Close gives it the closed error. Had r1 been queued as well,
  // the reader would have returned its text.
  lane_.Close();
  reader_.join();
  EXPECT_EQ(read_result_, "error: use of closed network connection") << "nothing was queued";
}

TEST_F(LaneQueueTest, WakeUpGivesTheReaderZeroBytesAndTheBusyReaderGetsTheQueue) {
  Receive(/*wake=*/true);
  StartReader();
  ASSERT_EQ(lane_.Offer(Bytes("r1"), Addr("127.0.0.1:9")), LaneQueue::Offered::kQueued);
  // Returns because the receiver answered true, which wakes the reader although nothing is queued
  // for it.
  reader_.join();
  // A wake-up is a successful read of zero bytes, not an error, so the stored text is empty.
  EXPECT_EQ(read_result_, "");
  EXPECT_FALSE(read_from_.valid());
  // Until the reader comes back to wait, nothing more goes around the queue.
  EXPECT_EQ(lane_.Offer(Bytes("r2"), Addr("127.0.0.1:9")), LaneQueue::Offered::kQueued);
  // r2 and r3 fill the two places, so r4 is refused even though a direct receiver is set.
  EXPECT_EQ(lane_.Offer(Bytes("r3"), Addr("127.0.0.1:9")), LaneQueue::Offered::kQueued);
  EXPECT_EQ(lane_.Offer(Bytes("r4"), Addr("127.0.0.1:9")), LaneQueue::Offered::kFull)
      << "the queue keeps its bound";
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(direct_.size(), 1u);
    EXPECT_EQ(direct_[0].data, "r1");
  }
  std::vector<uint8_t> buf(8);
  for (const char* want : {"r2", "r3"}) {
    // r2 and r3 come out in order, and the refused r4 left no trace between them.
    auto n = lane_.Read(buf, nullptr);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), want);
  }
}

TEST_F(LaneQueueTest, ReaderBackFromItsDeadlineStillCountsAsIdle) {
  Receive(/*wake=*/false);
  // With a past deadline the read returns at once, so this test needs no second thread.
  lane_.SetReadDeadline(std::chrono::steady_clock::now() - 1ms);
  std::vector<uint8_t> buf(8);
  auto r = lane_.Read(buf, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTimeout(r.error()));
  EXPECT_EQ(lane_.Offer(Bytes("r1"), Addr("127.0.0.1:9")), LaneQueue::Offered::kQueued);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(direct_.size(), 1u) << "between two reads the reader is on its way back";
  }
  // A reader that comes back to find a datagram queued is busy with it: no wait to count.
  lane_.SetDirectReceiver(nullptr);
  // With the receiver removed, r2 must go into the queue although the reader counts as idle.
  EXPECT_EQ(lane_.Offer(Bytes("r2"), Addr("127.0.0.1:9")), LaneQueue::Offered::kQueued);
  Receive(/*wake=*/false);
  lane_.SetReadDeadline({});
  // Finds r2 and returns without waiting, which ends the idle state left by the timed-out read.
  ASSERT_TRUE(lane_.Read(buf, nullptr).ok());
  EXPECT_EQ(lane_.Offer(Bytes("r3"), Addr("127.0.0.1:9")), LaneQueue::Offered::kQueued);
  std::lock_guard lock(mu_);
  // r3 went to the queue, so r1 is still the one datagram the receiver was given.
  EXPECT_EQ(direct_.size(), 1u);
}

TEST_F(LaneQueueTest, WithoutAnIdleReaderDatagramsQueue) {
  Receive(/*wake=*/false);
  // No reader has come to wait yet, so the datagram is queued despite the direct receiver.
  EXPECT_EQ(lane_.Offer(Bytes("r1"), Addr("127.0.0.1:9")), LaneQueue::Offered::kQueued);
  // r1 is already there and the reader may finish at once, so waiting for it to become idle could
  // fail.
  StartReader(/*idle=*/false);
  reader_.join();
  EXPECT_EQ(read_result_, "r1");
  EXPECT_EQ(read_from_, Addr("127.0.0.1:9"));
  lane_.Close();
  // After Close the offer is refused as closed, and the direct receiver is not called either.
  EXPECT_EQ(lane_.Offer(Bytes("r2"), Addr("127.0.0.1:9")), LaneQueue::Offered::kClosed);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(direct_.empty());
}

TEST(UdpSocketTest, ListenClashAndClose) {
  auto first = UdpSocket::Listen(0);
  ASSERT_TRUE(first.ok());
  // The first socket still holds the port, so a second one on it must fail rather than share the
  // traffic.
  auto clash = UdpSocket::Listen((*first)->LocalPort());
  ASSERT_FALSE(clash.ok());
  // rfind with position 0 tests for a prefix; the system's own wording after it may differ.
  EXPECT_EQ(clash.error().message().rfind("listen udp :" + std::to_string((*first)->LocalPort()), 0),
            0u)
      << clash.error().message();
  EXPECT_TRUE((*first)->Close().ok());
  EXPECT_TRUE((*first)->Close().ok());
  std::vector<uint8_t> buf(4);
  // The closure must be reported, not a timeout after the 10 ms.
  auto r = (*first)->ReadFrom(buf, nullptr, 10ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsClosed(r.error()));
}

TEST(UdpSocketTest, CloseEndsAReadThatWaitsAndTimeOutsEndReads) {
  auto sock = UdpSocket::Listen(0);
  ASSERT_TRUE(sock.ok());
  std::vector<uint8_t> buf(4);
  auto quiet = (*sock)->ReadFrom(buf, nullptr, 20ms);
  ASSERT_FALSE(quiet.ok());
  EXPECT_TRUE(IsTimeout(quiet.error()));

  Result<size_t> blocked = Error("not read");
  // 120 s is far longer than the test should run, so a prompt end can come just from Close. buf is
  // not touched here until the join.
  std::thread reader([&] { blocked = (*sock)->ReadFrom(buf, nullptr, 120s); });
  std::this_thread::sleep_for(50ms);  // usually inside recvfrom by now; either way it ends
  (*sock)->Close();
  reader.join();
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(IsClosed(blocked.error())) << blocked.error().message();
}

}  // namespace
}  // namespace padwire::transport
