#include "firmware/dtlsidentity/dtlsidentity.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "firmware/base/atomic_file.h"
#include "firmware/base/test_process_home.h"
#include "firmware/base/wait_until.h"
#include "firmware/dtlsidentity/conn_internal.h"
#include "firmware/dtlsidentity/dtls_client.h"
#include "firmware/transport/demux.h"

namespace padwire::dtlsidentity {
namespace {

using namespace std::chrono_literals;
using transport::PacketConn;

// One end of an in-memory datagram link; what one end writes, the other reads.
class MemConn : public PacketConn {
 public:
  struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> q;
    bool closed = false;
  };
  MemConn(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(in), out_(out) {}

  static std::pair<std::shared_ptr<MemConn>, std::shared_ptr<MemConn>> Pair() {
    auto a = std::make_shared<Pipe>(), b = std::make_shared<Pipe>();
    return {std::make_shared<MemConn>(a, b), std::make_shared<MemConn>(b, a)};
  }

  Result<size_t> ReadFrom(std::span<uint8_t> buf, transport::UdpAddr* from) override {
    std::unique_lock lock(in_->mu);
    auto ready = [&] { return in_->closed || !in_->q.empty(); };
    if (read_deadline_ == time_point{}) {
      in_->cv.wait(lock, ready);
    } else if (!in_->cv.wait_until(lock, read_deadline_, ready)) {
      return Error(transport::kTimeoutText);
    }
    if (in_->closed) return Error(transport::kClosedText);
    std::vector<uint8_t> d = std::move(in_->q.front());
    in_->q.pop_front();
    size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    if (from != nullptr) {
      uint16_t port = reads_++ == 0 && first_port != 0 ? first_port.load() : sender_port.load();
      if (port != 0) *from = *transport::UdpAddr::Parse("127.0.0.1:" + std::to_string(port));
    }
    return n;
  }
  Result<size_t> WriteTo(std::span<const uint8_t> data, const transport::UdpAddr*) override {
    max_written.store(std::max(max_written.load(), data.size()));
    // A handshake record (22) whose first message is a ServerHello (2) or a
    // HelloVerifyRequest (3).
    if (data.size() > 13 && data[0] == 22 && data[13] == 2) ++server_hellos;
    if (data.size() > 13 && data[0] == 22 && data[13] == 3) ++hello_verify_requests;
    if (drop_writes) return data.size();
    std::lock_guard lock(out_->mu);
    out_->q.emplace_back(data.begin(), data.end());
    out_->cv.notify_all();
    return data.size();
  }
  Error Close() override {
    std::lock_guard lock(in_->mu);
    in_->closed = true;
    in_->cv.notify_all();
    return Error();
  }
  Error SetDeadline(time_point t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(time_point t) override {
    std::lock_guard lock(in_->mu);
    read_deadline_ = t;
    return Error();
  }
  Error SetWriteDeadline(time_point) override { return Error(); }

  std::atomic<bool> drop_writes{false};
  std::atomic<size_t> max_written{0};
  std::atomic<int> hello_verify_requests{0};
  std::atomic<int> server_hellos{0};
  // The sender reported for the first datagram read (when not 0) and for the others (0:
  // none reported).
  std::atomic<uint16_t> first_port{0};
  std::atomic<uint16_t> sender_port{0};

 private:
  int reads_ = 0;  // under in_->mu
  std::shared_ptr<Pipe> in_, out_;
  time_point read_deadline_{};
};

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = padwire::testing::MakeTempFolder("dtlsidentity_test.");
    ASSERT_FALSE(root_.empty());
    dir_ = root_ + "/dtls";
  }
  void TearDown() override {
    padwire::testing::SetRenameHook(nullptr);
    std::filesystem::remove_all(root_);
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  std::string root_, dir_;
};

using IdentityTest = TempDir;

TEST_F(IdentityTest, NewCertificateHasTheHostFields) {
  Result<Identity> id = LoadOrCreate(dir_);
  ASSERT_TRUE(id.ok()) << id.error().message();
  X509* x = id->cert.cert.get();

  EXPECT_EQ(id->fingerprint.size(), 64u);
  EXPECT_EQ(id->fingerprint, FingerprintDER(id->cert.der));
  EXPECT_EQ(id->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

  char cn[64] = {0}, org[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_organizationName, org, sizeof org);
  EXPECT_STREQ(cn, "Tellivo Host");
  EXPECT_STREQ(org, "Tellivo");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_verify(x, id->cert.key.get()), 1) << "self-signed";
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);

  char group[32] = {0};
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(id->cert.key.get(), "group", group, sizeof group, &len);
  EXPECT_STREQ(group, "prime256v1");

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 62);
  BN_free(serial);

  int day = 0, sec = 0;
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(day, 3650);
  EXPECT_EQ(sec, 3600);
  time_t now = time(nullptr);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(x), &now), -1);

  EXPECT_EQ(X509_get_key_usage(x), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x), uint32_t(XKU_SSL_SERVER));

  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(dir_ + "/host.crt"), 0600u);
  EXPECT_EQ(Mode(dir_ + "/host.key"), 0600u);
  Result<std::string> key_pem = ReadFile(dir_ + "/host.key");
  ASSERT_TRUE(key_pem.ok());
  EXPECT_EQ(key_pem->rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  Result<std::string> crt_pem = ReadFile(dir_ + "/host.crt");
  EXPECT_EQ(crt_pem->rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
}

TEST_F(IdentityTest, ReloadKeepsFingerprintAndNarrowsModes) {
  Result<Identity> first = LoadOrCreate(dir_);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(::chmod((dir_ + "/host.key").c_str(), 0644), 0);
  Result<Identity> second = LoadOrCreate(dir_);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(Mode(dir_ + "/host.key"), 0600u);
}

TEST_F(IdentityTest, MissingKeyMakesANewPair) {
  Result<Identity> first = LoadOrCreate(dir_);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(::unlink((dir_ + "/host.key").c_str()), 0);
  Result<Identity> second = LoadOrCreate(dir_);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->fingerprint, first->fingerprint);
  Result<Identity> third = LoadOrCreate(dir_);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->fingerprint, second->fingerprint) << "both files were rewritten";
}

TEST_F(IdentityTest, BrokenOrMismatchedFilesFailInsteadOfReplacing) {
  ASSERT_TRUE(LoadOrCreate(dir_).ok());
  const std::string other = root_ + "/other";
  ASSERT_TRUE(LoadOrCreate(other).ok());
  Result<std::string> good_key = ReadFile(dir_ + "/host.key");

  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"key of another pair",
       [&] { ASSERT_FALSE(WriteFileAtomic(dir_ + "/host.key", *ReadFile(other + "/host.key"))); }},
      {"garbage certificate", [&] { ASSERT_FALSE(WriteFileAtomic(dir_ + "/host.crt", "junk")); }},
      {"unreadable key (a folder)",
       [&] {
         ::unlink((dir_ + "/host.key").c_str());
         ::mkdir((dir_ + "/host.key").c_str(), 0700);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(LoadOrCreate(dir_).ok());
    Result<std::string> before = ReadFile(dir_ + "/host.crt");
    c.damage();
    Result<std::string> crt_damaged = ReadFile(dir_ + "/host.crt");
    EXPECT_FALSE(LoadOrCreate(dir_).ok());
    EXPECT_EQ(*ReadFile(dir_ + "/host.crt"), *crt_damaged) << "no silent new identity";
  }
}

TEST_F(IdentityTest, FailedRenameLeavesNoIdentity) {
  padwire::testing::SetRenameHook([](const char*, const char*) {
    errno = EIO;
    return -1;
  });
  EXPECT_FALSE(LoadOrCreate(dir_).ok());
  padwire::testing::SetRenameHook(nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/host.crt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/host.crt.tmp"));
}

// A crash after the new certificate replaced the old one but before the new key did
// (simulated by a failing second rename) must not leave the old key beside it: that
// pair would fail every later start.
TEST_F(IdentityTest, InterruptedRewriteIsRepairedByTheNextStart) {
  ASSERT_TRUE(LoadOrCreate(dir_).ok());
  ASSERT_EQ(::unlink((dir_ + "/host.crt").c_str()), 0);
  padwire::testing::SetRenameHook([](const char* from, const char* to) {
    if (std::string_view(to).ends_with("/host.key")) {
      errno = EIO;
      return -1;
    }
    return ::rename(from, to);
  });
  EXPECT_FALSE(LoadOrCreate(dir_).ok());
  padwire::testing::SetRenameHook(nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/host.crt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/host.key"));

  Result<Identity> next = LoadOrCreate(dir_);
  ASSERT_TRUE(next.ok()) << next.error().message();
  Result<Identity> again = LoadOrCreate(dir_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->fingerprint, next->fingerprint);
  EXPECT_EQ(X509_check_private_key(again->cert.cert.get(), again->cert.key.get()), 1);
}

TEST(FingerprintTest, EmptyChain) {
  Result<std::string> fp = Fingerprint({});
  ASSERT_FALSE(fp.ok());
  EXPECT_EQ(fp.error().message(), "empty certificate");
  // SHA-256 of "abc".
  EXPECT_EQ(*Fingerprint({"abc"}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class ChannelTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    Result<Identity> id = LoadOrCreate(dir_);
    ASSERT_TRUE(id.ok());
    id_ = *id;
    std::tie(server_lane_, client_lane_) = MemConn::Pair();
  }

  std::future<Result<std::shared_ptr<Conn>>> StartClient(ClientOptions opts) {
    return std::async(std::launch::async, [this, opts] {
      return Connect(client_lane_, opts, Deadline::After(20s));
    });
  }

  Identity id_;
  std::shared_ptr<MemConn> server_lane_, client_lane_;
};

TEST_F(ChannelTest, PinnedHandshakeCarriesRecordsBothWays) {
  auto client = StartClient({.expected_fingerprint = id_.fingerprint});
  Result<std::shared_ptr<Conn>> server = Accept(server_lane_, id_.cert, Deadline::After(20s));
  ASSERT_TRUE(server.ok()) << server.error().message();
  Result<std::shared_ptr<Conn>> phone = client.get();
  ASSERT_TRUE(phone.ok()) << phone.error().message();

  ASSERT_FALSE((*phone)->Write(std::string_view("{\"type\":\"ping\"}")));
  std::vector<uint8_t> buf(4096);
  Result<size_t> n = (*server)->Read(buf, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "{\"type\":\"ping\"}");

  ASSERT_FALSE((*server)->Write(std::string_view("pong")));
  n = (*phone)->Read(buf, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "pong");
  EXPECT_LE(server_lane_->max_written.load(), kMTU) << "flights fit the fixed MTU";

  (*phone)->Close();
  n = (*server)->Read(buf, std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "EOF");
}

TEST_F(ChannelTest, PinIgnoresColonsAndCase) {
  std::string fp;
  for (size_t i = 0; i < id_.fingerprint.size(); i += 2) {
    if (i) fp += ':';
    fp += id_.fingerprint.substr(i, 2);
  }
  for (char& c : fp) c = static_cast<char>(std::toupper(c));
  auto client = StartClient({.expected_fingerprint = fp});
  ASSERT_TRUE(Accept(server_lane_, id_.cert, Deadline::After(20s)).ok());
  EXPECT_TRUE(client.get().ok());
}

TEST_F(ChannelTest, PinMismatchFailsBothSides) {
  std::string wrong = id_.fingerprint;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  auto client = StartClient({.expected_fingerprint = wrong});
  Result<std::shared_ptr<Conn>> server = Accept(server_lane_, id_.cert, Deadline::After(20s));
  Result<std::shared_ptr<Conn>> phone = client.get();
  EXPECT_FALSE(phone.ok());
  EXPECT_FALSE(server.ok());
}

// The cookie is bound to the sender's address and port: a ClientHello that echoes a
// cookie issued to another port is answered with a fresh HelloVerifyRequest and never
// reaches the handshake.
TEST_F(ChannelTest, CookieIsBoundToTheSendersPort) {
  struct Case {
    const char* what;
    uint16_t first_port;
    bool accepted;
  } cases[] = {{"same sender", 40002, true}, {"cookie echoed from another port", 40001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::tie(server_lane_, client_lane_) = MemConn::Pair();
    server_lane_->first_port = c.first_port;
    server_lane_->sender_port = 40002;
    auto client = StartClient({.expected_fingerprint = id_.fingerprint});
    Result<std::shared_ptr<Conn>> server =
        Accept(server_lane_, id_.cert, Deadline::After(c.accepted ? 20s : 2s));
    client_lane_->Close();
    client.wait();
    EXPECT_EQ(server.ok(), c.accepted);
    EXPECT_EQ(server_lane_->server_hellos.load() > 0, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(server_lane_->hello_verify_requests.load(), 1);
    } else {
      EXPECT_GE(server_lane_->hello_verify_requests.load(), 2);
    }
  }
}

TEST(CookieKeysTest, CookiesVerifyOnlyForTheirPeerAndTwoSecrets) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const auto phone = *transport::UdpAddr::Parse("192.168.1.20:40001");
  CookieKeys keys(60s);
  const std::string cookie = keys.Make(phone, t0);
  EXPECT_EQ(cookie.size(), 32u);
  struct Case {
    const char* what;
    std::string peer;
    std::chrono::seconds later;
    bool ok;
  } cases[] = {
      {"same peer", "192.168.1.20:40001", 0s, true},
      {"another port", "192.168.1.20:40002", 0s, false},
      {"another address", "192.168.1.21:40001", 0s, false},
      {"IPv6 peer", "[fe80::1]:40001", 0s, false},
      {"after one rotation", "192.168.1.20:40001", 61s, true},
      {"after two rotations", "192.168.1.20:40001", 130s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(keys.Verify(*transport::UdpAddr::Parse(c.peer), cookie, t0 + c.later), c.ok);
  }
  EXPECT_FALSE(keys.Verify(phone, cookie.substr(1), t0));
  EXPECT_FALSE(keys.Verify(phone, "", t0));
  // Another process's secret: the same peer's cookie differs.
  EXPECT_NE(CookieKeys(60s).Make(phone, t0), cookie);
}

TEST_F(ChannelTest, ClientWithoutExtendedMasterSecretIsRefused) {
  auto client = StartClient(
      {.expected_fingerprint = id_.fingerprint, .disable_extended_master_secret = true});
  Result<std::shared_ptr<Conn>> server = Accept(server_lane_, id_.cert, Deadline::After(20s));
  ASSERT_FALSE(server.ok());
  EXPECT_NE(server.error().message().find("extended master secret"), std::string::npos)
      << server.error().message();
  EXPECT_FALSE(client.get().ok());
}

TEST_F(ChannelTest, HandshakeEndsAtTheDeadline) {
  // The phone never starts its handshake.
  Result<std::shared_ptr<Conn>> server =
      Accept(server_lane_, id_.cert, Deadline::After(300ms));
  ASSERT_FALSE(server.ok());
  EXPECT_TRUE(transport::IsTimeout(server.error())) << server.error().message();
}

TEST_F(ChannelTest, CancelledDeadlineEndsTheHandshake) {
  Deadline deadline = Deadline::After(60s);
  std::thread canceller([deadline] {
    std::this_thread::sleep_for(50ms);
    deadline.Cancel();
  });
  Result<std::shared_ptr<Conn>> server = Accept(server_lane_, id_.cert, deadline);
  canceller.join();
  ASSERT_FALSE(server.ok());
  EXPECT_TRUE(server.error().Is("context canceled")) << server.error().message();
}

TEST_F(ChannelTest, CloseFromAnotherThreadWakesABlockedReader) {
  auto client = StartClient({.expected_fingerprint = id_.fingerprint});
  Result<std::shared_ptr<Conn>> server = Accept(server_lane_, id_.cert, Deadline::After(20s));
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(client.get().ok());
  std::shared_ptr<Conn> conn = *server;
  auto reader = std::async(std::launch::async, [conn] {
    std::vector<uint8_t> buf(4096);
    return conn->Read(buf);  // no deadline
  });
  // Writes go on while the reader waits.
  EXPECT_FALSE(conn->Write(std::string_view("while reading")));
  EXPECT_FALSE(conn->Close());
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  Result<size_t> r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(transport::IsClosed(r.error())) << r.error().message();
  EXPECT_TRUE(transport::IsClosed(conn->Write(std::string_view("late"))));
  EXPECT_FALSE(conn->Close()) << "a second close is harmless";
}

TEST_F(ChannelTest, ReadDeadlineGivesTimeout) {
  auto client = StartClient({.expected_fingerprint = id_.fingerprint});
  Result<std::shared_ptr<Conn>> server = Accept(server_lane_, id_.cert, Deadline::After(20s));
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(client.get().ok());
  std::vector<uint8_t> buf(4096);
  Result<size_t> r = (*server)->Read(buf, std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(transport::IsTimeout(r.error()));
}

TEST_F(ChannelTest, LaneWithoutDirectDeliveryKeepsEveryRecordForRead) {
  auto client = StartClient({.expected_fingerprint = id_.fingerprint});
  Result<std::shared_ptr<Conn>> server = Accept(server_lane_, id_.cert, Deadline::After(20s));
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(client.get().ok());
  EXPECT_FALSE((*server)->HandRecordsTo([](std::string_view) { return true; }));
}

// Both ends on loopback sockets behind demultiplexers, whose reading tasks deliver
// datagrams directly.
class DirectChannelTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    Result<Identity> id = LoadOrCreate(dir_);
    ASSERT_TRUE(id.ok());
    auto host = transport::UdpSocket::ListenOn(*transport::UdpAddr::Parse("127.0.0.1:0"));
    auto phone = transport::UdpSocket::ListenOn(*transport::UdpAddr::Parse("127.0.0.1:0"));
    ASSERT_TRUE(host.ok() && phone.ok());
    auto host_addr =
        *transport::UdpAddr::Parse("127.0.0.1:" + std::to_string((*host)->LocalPort()));
    auto phone_addr =
        *transport::UdpAddr::Parse("127.0.0.1:" + std::to_string((*phone)->LocalPort()));
    host_demux_ = transport::Demux::New(*host);
    phone_demux_ = transport::Demux::New(*phone);
    auto client = std::async(std::launch::async, [&] {
      return Connect(phone_demux_->PeerConn(host_addr), {.expected_fingerprint = id->fingerprint},
                     Deadline::After(20s));
    });
    Result<std::shared_ptr<Conn>> server =
        Accept(host_demux_->PeerConn(phone_addr), id->cert, Deadline::After(20s));
    ASSERT_TRUE(server.ok()) << server.error().message();
    Result<std::shared_ptr<Conn>> phone_conn = client.get();
    ASSERT_TRUE(phone_conn.ok()) << phone_conn.error().message();
    host_ = *server;
    phone_ = *phone_conn;
  }
  void TearDown() override {
    if (host_) host_->Close();
    if (reader_.joinable()) reader_.join();
    if (phone_) phone_->Close();
    if (host_demux_) host_demux_->Close();
    if (phone_demux_) phone_demux_->Close();
    TempDir::TearDown();
  }

  // Reads records until an error; each goes to `seen_` as "read:<record>", the error to
  // `read_error_`.
  void StartReader() {
    reader_ = std::thread([this] {
      std::vector<uint8_t> buf(4096);
      for (;;) {
        Result<size_t> n = host_->Read(buf);
        std::lock_guard lock(mu_);
        if (!n.ok()) {
          read_error_ = n.error().message();
          return;
        }
        seen_.push_back("read:" + std::string(buf.begin(), buf.begin() + *n));
      }
    });
  }

  // Sends "probe" until the handler has taken one: from then on the reader waits idle.
  void AwaitDirectDelivery() {
    ASSERT_TRUE(padwire::testutil::WaitUntil([&] {
      EXPECT_FALSE(phone_->Write(std::string_view("probe")));
      std::this_thread::sleep_for(5ms);
      std::lock_guard lock(mu_);
      return std::find(seen_.begin(), seen_.end(), "direct:probe") != seen_.end();
    }));
  }

  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& s : seen_) {
      if (s.find("probe") == std::string::npos) out.push_back(s);
    }
    return out;
  }

  std::shared_ptr<transport::Demux> host_demux_, phone_demux_;
  std::shared_ptr<Conn> host_, phone_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> seen_;   // under mu_
  std::string read_error_;          // under mu_
  std::thread::id handler_thread_;  // under mu_
};

TEST_F(DirectChannelTest, RecordsGoToTheHandlerInOrderAndADeclinedOneToRead) {
  ASSERT_TRUE(host_->HandRecordsTo([this](std::string_view record) {
    std::lock_guard lock(mu_);
    handler_thread_ = std::this_thread::get_id();
    if (record == "decline") return false;
    seen_.push_back("direct:" + std::string(record));
    return true;
  }));
  StartReader();
  AwaitDirectDelivery();
  for (const char* r : {"a", "b", "decline", "c"}) {
    ASSERT_FALSE(phone_->Write(std::string_view(r)));
  }
  ASSERT_TRUE(padwire::testutil::WaitUntil([&] { return Seen().size() == 4; }));
  std::vector<std::string> seen = Seen();
  EXPECT_EQ(seen[0], "direct:a");
  EXPECT_EQ(seen[1], "direct:b");
  EXPECT_EQ(seen[2], "read:decline") << "a declined record comes out of Read";
  // The record after it goes wherever the reader is by then, but never ahead of it.
  EXPECT_TRUE(seen[3] == "direct:c" || seen[3] == "read:c") << seen[3];
  std::lock_guard lock(mu_);
  EXPECT_NE(handler_thread_, reader_.get_id());
  EXPECT_EQ(read_error_, "");
}

TEST_F(DirectChannelTest, PeersCloseFoundOnTheDeliveringThreadEndsRead) {
  ASSERT_TRUE(host_->HandRecordsTo([this](std::string_view record) {
    std::lock_guard lock(mu_);
    seen_.push_back("direct:" + std::string(record));
    return true;
  }));
  StartReader();
  AwaitDirectDelivery();
  phone_->Close();  // close_notify
  reader_.join();
  EXPECT_EQ(read_error_, "EOF");
  EXPECT_TRUE(Seen().empty());
}

}  // namespace
}  // namespace padwire::dtlsidentity
